/*
 * Hands the command line to runApp and returns its exit code.
 */
#include "Vintrel/app/application.h"

int main(int argc, char **argv)
{
    return vintrel::runApp(argc, argv);
}
