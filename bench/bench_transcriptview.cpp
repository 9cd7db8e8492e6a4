// Showing the transcript of a three-hour meeting (4,000 turns) in a pane the
// size of the detail view: building the view, the time until its first paint,
// a change of width, and scrolling to the end. Needs a display; run by hand:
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

    QElapsedTimer timer;
    timer.start();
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
    std::printf("rows built after first paint: %lld time buttons\n", qlonglong(view->timeButtons().size()));

    probe.painted = false;
    timer.restart();
    area.resize(700, 760);
    spinUntil([&] { return probe.painted; });
    std::printf("narrower window, relayout and paint: %lld ms\n", timer.elapsed());

    // Drags the bar to the end until the end stays put (rows may appear on the way).
    QScrollBar *bar = area.verticalScrollBar();
    timer.restart();
    int steps = 0;
    for (int lastMax = -1; bar->maximum() != lastMax && steps < 10000; ++steps) {
        lastMax = bar->maximum();
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    std::printf("scroll to the end: %lld ms in %d steps, %lld time buttons\n", timer.elapsed(), steps,
                qlonglong(view->timeButtons().size()));
    probe.painted = false;
    timer.restart();
    area.resize(900, 760);
    spinUntil([&] { return probe.painted; });
    std::printf("wider window at the end: %lld ms\n", timer.elapsed());
    std::printf("peak resident: %ld MB\n", peakResidentKb() / 1024);
    return 0;
}
