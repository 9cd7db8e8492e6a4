// The sidebar over a library of years of meetings: start-up to a painted
// list, a keystroke to the painted list for a query that finds many, few and
// no recordings, a cleared search, a title edit, an added recording and a
// full reload, with the longest time the UI thread was held for each and the
// peak memory. Needs a display; run by hand:
//   scripts/world build/bin/bench_sidebar --recordings 10000
// The library is generated once under $TMPDIR (or --library DIR) and reused;
// --generate-only makes it and stops (to try the app over it).
#include "bench/benchkit.h"
#include "Vintrel/app/core/recordingsearch.h"
#include "Vintrel/app/sidebar.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/shared/dates.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QRandomGenerator>
#include <QTimer>
#include <cstdio>
#include <functional>

using namespace vintrel;
using vintrel::bench::peakResidentKb;

namespace {

const QStringList kSubjects = {
    QStringLiteral("定例"), QStringLiteral("週次ミーティング"), QStringLiteral("顧客打ち合わせ"),
    QStringLiteral("採用面接"), QStringLiteral("1on1"), QStringLiteral("企画レビュー"), QStringLiteral("予算会議"),
    QStringLiteral("開発進捗"), QStringLiteral("営業戦略"), QStringLiteral("振り返り"), QStringLiteral("見積の相談"),
    QStringLiteral("Roadmap 確認"), QStringLiteral("デザインレビュー"), QStringLiteral("障害対応の報告")};
const QStringList kClients = {QStringLiteral("山田商事"), QStringLiteral("北斗電機"), QStringLiteral("さくら銀行"),
                              QStringLiteral("東西物流"), QStringLiteral("青葉製薬"), QStringLiteral("社内")};
const QStringList kTags = {QStringLiteral("営業"), QStringLiteral("開発"), QStringLiteral("採用"),
                           QStringLiteral("予算"), QStringLiteral("顧客"), QStringLiteral("重要"),
                           QStringLiteral("見積"), QStringLiteral("週次")};
const QStringList kGroups = {QStringLiteral("営業部"), QStringLiteral("開発チーム"), QStringLiteral("経営会議")};
const QStringList kSentences = {
    QStringLiteral("それでは今日の議題から始めたいと思います。"),
    QStringLiteral("先週お話しした件ですが、社内で検討した結果、来月から進めることになりました。"),
    QStringLiteral("見積もりについては資料の三ページ目をご覧ください。"),
    QStringLiteral("はい、承知しました。"),
    QStringLiteral("納期は少し厳しいので、優先順位を決めてから調整させてください。"),
    QStringLiteral("お客様からは、画面の操作がもう少し分かりやすいと助かるという声をいただいています。"),
    QStringLiteral("なるほど、そこは次のリリースで直せると思います。"),
    QStringLiteral("採用の状況ですが、今月は二名の面接を予定しています。"),
    QStringLiteral("予算の残りを考えると、外注は一社に絞ったほうがよさそうです。"),
    QStringLiteral("ええと、ちょっと確認してから折り返しご連絡します。"),
    QStringLiteral("では、宿題は来週の定例までにまとめておきます。"),
    QStringLiteral("ありがとうございました。引き続きよろしくお願いします。")};
// Found in a handful of transcripts only.
const QString kRareWord = QStringLiteral("ペンギン水族館");

// About 220 characters a minute of two voices, a turn every few seconds.
QString transcript(QRandomGenerator &rng, int minutes, bool rare)
{
    QString text;
    const int seconds = minutes * 60;
    int at = 0;
    int chars = 0;
    const int wanted = minutes * 220;
    while (chars < wanted && at < seconds) {
        QString turn;
        const int sentences = 1 + int(rng.bounded(3));
        for (int s = 0; s < sentences; ++s)
            turn += kSentences.at(int(rng.bounded(kSentences.size())));
        if (rare && rng.bounded(40) == 0)
            turn += kRareWord + QStringLiteral("の話が出ました。");
        text += QStringLiteral("[%1:%2] %3：%4\n")
                    .arg(at / 60, 2, 10, QLatin1Char('0'))
                    .arg(at % 60, 2, 10, QLatin1Char('0'))
                    .arg(rng.bounded(2) ? QStringLiteral("自分") : QStringLiteral("相手"), turn);
        chars += int(turn.size());
        at += 2 + int(turn.size() / 6);
    }
    return text;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Recordings going back from today, one to ten a working day.
void generate(const QString &root, int count)
{
    QDir().mkpath(root);
    QRandomGenerator rng(21);
    QDateTime day = QDateTime::currentDateTime().addSecs(-3600);
    int made = 0;
    while (made < count) {
        const int today = 1 + int(rng.bounded(10));
        for (int i = 0; i < today && made < count; ++i, ++made) {
            Recording r;
            const QDateTime when = day.addSecs(-3600 * (i + 1) + int(rng.bounded(1800)));
            r.id = posixDate(when, QStringLiteral("yyyy-MM-dd_HHmmss"));
            if (QFileInfo::exists(root + u'/' + r.id))
                r.id += QStringLiteral("_2");
            r.setDateTime(when);
            r.title = kClients.at(int(rng.bounded(kClients.size()))) + QStringLiteral("と") + kSubjects.at(int(rng.bounded(kSubjects.size())));
            const int minutes = 5 + int(rng.bounded(56));
            r.duration = minutes * 60.0;
            r.audioName = QStringLiteral("audio.m4a");
            if (rng.bounded(5) != 0)
                r.tracks = QStringList{QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
            if (rng.bounded(2) == 0)
                r.tags = QStringList{kTags.at(int(rng.bounded(kTags.size()))), kTags.at(int(rng.bounded(kTags.size())))};
            if (rng.bounded(5) == 0)
                r.group = kGroups.at(int(rng.bounded(kGroups.size())));
            const QString folder = root + u'/' + r.id;
            QDir().mkpath(folder);
            writeFile(folder + QStringLiteral("/info.json"), r.encode());
            if (rng.bounded(10) != 0)
                writeFile(folder + QStringLiteral("/transcript.txt"),
                          transcript(rng, minutes, made % 97 == 0).toUtf8());
            if (rng.bounded(3) == 0)
                writeFile(folder + QStringLiteral("/memo.txt"),
                          QStringLiteral("次回までに%1を確認する").arg(kTags.at(int(rng.bounded(kTags.size())))).toUtf8());
        }
        day = day.addDays(day.date().dayOfWeek() == 1 ? -3 : -1);
    }
    writeFile(root + QStringLiteral("/../.generated"), QByteArray::number(count));
}

// The longest stretch the UI thread went without turning to its event loop.
class Heartbeat : public QObject {
public:
    Heartbeat()
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_worst = qMax(m_worst, now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    void reset()
    {
        m_worst = 0;
        m_last = m_clock.nsecsElapsed();
    }
    // Includes the block that is running now.
    double worstMs() const { return qMax(m_worst, m_clock.nsecsElapsed() - m_last) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
};

class PaintProbe : public QObject {
public:
    qint64 lastPaint = -1;
    QElapsedTimer *clock = nullptr;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            lastPaint = clock->nsecsElapsed();
        return false;
    }
};

bool waitFor(const std::function<bool()> &done, int ms = 120000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct Worst {
    double block = 0;
    double painted = 0;
};

} // namespace

int main(int argc, char **argv)
{
    int count = 1000;
    QString libraryDir;
    bool generateOnly = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--recordings" && i + 1 < argc)
            count = QByteArray(argv[++i]).toInt();
        else if (arg == "--library" && i + 1 < argc)
            libraryDir = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--generate-only")
            generateOnly = true;
    }
    if (libraryDir.isEmpty())
        libraryDir = QDir::tempPath() + QStringLiteral("/vintrel-bench-sidebar-%1").arg(count);
    const QString root = libraryDir + QStringLiteral("/TamselWard/recordings");
    QFile marker(libraryDir + QStringLiteral("/TamselWard/.generated"));
    if (!marker.open(QIODevice::ReadOnly) || marker.readAll().toInt() != count) {
        QDir(libraryDir).removeRecursively();
        QElapsedTimer t;
        t.start();
        generate(root, count);
        std::printf("generated %d recordings in %s (%.1f s)\n", count, qPrintable(libraryDir), t.elapsed() / 1000.0);
    }
    if (generateOnly)
        return 0;
    qputenv("XDG_DATA_HOME", QFile::encodeName(libraryDir));

    QApplication app(argc, argv);
    QElapsedTimer clock;
    clock.start();
    Heartbeat heartbeat;
    PaintProbe probe;
    probe.clock = &clock;

    // Start-up: the library read, the sidebar made and shown, the list painted.
    const qint64 start = clock.nsecsElapsed();
    Library library;
    library.reload();
    const qint64 read = clock.nsecsElapsed();
    Sidebar sidebar(library, nullptr, nullptr);
    const qint64 made = clock.nsecsElapsed();
    sidebar.list()->viewport()->installEventFilter(&probe);
    sidebar.resize(300, 900);
    sidebar.show();
    waitFor([&] { return probe.lastPaint > start && !sidebar.listedIds().isEmpty(); });
    const double startup = (probe.lastPaint - start) / 1e6;
    std::printf("start-up to painted list: %.0f ms (%lld recordings listed; library read %.0f ms, sidebar made %.0f ms)\n",
                startup, qlonglong(sidebar.listedIds().size()), (read - start) / 1e6, (made - read) / 1e6);
    // Let the first paint's font loading and the like settle.
    waitFor([] { return false; }, 500);
    QElapsedTimer loading;
    loading.start();
    waitFor([&] { return sidebar.search()->textsLoaded(); }, 600000);
    std::printf("texts read into memory on a worker: %.1f s\n", loading.elapsed() / 1000.0);

    Worst worst;
    // Runs `action` from the event loop, then waits until `done` holds and
    // the list has been painted after that.
    auto measure = [&](const char *name, const std::function<void()> &action, const std::function<bool()> &done) {
        waitFor([] { return true; }, 0);
        QCoreApplication::processEvents();
        heartbeat.reset();
        const qint64 t0 = clock.nsecsElapsed();
        action();
        if (!waitFor([&] { return done(); }))
            std::printf("  %s: never finished\n", name);
        const qint64 ready = clock.nsecsElapsed();
        waitFor([&] { return probe.lastPaint >= ready; }, 2000);
        const double painted = (qMax(probe.lastPaint, ready) - t0) / 1e6;
        const double block = heartbeat.worstMs();
        std::printf("  %-28s UI-thread block %6.1f ms, to painted %6.1f ms, %lld listed\n", name, block, painted,
                    qlonglong(sidebar.listedIds().size()));
        worst.block = qMax(worst.block, block);
        worst.painted = qMax(worst.painted, painted);
    };
    auto settled = [&] { return !sidebar.search()->busy(); };
    const qsizetype all = library.items().size();

    struct Query {
        const char *name;
        QString text;
    };
    const QList<Query> queries = {{"keystroke, many (見)", QStringLiteral("見")},
                                  {"keystroke, many (見積)", QStringLiteral("見積")},
                                  {"keystroke, few", kRareWord},
                                  {"keystroke, none", QStringLiteral("存在しない言葉")}};
    for (const Query &q : queries) {
        // Each query typed into an empty field, as the field's IME commits it.
        if (!sidebar.searchField()->text().isEmpty() && q.text != QStringLiteral("見積"))
            measure("clear", [&] { sidebar.searchField()->clear(); }, [&] { return sidebar.listedIds().size() == all; });
        measure(q.name, [&] { sidebar.searchField()->setText(sidebar.searchField()->text().isEmpty() ? q.text : q.text); },
                settled);
    }
    measure("clear", [&] { sidebar.searchField()->clear(); }, [&] { return sidebar.listedIds().size() == all; });

    // A title edit of a recording in view, and one with a search standing.
    const Recording first = library.items().at(2);
    measure("title edit", [&] { library.setTitle(first, QStringLiteral("題名を変えた会議")); },
            [&] { return sidebar.list()->model()->index(3, 0).data().toString() == QStringLiteral("題名を変えた会議"); });
    sidebar.searchField()->setText(QStringLiteral("会議"));
    waitFor(settled);
    measure("title edit, search standing", [&] { library.setTitle(first, QStringLiteral("題名をまた変えた会議")); },
            settled);
    measure("clear", [&] { sidebar.searchField()->clear(); }, [&] { return sidebar.listedIds().size() == all; });

    // A recording saved into the library (its folder written, then the record taken in).
    Recording added;
    added.id = QStringLiteral("9999-12-31_235959");
    added.title = QStringLiteral("新しく保存した会議");
    added.setDateTime(QDateTime::currentDateTime());
    added.date = qMax(added.date, library.items().first().date + 60);
    added.duration = 1800;
    added.audioName = QStringLiteral("audio.m4a");
    QDir().mkpath(root + u'/' + added.id);
    writeFile(root + u'/' + added.id + QStringLiteral("/info.json"), added.encode());
    measure("recording added", [&] { library.refresh(added.id); },
            [&] { return sidebar.listedIds().value(0) == added.id; });
    QDir(root + u'/' + added.id).removeRecursively();

    // A reload after an outside change to the folder.
    measure("full reload", [&] { library.reload(); },
            [&] { return !library.reloading() && sidebar.listedIds().size() == all; });

    const long peakKb = peakResidentKb();
    std::printf("sidebar at %d recordings: worst UI-thread block %.0f ms, worst to painted %.0f ms, start-up %.0f ms, "
                "peak RSS %ld MB\n",
                count, worst.block, worst.painted, startup, peakKb / 1024);
    return 0;
}
