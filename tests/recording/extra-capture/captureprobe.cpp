// Starts a meeting capture, prints its folder and records until it is killed.
#include "Vintrel/recording/meetingrecorder.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    vintrel::MeetingRecorder recorder;
    recorder.start();
    if (!recorder.recording()) {
        std::fprintf(stderr, "%s\n", recorder.message().toUtf8().constData());
        return 1;
    }
    std::printf("%s\n", recorder.folder().toUtf8().constData());
    std::fflush(stdout);
    return app.exec();
}
