// Starts a meeting capture, prints its folder and records until it is killed,
// or until a line arrives on its standard input: then it stops the capture
// (the files are finished), prints "stopped" with the worst lag of the
// tracks in seconds, and exits.
#include "Vintrel/recording/meetingrecorder.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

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
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        input.setEnabled(false);
        const double lag = recorder.worstLag();
        recorder.stop();
        std::printf("stopped %.3f\n", lag);
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}
