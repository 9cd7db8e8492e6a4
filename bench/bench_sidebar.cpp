// The main window over a library of years of meetings, as a user meets it:
// start-up from process start to the window and to the painted list, texts
// ready for search, keys typed one at a time through the event loop (time to
// the echo of the character and to the repainted list), a title edit, an
// added and a trashed recording with a search standing, and the peak memory.
// Needs a display; run by hand:
//   scripts/world build/bin/bench_sidebar --recordings 10000 --library /tmp/lib10k
// The library is generated once (--library DIR, default under $TMPDIR) and
// reused; --generate-only makes it and stops (to try the app over it). The
// search index is kept beside it: the first run makes it (or --fresh-index).
#include "bench/benchkit.h"
#include "Vintrel/app/application.h"
#include "Vintrel/app/core/recordinglist.h"
#include "Vintrel/app/core/recordingsearch.h"
#include "Vintrel/app/mainwindow.h"
#include "Vintrel/app/rootview.h"
#include "Vintrel/app/sidebar.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/shared/dates.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QRandomGenerator>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <ctime>
#include <functional>
#include <unistd.h>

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
const QStringList kGroups = {QStringLiteral("営業部"), QStringLiteral("開発チーム"), QStringLiteral("経営会議"),
                             QStringLiteral("採用"), QStringLiteral("顧客サポート"), QStringLiteral("経理"),
                             QStringLiteral("Design"), QStringLiteral("個人")};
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
        if (rng.bounded(400) == 0)
            turn += QStringLiteral("契約の更新は来月です。");
        text += QStringLiteral("[%1:%2] %3：%4\n")
                    .arg(at / 60, 2, 10, QLatin1Char('0'))
                    .arg(at % 60, 2, 10, QLatin1Char('0'))
                    .arg(rng.bounded(2) ? QStringLiteral("自分") : QStringLiteral("相手"), turn);
        chars += int(turn.size());
        at += 2 + int(turn.size() / 6);
    }
    return text;
}

// Bumped when the generator changes, so an older library is made again.
QByteArray generatedMark(int count)
{
    return QByteArray::number(count) + " v2";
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
            // One three-hour meeting of some 4,000 turns.
            const int minutes = made == count / 2 ? 180 : 5 + int(rng.bounded(56));
            r.duration = minutes * 60.0;
            r.audioName = QStringLiteral("audio.m4a");
            if (rng.bounded(5) != 0)
                r.tracks = QStringList{QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
            if (rng.bounded(2) == 0)
                r.tags = QStringList{kTags.at(int(rng.bounded(kTags.size()))), kTags.at(int(rng.bounded(kTags.size())))};
            if (rng.bounded(5) < 3)
                r.group = kGroups.at(int(rng.bounded(kGroups.size())));
            const QString folder = root + u'/' + r.id;
            QDir().mkpath(folder);
            writeFile(folder + QStringLiteral("/info.json"), r.encode());
            if (rng.bounded(100) < 85)
                writeFile(folder + QStringLiteral("/transcript.txt"),
                          transcript(rng, minutes, made % 97 == 0).toUtf8());
            if (rng.bounded(3) == 0)
                writeFile(folder + QStringLiteral("/memo.txt"),
                          QStringLiteral("次回までに%1を確認する").arg(kTags.at(int(rng.bounded(kTags.size())))).toUtf8());
        }
        day = day.addDays(day.date().dayOfWeek() == 1 ? -3 : -1);
    }
    writeFile(root + QStringLiteral("/../.generated"), generatedMark(count));
}

double nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Milliseconds since the epoch at which this process started, to the
// kernel's tick (10 ms). Taken against the time since boot: the boot time
// the kernel gives in /proc/stat is whole seconds, a fixed error of up to
// one second in every figure.
double processStartMs()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which may hold spaces: field 22 is the start time.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double startedSinceBoot = fields.value(19).toDouble() / double(sysconf(_SC_CLK_TCK));
    timespec boot {};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const double sinceBoot = double(boot.tv_sec) + double(boot.tv_nsec) / 1e9;
    return nowMs() - (sinceBoot - startedSinceBoot) * 1000.0;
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
    double worstMs() const { return qMax(m_worst, m_clock.nsecsElapsed() - m_last) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
};

// When a widget's paint was done and on screen: the moment the event loop
// turns after the paint event (the backing store is flushed in between).
class PaintProbe : public QObject {
public:
    explicit PaintProbe(QWidget *widget, std::function<bool()> counts = {}) : m_counts(std::move(counts))
    {
        widget->installEventFilter(this);
    }
    double lastPainted = -1; // ms since the epoch
    // Every paint since the last clear.
    QList<double> paints;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && (!m_counts || m_counts()))
            QTimer::singleShot(0, this, [this] {
                lastPainted = nowMs();
                paints << lastPainted;
            });
        return false;
    }

private:
    std::function<bool()> m_counts;
};

bool waitFor(const std::function<bool()> &done, int ms = 120000)
{
    QElapsedTimer t;
    t.start();
    // Sleeps in the event loop between looks: a spinning wait would take a
    // core from the app it measures.
    QTimer tick;
    tick.start(1);
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A key as the window system hands it in: posted to the window, delivered
// from the event loop to the focused field.
void postKey(QWidget *window, int key, const QString &text)
{
    QWindow *handle = window->windowHandle();
    QCoreApplication::postEvent(handle, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
    QCoreApplication::postEvent(handle, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
}

} // namespace

int main(int argc, char **argv)
{
    const double started = processStartMs();
    // What the loader and the libraries' initialisers took.
    const double mainEntered = nowMs();
    int count = 1000;
    QString libraryDir;
    bool generateOnly = false;
    bool freshIndex = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--recordings" && i + 1 < argc)
            count = QByteArray(argv[++i]).toInt();
        else if (arg == "--library" && i + 1 < argc)
            libraryDir = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--generate-only")
            generateOnly = true;
        else if (arg == "--fresh-index")
            freshIndex = true;
    }
    if (libraryDir.isEmpty())
        libraryDir = QDir::tempPath() + QStringLiteral("/vintrel-bench-sidebar-%1").arg(count);
    const QString root = libraryDir + QStringLiteral("/TamselWard/recordings");
    QFile marker(libraryDir + QStringLiteral("/TamselWard/.generated"));
    if (!marker.open(QIODevice::ReadOnly) || marker.readAll() != generatedMark(count)) {
        QDir(libraryDir).removeRecursively();
        QElapsedTimer t;
        t.start();
        generate(root, count);
        std::printf("generated %d recordings in %s (%.1f s)\n", count, qPrintable(libraryDir), t.elapsed() / 1000.0);
        std::fflush(stdout);
        if (!generateOnly) {
            // Start-up is timed from process start: begin again without the generation.
            execv("/proc/self/exe", argv);
            return 1;
        }
    }
    if (generateOnly)
        return 0;
    qputenv("XDG_DATA_HOME", QFile::encodeName(libraryDir));
    // The search index is kept with the library, so a second run meets it as
    // a user's next start does; --fresh-index times the run that makes it.
    const QString cacheDir = libraryDir + QStringLiteral("/cache");
    if (freshIndex)
        QDir(cacheDir).removeRecursively();
    const bool indexFound = QFile::exists(cacheDir + QStringLiteral("/TamselWard/search-index.sqlite"));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheDir));

    // The app's own start: the window made and shown, the library read behind it.
    QApplication application(argc, argv);
    const double applicationMade = nowMs();
    App app(QStringList{QString::fromLocal8Bit(argv[0]), QStringLiteral("-snapshot")});
    MainWindow *window = app.window();
    Library &library = app.library();
    Sidebar *sidebar = window->rootView()->sidebar();
    QListView *list = sidebar->list();
    QLineEdit *field = sidebar->searchField();
    PaintProbe windowPainted(window);
    PaintProbe listPainted(list->viewport(), [list] { return list->model()->rowCount() > 0; });
    PaintProbe fieldPainted(field);
    double textsReady = -1;
    // The first read of every text (later ones are single new recordings).
    QObject::connect(sidebar->search(), &RecordingSearch::textsReady, [&] {
        if (textsReady < 0 && library.loaded() && sidebar->search()->textsLoaded())
            textsReady = nowMs();
    });
    const double appMade = nowMs();
    window->show();

    waitFor([&] { return windowPainted.lastPainted > 0; });
    const double toWindow = windowPainted.lastPainted - started;
    // The newest may be listed before the whole library is read: the list
    // counts once painted after the whole is in.
    double loadedAt = library.loaded() ? nowMs() : -1;
    QObject::connect(&library, &Library::itemsReloaded, [&] {
        if (loadedAt < 0 && library.loaded())
            loadedAt = nowMs();
    });
    waitFor([&] { return loadedAt > 0 && listPainted.lastPainted >= loadedAt; });
    const double toList = listPainted.lastPainted - started;
    const double toFirstRows = listPainted.paints.value(0, listPainted.lastPainted) - started;
    std::printf("start-up: window %.0f ms, first rows painted %.0f ms, whole list painted %.0f ms after process start "
                "(%lld listed, all read at %.0f ms; main entered at %.0f ms, QApplication made at %.0f ms, the app's objects at %.0f ms)\n",
                toWindow, toFirstRows, toList, qlonglong(library.items().size()), loadedAt - started, mainEntered - started,
                applicationMade - started, appMade - started);

    window->activateWindow();
    field->setFocus();
    waitFor([&] { return QApplication::focusWidget() == field; }, 5000);

    Heartbeat heartbeat;
    double worstPainted = 0;
    double worstEcho = 0;
    double worstBlock = 0;
    bool correct = true;
    // Answers are compared with a search from scratch (reading every file:
    // slow at 50k, so only while texts load and for a few keys after).
    bool checking = true;
    const qsizetype all = library.items().size();
    // The search has answered the text now in the field.
    auto settled = [&] { return !sidebar->search()->busy() && sidebar->search()->query() == field->text(); };
    // When the sidebar last took an answer of the search (connected after it).
    double appliedAt = -1;
    // The first answer for the typed text, whole or not (while texts load a
    // search shows what it can tell at once and adds the rest as they arrive).
    double firstAppliedAt = -1;
    QObject::connect(sidebar->search(), &RecordingSearch::resultsChanged, [&] {
        appliedAt = nowMs();
        if (firstAppliedAt < 0 && sidebar->search()->query() == field->text())
            firstAppliedAt = appliedAt;
    });
    double worstFirst = 0;
    struct Shown {
        QString name;
        QStringList listed;
        QString query;
        QString group;
    };
    QList<Shown> later;
    // Reference answer, worked out outside the timing.
    auto expected = [&] {
        QStringList ids;
        for (const Recording &r : filterRecordings(library.items(), sidebar->groupFilter(), field->text()))
            ids << r.id;
        return ids;
    };

    // Runs `action` from the event loop; waits until `done` and for the list
    // repaint that follows (or none, when nothing on screen changed).
    auto measure = [&](const QString &name, const std::function<void()> &action, const std::function<bool()> &done,
                       const QString &echo = QString()) {
        waitFor([] { return false; }, 50);
        heartbeat.reset();
        const QStringList before = sidebar->listedIds();
        const double t0 = nowMs();
        listPainted.lastPainted = -1;
        listPainted.paints.clear();
        fieldPainted.lastPainted = -1;
        firstAppliedAt = -1;
        action();
        double echoed = -1;
        auto echoCheck = [&] {
            if (!echo.isNull() && echoed < 0 && fieldPainted.lastPainted > 0 && field->text() == echo)
                echoed = fieldPainted.lastPainted - t0;
        };
        if (!waitFor([&] {
                echoCheck();
                return done() && settled();
            }))
            std::printf("  %s: never finished\n", qPrintable(name));
        const double ready = nowMs();
        const bool changed = sidebar->listedIds() != before;
        if (changed)
            waitFor([&] {
                echoCheck();
                return listPainted.lastPainted >= appliedAt;
            }, 5000);
        waitFor([&] {
            echoCheck();
            return echo.isNull() || echoed >= 0;
        }, 5000);
        const double painted = (changed ? qMax(listPainted.lastPainted, appliedAt) : ready) - t0;
        const double block = heartbeat.worstMs();
        // The first answer on screen, when it came before the whole one.
        double first = painted;
        for (const double p : std::as_const(listPainted.paints))
            if (firstAppliedAt > 0 && p >= firstAppliedAt && p - t0 < first) {
                first = p - t0;
                break;
            }
        worstFirst = qMax(worstFirst, first);
        bool right = true;
        if (checking && textsReady < 0) {
            // The reference reads every file on this thread: done once the
            // texts are ready, so it holds up neither the app nor its timing.
            later.append({name, sidebar->listedIds(), field->text(), sidebar->groupFilter()});
        } else if (checking) {
            right = sidebar->listedIds() == expected();
            correct = correct && right;
        }
        std::printf("  %-34s to painted %6.1f ms, echo %6.1f ms, UI-thread block %6.1f ms, %lld listed%s%s\n",
                    qPrintable(name), painted, echoed, block, qlonglong(sidebar->listedIds().size()),
                    right ? "" : "  WRONG",
                    first < painted ? qPrintable(QStringLiteral(" (first rows %1 ms)").arg(first, 0, 'f', 1)) : "");
        std::fflush(stdout);
        worstPainted = qMax(worstPainted, painted);
        worstEcho = qMax(worstEcho, echoed);
        worstBlock = qMax(worstBlock, block);
    };
    auto type = [&](const QString &text) {
        for (const QChar c : text) {
            const QString after = field->text() + c;
            measure(QStringLiteral("key %1 → 「%2」").arg(c).arg(after),
                    [&] { postKey(window, c.isLetter() && c.unicode() < 128 ? Qt::Key_A + (c.toUpper().unicode() - 'A') : 0, c); },
                    [&] { return field->text() == after; }, after);
        }
    };
    auto backspace = [&](int times) {
        for (int i = 0; i < times; ++i) {
            const QString after = field->text().chopped(1);
            measure(QStringLiteral("Backspace → 「%1」").arg(after), [&] { postKey(window, Qt::Key_Backspace, QString()); },
                    [&] { return field->text() == after; }, after);
        }
    };

    // Typed while the texts are still being read: the answers must be right.
    std::printf("while texts load:\n");
    type(QStringLiteral("契約"));
    backspace(2);
    if (textsReady < 0)
        waitFor([&] { return textsReady > 0; }, 600000);
    std::printf("texts ready %.0f ms after process start\n", textsReady - started);
    for (const Shown &shown : std::as_const(later)) {
        QStringList ids;
        for (const Recording &r : filterRecordings(library.items(), shown.group, shown.query))
            ids << r.id;
        if (shown.listed != ids) {
            correct = false;
            std::printf("  %s: WRONG\n", qPrintable(shown.name));
        }
    }
    std::printf("texts in memory:\n");
    type(QStringLiteral("契約"));
    backspace(2);
    type(QStringLiteral("ai"));
    backspace(2);
    checking = false;
    type(QStringLiteral("見積もり"));
    backspace(4);
    type(kRareWord);
    backspace(int(kRareWord.size()));

    // With a search standing: a title edit, an added and a trashed recording.
    type(QStringLiteral("会議"));
    const Recording edited = library.items().at(2);
    measure(QStringLiteral("title edit, search standing"),
            [&] { library.setTitle(edited, edited.title + QStringLiteral("（改）")); },
            [&] { return library.items().at(2).title.endsWith(QStringLiteral("（改）")); });
    Recording added;
    added.id = QStringLiteral("9999-12-31_235959");
    added.title = QStringLiteral("新しく取り込んだ会議");
    added.setDateTime(QDateTime::currentDateTime());
    added.date = qMax(added.date, library.items().first().date + 60);
    added.duration = 1800;
    added.audioName = QStringLiteral("audio.m4a");
    QDir().mkpath(root + u'/' + added.id);
    writeFile(root + u'/' + added.id + QStringLiteral("/info.json"), added.encode());
    measure(QStringLiteral("recording added, search standing"), [&] { library.refresh(added.id); },
            [&] { return sidebar->listedIds().value(0) == added.id; });
    measure(QStringLiteral("trash, search standing"), [&] { library.trash(added); },
            [&] { return sidebar->listedIds().value(0) != added.id; });
    backspace(2);
    // Put the edited title back for the next run.
    library.setTitle(edited, edited.title);
    library.finishWrites();
    if (library.items().size() != all)
        std::printf("  the library changed size: %lld, was %lld\n", qlonglong(library.items().size()), qlonglong(all));

    const long peakKb = peakResidentKb();
    std::printf("sidebar at %d recordings: worst to painted %.0f ms, worst echo %.0f ms, start-up to window %.0f ms, "
                "to list %.0f ms (first rows %.0f ms), texts ready %.0f ms, peak RSS %ld MB%s\n",
                count, worstPainted, worstEcho, toWindow, toList, toFirstRows, textsReady - started, peakKb / 1024,
                correct ? "" : " (SOME ANSWERS WRONG)");
    std::printf("(worst UI-thread block %.0f ms; worst to the first rows shown %.0f ms; search index %s)\n", worstBlock,
                worstFirst, indexFound ? "from an earlier run" : "made in this run");
    return 0;
}
