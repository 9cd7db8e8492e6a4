// The slides tab of a recording with many screen samples (200 by default, 1280x720 JPEGs):
// the time from choosing the tab to its first paint, the longest the UI thread is held
// while the pictures on screen arrive, each scroll step to the end, and the memory the
// pictures take. Needs a display; run by hand:
//   scripts/world build/bin/bench_slidesgrid [slides]
#include "bench/benchkit.h"
#include "Vintrel/detail/Components/slideimage.h"
#include "Vintrel/detail/Components/tabstrip.h"
#include "Vintrel/detail/core/recordingjobs.h"
#include "Vintrel/detail/detailview.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/slide.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>

using namespace vintrel;
using vintrel::bench::peakResidentKb;

namespace {

// Memory now resident, in kB, or -1 if it cannot be read. From "VmRSS:   51200 kB" the label is
// cut off, the rest trimmed and the first word taken: 51200.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a size of 0, so the whole text is read at once instead of relying
    // on the size.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Counts the calling thread alone, so it must be called on the UI thread. One value means little;
// callers take the difference of two.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Tests `done` before handling events, so a flag left over from an earlier step would end the wait
// at once. It polls without sleeping, and on reaching the limit it returns silently: a time close
// to limitMs means the condition was not met.
template <typename F> void spinUntil(F done, int limitMs = 60000)
{
    QElapsedTimer limit;
    limit.start();
    while (!done() && limit.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The flag stays set until the caller clears it, which must happen before each measured step. The
// filter sees the event just before the widget does, but both happen inside one processEvents
// call, so the painting is over when spinUntil next looks.
class PaintProbe : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        // Returning false passes the event on; true would stop the widget from painting.
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // A library of our own, never the user's.
    QTemporaryDir home;
    // Both variables must be set before anything asks for a data or config path, hence before the
    // application and Library::root().
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    QApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 200;

    Recording r;
    r.id = QStringLiteral("2026-03-05_090000");
    r.title = QStringLiteral("資料の多い会議");
    r.setDateTime(QDateTime(QDate(2026, 3, 5), QTime(9, 0)));
    r.duration = 3600;
    r.audioName = QStringLiteral("audio.m4a");
    // The recording's id doubles as its folder name.
    const QString folder = Library::root() + u'/' + r.id;
    QDir().mkpath(folder + QStringLiteral("/slides"));
    QList<Slide> slides;
    for (int i = 0; i < count; ++i) {
        // Numbers start at 1 and times at 0, 15 s apart: i = 3 gives 0004_00045.jpg. The same name
        // and time go into the slide list below, so list and files agree.
        const QString name = QStringLiteral("%1_%2.jpg").arg(i + 1, 4, 10, QLatin1Char('0')).arg(i * 15, 5, 10, QLatin1Char('0'));
        QImage picture(1280, 720, QImage::Format_RGB32);
        // Steps of 7 degrees give neighbouring pictures different colours; i = 60 wraps from 420
        // to 60.
        picture.fill(QColor::fromHsv(i * 7 % 360, 90, 230));
        QPainter p(&picture);
        QFont f = p.font();
        f.setPixelSize(40);
        p.setFont(f);
        for (int line = 0; line < 12; ++line)
            p.drawText(60, 80 + line * 52, QStringLiteral("資料 %1 の %2 行目：見積もりと日程の案").arg(i + 1).arg(line + 1));
        // The painter must let go of the picture before it is saved.
        p.end();
        picture.save(folder + QStringLiteral("/slides/") + name, "JPEG", 85);
        slides.append({name, i * 15, QStringLiteral("資料 %1 の文字").arg(i + 1)});
    }
    QFile json(folder + QStringLiteral("/slides.json"));
    json.open(QIODevice::WriteOnly);
    json.write(slidesJson(slides));
    json.close();
    QFile info(folder + QStringLiteral("/info.json"));
    info.open(QIODevice::WriteOnly);
    info.write(r.encode());
    info.close();
    QFile transcript(folder + QStringLiteral("/transcript.txt"));
    transcript.open(QIODevice::WriteOnly);
    transcript.write("[00:01] 自分：はじめます");
    transcript.close();

    // All files are on disk by now, so whatever the library and the pane read is complete. The
    // window is declared after library and jobs and therefore destroyed before them, taking along
    // the pane that was given both.
    Library library;
    RecordingJobs jobs(&library);
    QWidget window;
    window.resize(900, 760);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *pane = new DetailView(library, jobs, r, &window);
    layout->addWidget(pane);
    window.show();
    // Waits until the window is really exposed, so that its own first showing is not charged to
    // the tab.
    spinUntil([&] { return window.isVisible() && !window.visibleRegion().isEmpty(); });
    QCoreApplication::processEvents();

    // The longest gap between ticks of a 1 ms timer: how long the UI thread was held at a time.
    QElapsedTimer beat;
    qint64 longestGap = 0;
    QTimer heartbeat;
    heartbeat.setInterval(1);
    // Ticks are delivered by the event loop, so a handler that runs for 40 ms delays the next one
    // and leaves a gap of about 40.
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        longestGap = qMax(longestGap, beat.elapsed());
        beat.restart();
    });

    // Widgets are looked up by object name, and findChild gives null for an unknown one, so these
    // names must match those set in the view.
    auto *scroll = pane->findChild<QScrollArea *>(QStringLiteral("detailScroll"));
    PaintProbe probe;
    // The grid's page is painted whenever any of it comes on screen.
    pane->findChild<QWidget *>(QStringLiteral("slidesPage"))->installEventFilter(&probe);
    // Taken before the tab is chosen, so later differences include the grid's widgets as well as
    // its pictures.
    const long before = residentKb();
    // Searched anew at each call, so images created or deleted in between are accounted for.
    const auto images = [&] { return pane->findChildren<SlideImage *>(); };
    // isVisible() also holds for images scrolled out of sight; the empty visible region is what
    // rules those out. With no image on screen the answer is false, so the wait does not end
    // before the grid has filled.
    auto onScreenLoaded = [&] {
        int shown = 0;
        for (SlideImage *image : images()) {
            if (!image->isVisible() || image->visibleRegion().isEmpty())
                continue;
            if (!image->loaded())
                return false;
            ++shown;
        }
        return shown > 0;
    };

    // Clocks and flag are reset right before the click, which keeps the setup out of the figures.
    QElapsedTimer timer;
    timer.start();
    const double cpu = threadCpuMs();
    beat.start();
    heartbeat.start();
    probe.painted = false;
    {
        // Index 3 is the fourth tab. The click is invoked by name, so a plain QWidget pointer will
        // do, and on the same thread it runs before invokeMethod returns.
        QWidget *tab = pane->findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(3);
        QMetaObject::invokeMethod(tab, "click");
    }
    spinUntil([&] { return probe.painted; });
    const qint64 firstPaint = timer.elapsed();
    const double firstPaintCpu = threadCpuMs() - cpu;
    spinUntil(onScreenLoaded);
    // Lets a tick that is already due run before the timer stops; otherwise the last gap would be
    // missed.
    QCoreApplication::processEvents();
    heartbeat.stop();
    std::printf("slides: %d\n", count);
    std::printf("slides tab to first paint: %lld ms (%.1f ms of UI-thread CPU)\n", firstPaint, firstPaintCpu);
    std::printf("pictures on screen shown after %lld ms; UI thread held at most %lld ms at a time\n", timer.elapsed(),
                longestGap);
    int loaded = 0;
    // Counts images off screen too, so the figure shows how far reading went beyond the visible
    // ones.
    for (SlideImage *image : images())
        loaded += image->loaded();
    std::printf("pictures read: %d of %d; memory %+ld MB\n", loaded, count, (residentKb() - before) / 1024);

    // Page by page to the end, each step until painted and its pictures shown.
    QScrollBar *bar = scroll->verticalScrollBar();
    qint64 worstStep = 0;
    double worstCpu = 0;
    int steps = 0;
    longestGap = 0;
    beat.restart();
    heartbeat.start();
    QElapsedTimer all;
    all.start();
    // The maximum is read again at each step because the page may change height. The step limit
    // ends the loop even if the bar never reaches it.
    while (bar->value() < bar->maximum() && steps < 10000) {
        probe.painted = false;
        QElapsedTimer t;
        t.start();
        const double stepCpu = threadCpuMs();
        // setValue clamps to the maximum, so the last step may be shorter: from 900 with a page of
        // 300 and a maximum of 1000 it stops at 1000.
        bar->setValue(bar->value() + bar->pageStep());
        spinUntil([&] { return probe.painted; });
        // Step times are taken before waiting for the pictures, so they cover the paint alone. The
        // wait still counts in the total and in the longest gap.
        worstStep = qMax(worstStep, t.elapsed());
        worstCpu = qMax(worstCpu, threadCpuMs() - stepCpu);
        spinUntil(onScreenLoaded, 10000);
        ++steps;
    }
    heartbeat.stop();
    // Counted afresh, not added to the earlier figure, so it gives the pictures held at this
    // moment.
    loaded = 0;
    for (SlideImage *image : images())
        loaded += image->loaded();
    std::printf("scroll to the end: %lld ms in %d steps, worst step to paint %lld ms (%.1f ms of UI-thread CPU); "
                "UI thread held at most %lld ms at a time\n",
                all.elapsed(), steps, worstStep, worstCpu, longestGap);
    std::printf("pictures held at the end: %d; memory %+ld MB; peak resident %ld MB\n", loaded,
                (residentKb() - before) / 1024, peakResidentKb() / 1024);
    return 0;
}
