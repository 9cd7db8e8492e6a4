// Inline Markdown of one long line (an AI answer pasted as one paragraph)
// full of markers that never close: the time grows with the length of the
// line, not with its square. Run by hand:
//   build/bin/bench_markdown [characters]
#include "Vintrel/detail/core/markdownlines.h"

#include <QElapsedTimer>
#include <QString>
#include <cstdio>

using namespace vintrel;

int main(int argc, char **argv)
{
    const int length = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 48000;
    for (const char *unit : {"*a ", "_a ", "[a ", "<a ", "~~a ", "[a](b (", "`` a ", "見積もり。"}) {
        for (const int size : {length / 2, length}) {
            const QString line = QString::fromUtf8(unit).repeated(size / int(qstrlen(unit)) + 1).left(size);
            QElapsedTimer timer;
            timer.start();
            const qsizetype runs = inlineRuns(line).size();
            std::printf("%-8s x %6d characters: %5lld ms (%lld runs)\n", unit, size, timer.elapsed(), qlonglong(runs));
        }
    }
    return 0;
}
