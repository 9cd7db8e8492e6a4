// Showing the transcript of a three-hour meeting (4,000 turns) in a pane the
// size of the detail view: building the view, the time until its first paint,
// each scroll step from the start to the end, each change of width, and the
// longest the UI thread is held while the turns off screen are laid out.
// Target: every scroll step and every relayout within one frame (16 ms).
// Needs a display; run by hand:
//   scripts/world build/bin/bench_transcriptview [turns]
#include "bench/benchkit.h"
#include "Vintrel/detail/Components/transcriptview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <ctime>

using namespace vintrel;
using vintrel::bench::peakResidentKb;

namespace {

// Two tracks, a turn every 2.7 s, every fifth one long enough to wrap.
QString meeting(int turns)
{
    QString text;
    for (int i = 0; i < turns; ++i) {
        const int sec = int(i * 2.7);
        text += QStringLiteral("[%1:%2] %3：").arg(sec / 60, 2, 10, QLatin1Char('0')).arg(sec % 60, 2, 10, QLatin1Char('0'))
                    .arg(i % 3 ? QStringLiteral("相手") : QStringLiteral("自分"));
        text += i % 5 ? QStringLiteral("今日の議題は%1番目の項目についてです。").arg(i)
                      : QStringLiteral("見積もりの件ですが、来月からの料金プランでは%1社分をまとめて出すことにして、"
                                       "細かい条件は資料の三ページ目に書いた通りで進めたいと考えています。")
                            .arg(i);
        text += u'\n';
    }
    return text;
}

// Notes when a widget has been painted.
class PaintProbe : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// CPU time of this (the UI) thread in ms: what the view costs, whatever else
// the machine is doing.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Runs the event loop until `done` holds (or 60 s pass).
template <typename F> void spinUntil(F done)
{
    QElapsedTimer limit;
    limit.start();
    while (!done() && limit.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int turns = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 4000;
    const QString text = meeting(turns);

    // The detail pane's own scroll area: resizable content, vertical bar always on.
    QScrollArea area;
    area.setWidgetResizable(true);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area.resize(900, 760);
    auto *view = new TranscriptView;
    area.setWidget(view);
    PaintProbe probe;
    area.viewport()->installEventFilter(&probe);
    view->installEventFilter(&probe);

    // The longest gap between ticks of a 1 ms timer: how long the UI thread
    // was held at a time.
    QElapsedTimer beat;
    qint64 longestGap = 0;
    beat.start();
    QTimer heartbeat;
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        longestGap = qMax(longestGap, beat.elapsed());
        beat.restart();
    });
    QElapsedTimer timer;
    timer.start();
    heartbeat.start();
    view->setText(text);
    const qint64 built = timer.elapsed();
    area.show();
    spinUntil([&] { return probe.painted; });
    // The pass that delivered the first paint has finished painting.
    QCoreApplication::processEvents();
    const qint64 painted = timer.elapsed();
    std::printf("turns: %lld\n", qlonglong(view->turns().size()));
    std::printf("setText: %lld ms\n", built);
    std::printf("show to first paint (from setText): %lld ms\n", painted);
    std::printf("turns laid out at the first paint: %d; UI thread held at most %lld ms at a time until then\n",
                view->laidOutTurns(), longestGap);

    auto settle = [&](const char *what) {
        longestGap = 0;
        beat.restart();
        heartbeat.start();
        QElapsedTimer whole;
        whole.start();
        spinUntil([&] { return view->laidOutTurns() == int(view->turns().size()); });
        QCoreApplication::processEvents();
        heartbeat.stop();
        std::printf("%s: all turns laid out in %lld ms, UI thread held at most %lld ms at a time\n", what,
                    whole.elapsed(), longestGap);
    };
    settle("after the first paint");

    // One width change: the relayout and its paint.
    auto relayout = [&](int width, const char *what) {
        probe.painted = false;
        QElapsedTimer t;
        t.start();
        const double cpu = threadCpuMs();
        area.resize(width, 760);
        spinUntil([&] { return probe.painted; });
        std::printf("%s: relayout and paint %lld ms (%.1f ms of UI-thread CPU)\n", what, t.elapsed(),
                    threadCpuMs() - cpu);
        settle(what);
    };
    relayout(700, "narrower window at the start");

    // Page by page to the end, each step until painted.
    QScrollBar *bar = area.verticalScrollBar();
    QList<qint64> steps;
    QList<double> cpuSteps;
    QElapsedTimer all;
    all.start();
    while (bar->value() < bar->maximum() && steps.size() < 100000) {
        probe.painted = false;
        QElapsedTimer t;
        t.start();
        const double cpu = threadCpuMs();
        bar->setValue(bar->value() + bar->pageStep());
        spinUntil([&] { return probe.painted; });
        steps.append(t.elapsed());
        cpuSteps.append(threadCpuMs() - cpu);
    }
    qint64 worst = 0, sum = 0, over = 0;
    for (qint64 step : steps) {
        worst = qMax(worst, step);
        sum += step;
        over += step > 16;
    }
    double worstCpu = 0, sumCpu = 0;
    for (double step : cpuSteps) {
        worstCpu = qMax(worstCpu, step);
        sumCpu += step;
    }
    std::printf("scroll to the end: %lld ms in %lld steps, %lld ms per step on average, worst step %lld ms, "
                "%lld steps over 16 ms\n",
                all.elapsed(), qlonglong(steps.size()), steps.isEmpty() ? 0 : sum / steps.size(), worst, over);
    std::printf("scroll steps in UI-thread CPU: %.1f ms on average, worst %.1f ms\n",
                cpuSteps.isEmpty() ? 0.0 : sumCpu / cpuSteps.size(), worstCpu);
    relayout(900, "wider window at the end");
    relayout(620, "narrower window at the end (a width not seen before)");

    std::printf("peak resident: %ld MB\n", peakResidentKb() / 1024);
    return 0;
}
