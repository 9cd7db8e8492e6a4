// The slide step of a save: the text of N screen pictures read the way a save
// reads them (recognizeSlides on the worker pool), with the wall time, the CPU
// time of the whole process and the most threads seen while it ran. With
// --busy K, K other processes spin meanwhile, as on a machine busy with other
// work (their time is not counted).
// Usage: bench_slides [--slides N] [--busy K]
#include "Vintrel/recording/slide.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vintrel;

namespace {

// User and system time are added, since decoding and thread handling can land in either. Seconds
// and microseconds are summed apart: 1.25 s user and 0.5 s system give 1 + 750000 / 1e6 = 1.75.
// RUSAGE_SELF covers all threads of this process but no child processes, which keeps the spinners
// out.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Linux keeps one directory per thread under /proc/self/task, so counting the entries counts the
// threads alive at this moment.
int threadsOfThisProcess()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A slide as the sampler stores it: 1600 pixels wide, JPEG at quality 60.
bool writeSlide(const QString &path, int number)
{
    QImage image(1600, 900, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the background has to be filled before drawing.
    image.fill(Qt::white);
    QPainter p(&image);
    QFont title(QStringLiteral("Noto Sans CJK JP"));
    title.setPixelSize(56);
    p.setFont(title);
    p.setPen(Qt::black);
    p.drawText(QPoint(80, 140), QStringLiteral("第%1四半期の売上と課題").arg(number));
    QFont body = title;
    body.setPixelSize(34);
    p.setFont(body);
    // The month stays within 1 to 12: slide 11 gives 12, slide 12 gives 1.
    const QStringList lines = {
        QStringLiteral("・売上は前年同期比 %1%% 増").arg(10 + number),
        QStringLiteral("・Revenue grew while costs fell in region %1").arg(number),
        QStringLiteral("・次回までに見積もりを確認する"),
        QStringLiteral("・Action items: update the roadmap and the hiring plan"),
        QStringLiteral("・担当：山田、佐藤（期限 %1 月末）").arg(number % 12 + 1),
    };
    int y = 260;
    for (const QString &line : lines) {
        p.drawText(QPoint(100, y), line);
        y += 90;
    }
    // Drawing has to be finished before the image is encoded.
    p.end();
    return image.save(path, "JPG", 60);
}

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while the application object is built, so this must come first.
    // A platform the caller has set is kept.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int count = 8;
    int busy = 0;
    const QStringList args = app.arguments();
    // Stopping one short of the end means a flag given last, without a value, is ignored. A value
    // that is not a number becomes 0.
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--slides"))
            count = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--busy"))
            busy = args[i + 1].toInt();
    }

    QTemporaryDir dir;
    if (!dir.isValid() || !QDir().mkpath(dir.filePath(QStringLiteral("slides")))) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // Slide 3 becomes slides/0003_00090.jpg: its number, then 30 seconds for each slide. The
    // pictures are written before any fork, so a failure here can return without leaving spinners
    // behind.
    for (int i = 1; i <= count; ++i) {
        if (!writeSlide(dir.filePath(QStringLiteral("slides/%1_%2.jpg").arg(i, 4, 10, QChar(u'0')).arg(i * 30, 5, 10,
                                                                                                       QChar(u'0'))),
                        i)) {
            std::fprintf(stderr, "cannot write slide %d\n", i);
            return 1;
        }
    }

    std::vector<pid_t> spinners;
    for (int i = 0; i < busy; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // volatile keeps the compiler from dropping the loop. The child never leaves it and
            // ends when the parent kills it.
            volatile unsigned long x = 0;
            for (;;)
                x = x + 1;
        }
        // A failed fork returns -1, which must not reach the list: kill(-1, ...) would signal
        // every process this user may signal.
        if (child > 0)
            spinners.push_back(child);
    }
    QElapsedTimer wall;
    wall.start();

    int mostThreads = threadsOfThisProcess();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { mostThreads = std::max(mostThreads, threadsOfThisProcess()); });
    // Sampling needs the event loop running below, and a thread that lives less than 50 ms can
    // fall between two samples.
    watch.start(50);
    const double cpuStart = cpuSeconds();
    QList<Slide> slides;
    QEventLoop loop;
    // The callback has to run once loop.exec() has started, because a quit() before that does not
    // end the loop.
    recognizeSlides(dir.path(), &loop, [&](QList<Slide> result) {
        slides = result;
        loop.quit();
    });
    loop.exec();
    const double seconds = wall.elapsed() / 1000.0;
    const double cpu = cpuSeconds() - cpuStart;
    // waitpid reaps each killed child so that none stays as a zombie.
    for (pid_t child : spinners) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }

    int withText = 0;
    for (const Slide &s : slides)
        withText += !s.text.trimmed().isEmpty();
    // With no slides the divisor is 1, which avoids dividing by zero.
    const double n = slides.isEmpty() ? 1.0 : double(slides.size());
    std::printf("slides %d (with text %d), busy processes %d\n", int(slides.size()), withText, busy);
    std::printf("wall %.2f s (%.2f s a slide)\n", seconds, seconds / n);
    std::printf("cpu %.2f s (%.2f s a slide)\n", cpu, cpu / n);
    std::printf("most threads %d (one worker beside the program's own)\n", mostThreads);
    // Exit code 2 means slides were lost or came back without text; 1 is kept for a failed setup.
    return slides.size() == count && withText == count ? 0 : 2;
}
