/*
 * Checks how recordings are labelled by date, filtered, searched in the background and laid out as
 * sidebar rows. filterRecordings, dateSections and sectionLabel act as the reference: they work an
 * answer out from scratch, and RecordingSearch, SectionLabeler and SidebarModel, which keep state
 * between calls, must agree with them. Tests that need texts store recordings under the shared
 * library root and in most cases reload a Library from it, then hand the list to the search and
 * wait until busy() is false before reading results. The root is cleared before each test and each
 * data row, so none can lean on what an earlier one stored. Most dates count back from one fixed
 * moment, which keeps labels and captions the same on any day the tests run.
 */
#include "apptestkit.h"

#include "Vintrel/app/core/recordinglist.h"
#include "Vintrel/app/core/recordingsearch.h"
#include "Vintrel/app/core/sidebarmodel.h"
#include "Vintrel/app/core/textindex.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"
#include "support/hostilelibrary.h"
#include "support/poolhold.h"
#include "support/testenv.h"

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>

using namespace vintrel;
using namespace vintrel::apptest;

Q_DECLARE_METATYPE(std::optional<QString>)

class TestRecordingList : public QObject {
    Q_OBJECT

    // Thursday 2026-03-19 15:00 local time.
    static QDateTime now() { return QDateTime(QDate(2026, 3, 19), QTime(15, 0)); }

    // The ids the search answers for `query` over all of `items`, once whole.
    static QStringList answered(RecordingSearch &search, const QList<Recording> &items, const QString &query)
    {
        // Handing in the same items and query again starts no new search, so asking twice returns
        // the standing answer.
        search.setInput(items, QString(), query);
        // The QTRY macros leave the enclosing function with a plain return, which a function
        // returning QStringList cannot do; the lambda gives them a void one. After a timeout the
        // test is marked failed, but the lines below still run and return whatever results there
        // are.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!search.busy(), 20000); }();
        QStringList ids;
        for (const Recording &r : search.results())
            ids << r.id;
        return ids;
    }

private slots:
    void initTestCase()
    {
        // Qt Test runs this once, before the first test, so the home is in place before any path
        // under it is asked for.
        test::useFreshHome();
    }

    void init()
    {
        // Runs before every test function and again before every row of a data-driven one, so each
        // row starts without the recordings of the row before.
        clearRoot();
    }

    void sectionLabel_data()
    {
        // The rows sit on both sides of each boundary, seen from Thursday 19 March 15:00. Today
        // and yesterday go by calendar day, the seven days by elapsed time.
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("label");
        const QDateTime n = now();
        QTest::newRow("earlier today") << QDateTime(QDate(2026, 3, 19), QTime(0, 0)) << "今日";
        // Nine hours after now() and still today: a date ahead of the clock must not fall through
        // to another label.
        QTest::newRow("later today") << QDateTime(QDate(2026, 3, 19), QTime(23, 59)) << "今日";
        QTest::newRow("yesterday evening") << QDateTime(QDate(2026, 3, 18), QTime(23, 59, 59)) << "昨日";
        QTest::newRow("yesterday at midnight") << QDateTime(QDate(2026, 3, 18), QTime(0, 0)) << "昨日";
        QTest::newRow("3 days ago") << n.addDays(-3) << "この7日";
        // 12 March 15:01 is still within the seven days, while 12 March 15:00 in the next row is
        // not and gets the label of its month.
        QTest::newRow("7 days ago less a minute") << n.addDays(-7).addSecs(60) << "この7日";
        QTest::newRow("exactly 7 days ago") << n.addDays(-7) << "3月";
        QTest::newRow("8 days ago") << n.addDays(-8) << "3月";
        QTest::newRow("january") << QDateTime(QDate(2026, 1, 2), QTime(9, 0)) << "1月";
        QTest::newRow("earlier year") << QDateTime(QDate(2024, 11, 5), QTime(9, 0)) << "2024年11月";
        // Less than three months back, yet labelled with its year: the year is left out only for
        // months of the current year, however near the date is.
        QTest::newRow("last december") << QDateTime(QDate(2025, 12, 31), QTime(23, 0)) << "2025年12月";
    }

    void sectionLabel()
    {
        QFETCH(QDateTime, date);
        QFETCH(QString, label);
        // The qualifier is needed because this slot has the same name and hides the free function
        // inside the class.
        QCOMPARE(vintrel::sectionLabel(date, now()), label);
    }

    void sectionsInOrderOfFirstLabel()
    {
        const QDateTime n = now();
        // e falls on 27 February and f on 7 February, so both share one month section. g is from
        // February of the year before and must open a section of its own rather than join them.
        QList<Recording> items{
            makeRecording("a", n.addSecs(-60), "a"),      makeRecording("b", n.addSecs(-3600), "b"),
            makeRecording("c", n.addDays(-1), "c"),       makeRecording("d", n.addDays(-3), "d"),
            makeRecording("e", n.addDays(-20), "e"),      makeRecording("f", n.addDays(-40), "f"),
            makeRecording("g", QDateTime(QDate(2025, 2, 1), QTime(10, 0)), "g"),
        };
        const QList<DateSection> sections = dateSections(filterRecordings(items, QString(), QString()), n);
        QStringList labels;
        QStringList ids;
        for (const DateSection &s : sections) {
            labels << s.label;
            QStringList inSection;
            for (const Recording &r : s.items)
                inSection << r.id;
            // The ids of a section become one string, so the comparison also catches a recording
            // that is in the right order but under the wrong header.
            ids << inSection.join(',');
        }
        QCOMPARE(labels, (QStringList{"今日", "昨日", "この7日", "2月", "2025年2月"}));
        QCOMPARE(ids, (QStringList{"a,b", "c", "d", "e,f", "g"}));
    }

    void search_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QStringList>("found");
        // Newest first: memo is one minute old, transcript two minutes, plain two days and tagged
        // three days.
        QTest::newRow("no query, all, newest first") << "" << "" << QStringList{"memo", "transcript", "plain", "tagged"};
        QTest::newRow("capitals find small letters") << "WEEKLY" << "" << QStringList{"plain"};
        QTest::newRow("inside a word") << "eekl" << "" << QStringList{"plain"};
        QTest::newRow("tag") << "予算" << "" << QStringList{"tagged"};
        QTest::newRow("folder name") << "営業" << "" << QStringList{"tagged"};
        QTest::newRow("memo only") << "ホワイトボード" << "" << QStringList{"memo"};
        QTest::newRow("transcript only") << "納期は来週" << "" << QStringList{"transcript"};
        QTest::newRow("transcript capitals") << "ROADMAP" << "" << QStringList{"transcript"};
        // The query is not trimmed. "Weekly " is found in "Weekly sync", while "Week " in the next
        // row is not, since a "l" follows there and not a space.
        QTest::newRow("trailing space must match a space") << "Weekly " << "" << QStringList{"plain"};
        QTest::newRow("trailing space not in text") << "Week " << "" << QStringList{};
        QTest::newRow("folder filter hides recordings without folder") << "" << "営業" << QStringList{"tagged"};
        // "Weekly sync" matches the query but has no folder. Folder and query must both hold, so
        // nothing is left.
        QTest::newRow("folder filter and query") << "weekly" << "営業" << QStringList{};
        QTest::newRow("nothing") << "存在しない言葉" << "" << QStringList{};
    }

    void search()
    {
        QFETCH(QString, query);
        QFETCH(QString, group);
        QFETCH(QStringList, found);
        const QDateTime n = now();
        Recording plain = makeRecording("plain", n.addDays(-2), "Weekly sync");
        Recording tagged = makeRecording("tagged", n.addDays(-3), "取引先", QStringLiteral("営業"));
        tagged.tags = QStringList{"予算", "見積"};
        Recording memo = makeRecording("memo", n.addSecs(-60), "打ち合わせ");
        Recording transcript = makeRecording("transcript", n.addSecs(-120), "定例");
        // The first two are stored without memo or transcript, so they can only be found through
        // title, folder or tags. The words looked for in the other two stand in their text files
        // alone.
        store(plain);
        store(tagged);
        store(memo, QStringLiteral("ホワイトボードの写真を送る"));
        store(transcript, QString(), QStringLiteral("[00:01] 相手：納期は来週です。Roadmap を見直します"));
        Library library;
        // The library lists what is on disk at this point, so it has to come after the last
        // store().
        library.reload();
        QList<Recording> result = filterRecordings(library.items(), group, query);
        QStringList ids;
        for (const Recording &r : result)
            ids << r.id;
        QCOMPARE(ids, found);

        // The same answer off the UI thread.
        RecordingSearch search;
        QSignalSpy done(&search, &RecordingSearch::resultsChanged);
        search.setInput(library.items(), group, query);
        QTRY_VERIFY_WITH_TIMEOUT(!search.busy(), 20000);
        QStringList asyncIds;
        for (const Recording &r : search.results())
            asyncIds << r.id;
        QCOMPARE(asyncIds, found);
    }


    // The search reads transcripts and memos under the library's rules: what
    // links point at outside the root is never found, a FIFO does not stall
    // it, a huge transcript is searched only up to its cap.
    void searchStaysInsideTheRoot_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("linked text") << QStringLiteral("OUTSIDE-SECRET") << QStringList();
        QTest::newRow("linked text, Japanese") << QStringLiteral("外の秘密") << QStringList();
        QTest::newRow("head of a long transcript") << QStringLiteral("長い会議のはじまり") << QStringList{test::kLongId};
        QTest::newRow("past the cap") << QStringLiteral("tail-marker") << QStringList();
    }
    void searchStaysInsideTheRoot()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        // The links in the library lead into this directory, which is deleted at the end of the
        // scope. Were it gone before the search reads, the links would lead nowhere and the
        // outside texts would be missed for the wrong reason.
        QTemporaryDir outside;
        test::makeHostileLibrary(Library::root(), outside.path());
        Library library;
        library.reload();
        RecordingSearch search;
        search.setInput(library.items(), QString(), query);
        QTRY_VERIFY_WITH_TIMEOUT(!search.busy(), 20000);
        QStringList ids;
        for (const Recording &r : search.results())
            ids << r.id;
        QCOMPARE(ids, found);
    }

    // The search over positions answers as the plain filter does (same rows,
    // same order) on a varied library: mixed scripts and case, equal dates,
    // texts only in memo or transcript, matches across the joins, folder
    // filters, queries typed one character at a time (narrowing) and taken
    // back, and items handed in out of order.
    void searchAnswersAsThePlainFilter()
    {
        const QDateTime n = now();
        // A fixed seed builds the same library on every run, so a failure can be repeated. Adding
        // or removing a draw anywhere below shifts all the values after it.
        QRandomGenerator rng(30);
        // Chosen to strain lower-casing and matching: full-width and half-width forms, Greek
        // sigma, and "İ", which becomes two code units in lower case, so a lower-cased text can be
        // longer than its source. The blank entries put single and double spaces inside phrases.
        const QStringList words = {"定例", "Weekly", "WEEKLY", "見積", "契約", "ｱｲ", "Ａｂｃ", "ΣΙΣ", "İstanbul",
                                   "roadmap", "Road Map", "会議", "a", "i", " ", "  ", "予算", "採用", "ai", "の", "ー"};
        // "Design" and "design" differ in case only, which shows up a search that treats the
        // folder filter's case differently from the plain filter.
        const QStringList groups = {"営業", "開発", "Design", "design"};
        // Joins zero to `most` words without a separator. The upper bound of bounded() is
        // excluded, hence the + 1; a count of zero gives the empty titles and texts the test needs
        // too.
        auto phrase = [&](int most) {
            QString text;
            const int count = int(rng.bounded(most + 1));
            for (int i = 0; i < count; ++i)
                text += words.at(int(rng.bounded(words.size())));
            return text;
        };
        QList<Recording> items;
        for (int i = 0; i < 160; ++i) {
            // Some dates shared, some hours apart, across years.
            const qint64 back = rng.bounded(4) == 0 ? 3600 * (i / 4) : qint64(rng.bounded(3 * 365 * 86400));
            Recording r = makeRecording(QStringLiteral("r%1").arg(i, 3, 10, QChar(u'0')), n.addSecs(-back), phrase(3));
            if (rng.bounded(2))
                r.group = groups.at(int(rng.bounded(groups.size())));
            if (rng.bounded(3) == 0)
                r.tags = QStringList{phrase(2), phrase(1)};
            // About a third get a memo and half get a transcript, though a phrase of zero words
            // can leave either empty.
            store(r, rng.bounded(3) == 0 ? phrase(4) : QString(), rng.bounded(2) ? phrase(12) : QString());
            items << r;
        }
        Library library;
        library.reload();
        // Confirms that all 160 were read back. With recordings missing, both sides would still
        // agree with each other, over a smaller library than intended.
        QCOMPARE(library.items().size(), items.size());

        auto ids = [](const QList<Recording> &list) {
            QStringList out;
            for (const Recording &r : list)
                out << r.id;
            return out;
        };
        RecordingSearch search;
        // Every answer from the index's list of who holds the needle, as over years of meetings.
        search.setDirectLimit(0);
        search.preload(library.items());
        // A failing QVERIFY or QCOMPARE returns from this lambda only: the test is marked failed
        // while the loops below go on to their next query.
        auto check = [&](const QList<Recording> &input, const QString &group, const QString &query) {
            search.setInput(input, group, query);
            QVERIFY(QTest::qWaitFor([&] { return !search.busy(); }, 20000));
            QCOMPARE(ids(search.results()), ids(filterRecordings(input, group, query)));
        };
        // Some of these end one word and begin the next, such as "y 定", so they can match across a
        // space or across the place where two searched fields are joined. Others differ from the
        // words above in case only.
        QStringList queries = {"", "a", "ai", "AI", "weekly ", "y 定", "  ", "ΣΙΣ", "σισ", "i̇", "ａｂｃ", "ROAD", "map 見",
                               "予算 契約", "存在しない", "の定例", "定例の", "のの", "ーの会議", "の a"};
        for (int i = 0; i < 20; ++i) {
            const QString text = items.at(int(rng.bounded(items.size()))).title;
            if (!text.isEmpty()) {
                // Cuts a piece out of a real title, so these queries are sure to have a match in
                // the full list. `from` stays below the size, which leaves at least one character,
                // and the length comes out between one and the smaller of five and what is left.
                const qsizetype from = rng.bounded(int(text.size()));
                queries << text.mid(from, 1 + rng.bounded(qMin(5, int(text.size() - from))));
            }
        }
        QList<Recording> shuffled = items;
        // Seeded as well, so the shuffled order is the same on every run.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
        for (const QString &group : {QString(), QStringLiteral("営業"), QStringLiteral("Design")}) {
            for (const QString &query : std::as_const(queries)) {
                // Typed one character at a time, then taken back to nothing.
                for (qsizetype k = 1; k <= query.size(); ++k)
                    check(library.items(), group, query.left(k));
                // Going back widens the answer again, so rows dropped while narrowing must return.
                // It ends at k = 0, the empty query; the empty entry in the list runs neither loop
                // itself.
                for (qsizetype k = query.size() - 1; k >= 0; --k)
                    check(library.items(), group, query.left(k));
            }
            // The list changes here along with the query, so an answer kept for library.items()
            // must not be reused. The results must follow whatever order the plain filter gives
            // the shuffled list.
            for (const QString &query : {QStringLiteral("a"), QStringLiteral("会議"), QString()})
                check(shuffled, group, query);
        }
        // While the texts are still on disk only: the same answers.
        RecordingSearch cold;
        // This search had no preload() and keeps its default direct limit, so it takes a different
        // path from the one above.
        cold.setInput(library.items(), QString(), QStringLiteral("定例"));
        QTRY_VERIFY_WITH_TIMEOUT(!cold.busy(), 20000);
        QCOMPARE(ids(cold.results()), ids(filterRecordings(library.items(), QString(), QStringLiteral("定例"))));

        // Sections labelled month by month are the ones worked out date by date.
        QList<QDateTime> dates;
        for (int i = 0; i < 400; ++i)
            dates << n.addSecs(-qint64(rng.bounded(3 * 365 * 86400)));
        for (int m = 0; m < 30; ++m) {
            // startOfDay() gives the first valid moment of the day, which need not be 00:00 where
            // clocks change at midnight. Around each start come the millisecond before, which
            // belongs to the previous month, and the second after.
            const QDateTime start = QDate(n.date().year(), n.date().month(), 1).addMonths(-m).startOfDay();
            dates << start << start.addMSecs(-1) << start.addSecs(1);
        }
        // Runs from two days ahead to nine days back, so today, yesterday and the end of the seven
        // days are each met at the time of now() and on both sides of midnight.
        for (int d = -2; d < 10; ++d)
            dates << n.addDays(-d) << n.addDays(-d).date().startOfDay() << n.addDays(-d).date().startOfDay().addMSecs(-1);
        // Newest first, the order in which a listing is walked. One labeler takes all the dates in
        // turn, so anything it carries over from one date to the next is checked against
        // sectionLabel(), which is given each date alone.
        std::sort(dates.begin(), dates.end(), std::greater<>());
        SectionLabeler labeler(n);
        for (const QDateTime &date : std::as_const(dates))
            QCOMPARE(labeler.label(date), vintrel::sectionLabel(date, n));
    }

    // A listing that did not change tells the view nothing.
    void unchangedListingChangesNothing()
    {
        const QDateTime n = now();
        QList<Recording> items;
        for (int i = 0; i < 50; ++i)
            items << makeRecording(QStringLiteral("r%1").arg(i), n.addSecs(-i * 20000), QStringLiteral("会議"));
        SidebarModel model;
        QList<qsizetype> rows;
        // Rows are positions in `items`, not copies of recordings. Every third one gives 0, 3, up
        // to 48, which is 17 rows.
        for (qsizetype i = 0; i < items.size(); i += 3)
            rows << i;
        model.setListing(items, rows, n);
        // The spies are set up after the first listing, whose own inserts would otherwise be
        // counted.
        QSignalSpy any(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.setListing(items, rows, n);
        QList<Recording> copy = items; // equal records in another list
        // A copied QList shares its storage with the original until one of them changes. detach()
        // forces a separate buffer, so the model cannot see that nothing changed by comparing
        // pointers and has to compare the records.
        copy.detach();
        model.setListing(copy, rows, n);
        QCOMPARE(any.count() + inserted.count() + removed.count() + resets.count(), 0);
        // Each section header takes a row of its own, so the count is the 17 recordings plus the
        // labels.
        QCOMPARE(model.rowCount(), int(rows.size()) + int(model.sectionLabels().size()));
    }

    // Only a change of items, filter or query starts a search; typing fast
    // leaves the answer of the last query, whatever finishes first.
    void searchRunsOnChangeAndKeepsTheNewest()
    {
        const QDateTime n = now();
        QList<Recording> items;
        for (int i = 0; i < 40; ++i) {
            Recording r = makeRecording(QStringLiteral("r%1").arg(i, 2, 10, QChar('0')), n.addSecs(-i * 60),
                                        QStringLiteral("会議 %1").arg(i));
            // The words looked for come after 200,000 characters, which are 600,000 bytes in
            // UTF-8, so each transcript takes some time to read and scan. This gives the quick
            // queries below a chance to overlap.
            store(r, QString(), QString(200000, QChar(u'あ')) + QStringLiteral("合言葉%1").arg(i));
            items << r;
        }
        RecordingSearch search;
        search.setInput(items, QString(), QString());
        // An empty query counts as a search too, and so does the first input.
        QCOMPARE(search.started(), 1);
        search.setInput(items, QString(), QString());
        QCOMPARE(search.started(), 1);
        // None of these waits for the one before. "合言葉3" would match eleven recordings, r03 and
        // r30 to r39, while "合言葉39" matches r39 alone, so an older answer shown last would be
        // noticed.
        for (const QString &q : {QStringLiteral("合"), QStringLiteral("合言"), QStringLiteral("合言葉"),
                                 QStringLiteral("合言葉3"), QStringLiteral("合言葉39")})
            search.setInput(items, QString(), q);
        // One for the first input and one for each of the five queries. The repeated input in
        // between added none.
        QCOMPARE(search.started(), 6);
        QTRY_VERIFY_WITH_TIMEOUT(!search.busy(), 30000);
        QCOMPARE(search.results().size(), 1);
        QCOMPARE(search.results().first().id, QStringLiteral("r39"));
        // Nothing older arrives afterwards.
        QSignalSpy late(&search, &RecordingSearch::resultsChanged);
        QTest::qWait(300);
        QCOMPARE(late.count(), 0);
        QCOMPARE(search.results().first().id, QStringLiteral("r39"));
    }

    // A changed list reaches the model as the rows that came, went or
    // changed: a row that stays keeps its index (and so the view's selection),
    // and the rows always equal the sections worked out from scratch.
    void modelAppliesChangesRowByRow()
    {
        const QDateTime n = now();
        SidebarModel model;
        // Checks the model's structure and its signals at every change made below, and reports a
        // breach as a failure of this test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QList<Recording> items;
        // Ten hours apart, so r0 and r1 are today, r2 and r3 yesterday and the rest within the
        // seven days. With three headers above it, r5 starts out at row 8.
        for (int i = 0; i < 12; ++i)
            items << makeRecording(QStringLiteral("r%1").arg(i), n.addSecs(-i * 36000), QStringLiteral("会議 %1").arg(i));
        model.setRecordings(items, n);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // A persistent index follows its row only if the model announces inserts and removals
        // properly. After a reset it would be invalid, and the data() checks below would come back
        // empty.
        const QPersistentModelIndex kept = model.index(model.rowOf(QStringLiteral("r5")));

        // One title edit: one row reported, nothing inserted or removed.
        items[5].title = QStringLiteral("題名を変えた");
        model.setRecordings(items, n);
        QCOMPARE(inserted.count(), 0);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(changed.count(), 1);
        // The arguments are the first and the last index of the changed range. Both must be the
        // row of r5, so no neighbour is redrawn.
        QCOMPARE(changed.first().at(0).toModelIndex().row(), model.rowOf(QStringLiteral("r5")));
        QCOMPARE(changed.first().at(1).toModelIndex().row(), model.rowOf(QStringLiteral("r5")));
        QCOMPARE(kept.data().toString(), QStringLiteral("題名を変えた"));

        // One added at the top: one insert of its row (and of "今日" if new).
        items.prepend(makeRecording(QStringLiteral("new"), n.addSecs(-10), QStringLiteral("新しい")));
        model.setRecordings(items, n);
        QCOMPARE(removed.count(), 0);
        QVERIFY(inserted.count() >= 1);
        QCOMPARE(kept.data(SidebarModel::IdRole).toString(), QStringLiteral("r5"));

        // Random changes: the rows match the reference sections, never a reset.
        QRandomGenerator rng(7);
        for (int round = 0; round < 60; ++round) {
            QList<Recording> next;
            // Drops about one recording in five, so several rows can go in one update, at times a
            // whole section with its header.
            for (const Recording &r : items)
                if (rng.bounded(5) != 0)
                    next << r;
            for (int k = 0; k < int(rng.bounded(4)); ++k)
                next << makeRecording(QStringLiteral("x%1_%2").arg(round).arg(k), n.addSecs(-qint64(rng.bounded(90 * 86400))),
                                      QStringLiteral("追加"));
            if (!next.isEmpty() && rng.bounded(2))
                next[int(rng.bounded(next.size()))].title += QStringLiteral("＊");
            if (!next.isEmpty() && rng.bounded(4) == 0) // a date moves the row
                next[int(rng.bounded(next.size()))].date -= 86400 * 40;
            // The reference and the model are given a list sorted newest first. A stable sort
            // keeps equal dates in the order they had, so they do not trade places from one round
            // to the next.
            std::stable_sort(next.begin(), next.end(), [](const Recording &a, const Recording &b) { return a.date > b.date; });
            items = next;
            model.setRecordings(items, n);
            QStringList ids;
            QStringList labels;
            QStringList titles;
            // dateSections() builds the expected rows anew each round, while the model has come
            // through all the changes so far. A mistake in applying one change shows here as a
            // difference in ids, labels or titles.
            for (const DateSection &section : dateSections(items, n)) {
                labels << section.label;
                for (const Recording &r : section.items) {
                    ids << r.id;
                    titles << rowTitle(r);
                }
            }
            QCOMPARE(model.ids(), ids);
            QCOMPARE(model.sectionLabels(), labels);
            QStringList shown;
            // Reads the titles through data(), as a view does, and skips the headers. An id in the
            // right place with an outdated title is caught by this and not by ids().
            for (int row = 0; row < model.rowCount(); ++row)
                if (!model.isSection(row))
                    shown << model.index(row).data().toString();
            QCOMPARE(shown, titles);
        }
        QCOMPARE(resets.count(), 0);
    }

    void modelRowTexts()
    {
        const QDateTime n = now();
        SidebarModel model;
        Recording meeting = makeRecording("m", n.addSecs(-3600), QString(), QStringLiteral("営業"));
        meeting.tracks = QStringList{"mic.caf", "system.caf"};
        // Gives four rows: the header for today, the meeting, the header for February and the
        // imported recording, which is dated 17 February. The row numbers used below depend on
        // this layout.
        model.setRecordings({meeting, makeRecording("f", n.addDays(-30), QStringLiteral("取り込み"))}, n);
        QCOMPARE(model.sectionLabels(), (QStringList{"今日", "2月"}));
        const QModelIndex header = model.index(0);
        QCOMPARE(header.data().toString(), QStringLiteral("今日"));
        QCOMPARE(header.flags(), Qt::NoItemFlags); // never chosen, never selected
        const QModelIndex row = model.index(1);
        // The title was left empty, so the placeholder is shown instead.
        QCOMPARE(row.data().toString(), QStringLiteral("無題の録音"));
        QCOMPARE(row.data(SidebarModel::IconNameRole).toString(), QStringLiteral("person.2.wave.2"));
        // The time is one hour before now(), and the length is what makeRecording() gives, since
        // none is set here.
        QCOMPARE(row.data(SidebarModel::CaptionRole).toString(), QStringLiteral("14:00 · 12分 · 営業"));
        QCOMPARE(row.data(Qt::AccessibleTextRole).toString(), QStringLiteral("無題の録音、14:00 · 12分 · 営業"));
        QVERIFY(row.flags() & Qt::ItemIsSelectable);
        // No tracks were set on this one by the test, and its icon differs from that of the
        // meeting with two tracks.
        QCOMPARE(model.index(3).data(SidebarModel::IconNameRole).toString(), QStringLiteral("waveform"));
        QCOMPARE(model.rowOf(QStringLiteral("f")), 3);
    }

    // The quick lower-casing of the texts searched is Qt's, character for
    // character and across mixed texts.
    void lowerCasedIsQtsLowerCase()
    {
        // The counter is wider than 16 bits on purpose: a char16_t would wrap from 0xFFFF to 0,
        // and the loop would never end.
        for (char32_t u = 0; u <= 0xFFFF; ++u) {
            // A surrogate is only half a character and has no lower case of its own. Whole pairs
            // are covered by U+1D400 in the mixed texts below.
            if (u >= 0xD800 && u <= 0xDFFF)
                continue;
            const QString one = QChar(char16_t(u));
            QCOMPARE(lowerCased(one), one.toLower());
        }
        for (const QString &text :
             {QString(), QStringLiteral("ＡＢＣ会議ABCｱｲ"), QStringLiteral("契約 İstanbul ΣΙΣ Ａ"), QStringLiteral("Ｚ\U0001D400ＺZ"),
              QStringLiteral("[00:01] 相手：Roadmap を見直します\n"), QStringLiteral("ÀÉ 会議")})
            QCOMPARE(lowerCased(text), text.toLower());
    }

    // A search typed while the texts are still being read answers at once
    // with what the records themselves tell, stays busy, and adds the memo
    // and transcript matches when their texts are in: the whole answer is the
    // plain filter's.
    void searchAnswersWhileTextsLoad()
    {
        const QDateTime n = now();
        // Each recording has the query in a different place: a in the title, b in the memo, c in a
        // tag, d in the transcript, and e nowhere. Only a and c can be found without reading a
        // file.
        const Recording a = makeRecording("a", n.addSecs(-60), QStringLiteral("契約の確認"));
        const Recording b = makeRecording("b", n.addSecs(-120), QStringLiteral("定例"));
        Recording c = makeRecording("c", n.addSecs(-180), QStringLiteral("面談"));
        c.tags = QStringList{QStringLiteral("契約")};
        const Recording d = makeRecording("d", n.addSecs(-240), QStringLiteral("雑談"));
        const Recording e = makeRecording("e", n.addSecs(-300), QStringLiteral("定例"));
        store(a);
        store(b, QStringLiteral("契約書を送る"));
        store(c);
        store(d, QString(), QStringLiteral("[00:01] 相手：契約は来月です"));
        store(e, QString(), QStringLiteral("[00:01] 相手：雑談です"));
        Library library;
        library.reload();
        auto ids = [](const QList<Recording> &list) {
            QStringList out;
            for (const Recording &r : list)
                out << r.id;
            return out;
        };

        // Every file worker held: no text can be read yet.
        test::PoolHold hold(pools::files());

        RecordingSearch search;
        search.preload(library.items());
        QSignalSpy answers(&search, &RecordingSearch::resultsChanged);
        search.setInput(library.items(), QString(), QStringLiteral("契約"));
        QTRY_VERIFY_WITH_TIMEOUT(answers.count() >= 1, 20000);
        // An answer has arrived, but the search must still count as busy; otherwise a caller
        // waiting on busy() would take the partial answer for the whole.
        QVERIFY(search.busy());
        QVERIFY(!search.textsLoaded());
        QCOMPARE(ids(search.results()), (QStringList{"a", "c"}));

        hold.release();
        QTRY_VERIFY_WITH_TIMEOUT(!search.busy(), 20000);
        // b and d are put in at their places by date, not added at the end.
        QCOMPARE(ids(search.results()), (QStringList{"a", "b", "c", "d"}));
        QCOMPARE(ids(search.results()), ids(filterRecordings(library.items(), QString(), QStringLiteral("契約"))));
        // The whole answer is the one kept for a longer query to narrow.
        search.setInput(library.items(), QString(), QStringLiteral("契約は"));
        QTRY_VERIFY_WITH_TIMEOUT(!search.busy(), 20000);
        QCOMPARE(ids(search.results()), QStringList{"d"});
    }

    // The texts are read once; what the app writes later is found (memo,
    // transcript), and what it replaced is no longer found.
    void searchFollowsWrittenTexts()
    {
        const QDateTime n = now();
        Recording a = makeRecording("a", n.addSecs(-60), QStringLiteral("定例"));
        Recording b = makeRecording("b", n.addSecs(-120), QStringLiteral("面談"));
        store(a, QString(), QStringLiteral("[00:01] 自分：古い話です"));
        store(b);
        Library library;
        library.reload();
        RecordingSearch search;
        // This connection is how the search learns that a text it holds is out of date. Without it
        // the answers below would stay those of the first read.
        connect(&library, &Library::textsChanged, &search, &RecordingSearch::forgetTexts);
        search.preload(library.items());
        // Waiting here makes sure the old texts are in memory; otherwise the write further down
        // could be picked up by the first read.
        QTRY_VERIFY_WITH_TIMEOUT(search.textsLoaded(), 20000);
        auto found = [&](const QString &query) { return answered(search, library.items(), query); };
        QCOMPARE(found(QStringLiteral("古い話")), QStringList{"a"});
        QCOMPARE(found(QStringLiteral("新しい話")), QStringList{});

        // Files changed behind the search's back are not seen: memory answers.
        writeText(b.filePath(QStringLiteral("transcript.txt")), QStringLiteral("新しい話").toUtf8());
        QCOMPARE(found(QStringLiteral("新しい話")), QStringList{});
        // Written by the app: the standing query is answered again.
        QSignalSpy again(&search, &RecordingSearch::resultsChanged);
        library.noteTextsChanged(QStringLiteral("b"));
        // Exactly one new answer is expected, and it must come without another setInput(): the
        // query still standing is "新しい話".
        QTRY_VERIFY_WITH_TIMEOUT(again.count() == 1 && !search.busy(), 20000);
        QCOMPARE(found(QStringLiteral("新しい話")), QStringList{"b"});

        writeText(a.filePath(QStringLiteral("transcript.txt")), QStringLiteral("差し替えた").toUtf8());
        // The transcript was written without notice, and saving the memo is what reports a change
        // for this recording. Both of its texts must be read again, so the old transcript is no
        // longer found either.
        library.saveMemo(a, QStringLiteral("Memo に書いた"));
        QCOMPARE(found(QStringLiteral("古い話")), QStringList{});
        QCOMPARE(found(QStringLiteral("memo に")), QStringList{"a"});
        // Fields are joined by a space even when they are empty: title, space, no folder, space,
        // no tags, space, memo. That makes three spaces between the title and the memo.
        QCOMPARE(found(QStringLiteral("定例   memo")), QStringList{"a"}); // title, no folder, no tags, memo

        // A title edit is searched at once; a longer query looks only among
        // the shorter one's answers and still finds the same.
        library.setTitle(b, QStringLiteral("採用の面談"));
        QCOMPARE(found(QStringLiteral("採")), QStringList{"b"});
        QCOMPARE(found(QStringLiteral("採用")), QStringList{"b"});
        QCOMPARE(found(QStringLiteral("採用の面談")), QStringList{"b"});
    }

    // The texts read once stay on disk for the next start: a search there
    // answers from them while the files are as they were, reads a file that
    // changed, and forgets recordings gone meanwhile. Without a place for
    // them the texts stay in memory and the answers are the same.
    void textsOnDiskServeTheNextStart()
    {
        const QDateTime n = now();
        const Recording a = makeRecording("a", n.addSecs(-60), QStringLiteral("定例"));
        const Recording b = makeRecording("b", n.addSecs(-120), QStringLiteral("面談"));
        store(a, QString(), QStringLiteral("[00:01] 自分：古い話です"));
        store(b, QStringLiteral("契約メモ"), QStringLiteral("[00:01] 相手：来月です"));
        Library library;
        library.reload();
        auto found = [&](RecordingSearch &search, const QString &query) {
            return answered(search, library.items(), query);
        };
        // Stands for a start of the app: a new search on the same index file, with nothing in
        // memory. The index file is set before preload(), so the stored texts can be used from the
        // beginning.
        auto started = [&](const QString &indexFile = searchIndexFile()) {
            auto search = std::make_unique<RecordingSearch>();
            search->setIndexFile(indexFile);
            search->preload(library.items(), true);
            [&] { QTRY_VERIFY_WITH_TIMEOUT(search->textsLoaded(), 20000); }();
            return search;
        };
        // The search returned by started() is a temporary and is destroyed at the end of this
        // statement, so the next one finds only what was left on disk.
        QCOMPARE(found(*started(), QStringLiteral("古い話")), QStringList{"a"});

        // Rewritten in place, same size and times: the copy on disk answers,
        // so the file was not read again.
        const QByteArray path = QFile::encodeName(a.filePath(QStringLiteral("transcript.txt")));
        struct stat before {};
        QCOMPARE(::stat(path.constData(), &before), 0);
        {
            // The block closes the file, and so writes out its buffer, before the times are set
            // back. A write after that would move the modification time again.
            QFile f(QString::fromUtf8(path));
            QVERIFY(f.open(QIODevice::ReadWrite));
            // ReadWrite does not cut the file short, so only the bytes written are replaced. The
            // position is 17 bytes, eight for "[00:01] " and nine for the three wide characters;
            // the two characters replaced and the two written are six bytes each, so the size
            // stays the same.
            QVERIFY(f.seek(QStringLiteral("[00:01] 自分：").toUtf8().size()));
            f.write(QStringLiteral("別の").toUtf8());
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        // Sets back access and modification time to the nanosecond. The file system's own change
        // time cannot be set this way, so it must not count when the index decides whether a file
        // is the same.
        QCOMPARE(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
        {
            auto second = started();
            QCOMPARE(found(*second, QStringLiteral("古い話")), QStringList{"a"});
            QCOMPARE(found(*second, QStringLiteral("別の話")), QStringList{});
            QCOMPARE(found(*second, QStringLiteral("契約")), QStringList{"b"});
        }
        // Changed for real: read again.
        const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, path.constData(), later, 0), 0);
        {
            auto third = started();
            QCOMPARE(found(*third, QStringLiteral("古い話")), QStringList{});
            QCOMPARE(found(*third, QStringLiteral("別の話")), QStringList{"a"});
        }
        // Gone while no search ran: its texts leave the disk too.
        QVERIFY(QDir(b.folderPath()).removeRecursively());
        library.reload();
        QTRY_VERIFY_WITH_TIMEOUT(library.items().size() == 1, 20000);
        {
            auto fourth = started();
            QCOMPARE(found(*fourth, QStringLiteral("契約")), QStringList{});
            // The empty result above would also come from b no longer being among the items.
            // Looking into the index itself shows that its stored texts are gone.
            QVERIFY(!TextIndex(searchIndexFile()).stored().contains(b.folderPath()));
        }
        // Nowhere to keep them: in memory, the same answers.
        QTemporaryDir spare;
        // An ordinary file takes the place where a directory would have to be, so no index can be
        // created beneath it, whatever rights the test runs with.
        QFile blocker(spare.path() + QStringLiteral("/file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto inMemory = started(blocker.fileName() + QStringLiteral("/index.sqlite"));
        QCOMPARE(found(*inMemory, QStringLiteral("別の話")), QStringList{"a"});
        QCOMPARE(found(*inMemory, QStringLiteral("定例")), QStringList{"a"});
    }

    void editsMendTheStandingAnswer_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<bool>("onDisk");
        QTest::newRow("all recordings, texts on disk") << QString() << true;
        QTest::newRow("one folder, texts on disk") << QStringLiteral("営業") << true;
        QTest::newRow("all recordings, texts in memory") << QString() << false;
        QTest::newRow("one folder, texts in memory") << QStringLiteral("営業") << false;
    }

    // With a search standing, a change of one recording is looked at alone:
    // the answer stays the plain filter's, and the shorter queries typed
    // before still answer a Backspace without a search.
    void editsMendTheStandingAnswer()
    {
        QFETCH(QString, group);
        QFETCH(bool, onDisk);
        const QDateTime n = now();
        QList<Recording> made;
        for (int i = 0; i < 30; ++i) {
            // Two of three recordings are in the folder. The steps of 3, 4, 5 and 7 mix the cases:
            // r05 matches through its memo alone, r08 through its title alone, and r00 through
            // title, memo and transcript while being in no folder.
            const bool filed = i % 3 != 0;
            Recording r = makeRecording(QStringLiteral("r%1").arg(i, 2, 10, QChar(u'0')), n.addSecs(-i * 3600),
                                        i % 4 == 0 ? QStringLiteral("契約の確認 %1").arg(i) : QStringLiteral("定例 %1").arg(i),
                                        filed ? std::optional<QString>(QStringLiteral("営業")) : std::nullopt);
            store(r, i % 5 == 0 ? QStringLiteral("契約書を送る") : QString(),
                  i % 7 == 0 ? QStringLiteral("[00:01] 相手：契約は来月です") : QStringLiteral("[00:01] 自分：雑談"));
            made << r;
        }
        Library library;
        library.reload();
        RecordingSearch search;
        if (!onDisk)
            search.setIndexFile(QString());
        // The three signals have the same signature, so one loop connects them all. The handler
        // passes the list as it stands after the edit, together with the id of the one recording
        // that changed.
        for (auto signal : {&Library::itemAdded, &Library::itemChanged, &Library::itemRemoved})
            connect(&library, signal, &search, [&](const QString &id) { search.itemEdited(library.items(), id); });
        connect(&library, &Library::textsChanged, &search, &RecordingSearch::forgetTexts);
        search.preload(library.items());
        QTRY_VERIFY_WITH_TIMEOUT(search.textsLoaded(), 20000);
        auto ids = [](const QList<Recording> &list) {
            QStringList out;
            for (const Recording &r : list)
                out << r.id;
            return out;
        };
        // Compares with the query the search itself holds, so the same check serves after typing,
        // after each edit and after the Backspace.
        auto answersAsThePlainFilter = [&] {
            QTRY_VERIFY_WITH_TIMEOUT(!search.busy(), 20000);
            QCOMPARE(ids(search.results()), ids(filterRecordings(library.items(), group, search.query())));
        };
        // The shorter query is asked first so that its answer is kept alongside the longer one.
        // The last step of the test goes back to it.
        for (const QString &q : {QStringLiteral("契"), QStringLiteral("契約")}) {
            search.setInput(library.items(), group, q);
            answersAsThePlainFilter();
        }
        const Recording &r05 = made.at(5);
        const Recording &r08 = made.at(8);
        // Looks the recording up at the time of the edit. The copies in `made` date from before
        // the edits, and working from one could undo an earlier change to the same recording.
        auto record = [&](const QString &id) {
            for (const Recording &r : library.items())
                if (r.id == id)
                    return r;
            return Recording();
        };
        // The edits are kept as functions because each builds on the state the ones before it have
        // left. Looking the records up while the list is being built would freeze them all at the
        // start.
        struct Edit {
            const char *what;
            std::function<void()> apply;
            // How many recordings a worker may look into when the texts are
            // in memory (their texts are not); on disk it looks into the one.
            int mostLooked;
        };
        // Dated five hours and one minute back, between r05 and r06, so it has to be placed in the
        // middle of the answer.
        Recording added = makeRecording(QStringLiteral("new"), n.addSecs(-5 * 3600 - 60), QStringLiteral("取り込み"),
                                        QStringLiteral("営業"));
        const QList<Edit> edits = {
            {"a title that now matches", [&] { library.setTitle(record("r01"), QStringLiteral("契約更新")); }, 0},
            {"a title that no longer matches", [&] { library.setTitle(record("r04"), QStringLiteral("雑談")); }, 0},
            {"filed out of the folder", [&] { library.setGroup(record("r08"), QString()); }, 0},
            {"filed into the folder", [&] { library.setGroup(record("r03"), QStringLiteral("営業")); }, 0},
            {"a tag that matches", [&] { library.setTags(record("r02"), QStringList{QStringLiteral("契約")}); }, 0},
            {"a recording added",
             [&] {
                 store(added, QString(), QStringLiteral("[00:02] 相手：契約の件です"));
                 library.refresh(added.id);
             },
             1},
            {"a recording trashed", [&] { library.trash(record("r00")); }, 0},
            {"a memo written", [&] { library.saveMemo(r05, QStringLiteral("なし")); }, 1},
            {"a memo that matches", [&] { library.saveMemo(r08, QStringLiteral("契約書")); }, 1},
            {"a recording moved to another date",
             [&] {
                 // r12 matches by its title. Dated 90 seconds back, with r00 already trashed, it
                 // must go to the front of the answer over all recordings; it is in no folder, so
                 // the folder rows must stay as they are.
                 Recording moved = record("r12");
                 moved.setDateTime(n.addSecs(-90));
                 writeText(moved.filePath(QStringLiteral("info.json")), moved.encode());
                 library.refresh(moved.id);
             },
             0},
        };
        const int searches = search.started();
        for (const Edit &edit : edits) {
            // Read before the edit, since the work may already be counted when apply() returns.
            const qint64 looked = search.looked();
            edit.apply();
            library.finishWrites();
            answersAsThePlainFilter();
            QVERIFY2(search.looked() - looked <= (onDisk ? 1 : edit.mostLooked), edit.what);
        }
        // In memory, one search per recording whose texts were read again.
        QVERIFY(search.started() - searches <= (onDisk ? edits.size() : 3));
        // A Backspace: the shorter query's answer was mended too.
        const qint64 looked = search.looked();
        search.setInput(library.items(), group, QStringLiteral("契"));
        answersAsThePlainFilter();
        // Nothing was looked into for the shorter query, yet its answer matches the plain filter
        // after ten edits, so it must have been kept up to date alongside the longer one.
        QCOMPARE(search.looked(), looked);
    }

    void stuckFilter_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QString>("effective");
        QTest::newRow("all stays all") << "" << QStringList{"A"} << "";
        QTest::newRow("folder present") << "A" << QStringList{"A", "B"} << "A";
        // As long as any folder is left the choice stands, even if its own folder is gone. With no
        // folder left, in the next row, it falls back to showing all, as recordings would
        // otherwise stay hidden behind a filter with nothing to choose from.
        QTest::newRow("folder gone, picker stays") << "A" << QStringList{"B"} << "A";
        QTest::newRow("no folders left") << "A" << QStringList{} << "";
    }

    void stuckFilter()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, groups);
        QFETCH(QString, effective);
        QCOMPARE(effectiveGroupFilter(filter, groups), effective);
    }

    void rowTexts()
    {
        const QDateTime n = now();
        Recording r = makeRecording("x", QDateTime(QDate(2026, 3, 19), QTime(9, 5)), QString());
        QCOMPARE(rowTitle(r), QStringLiteral("無題の録音"));
        // The hour has no leading zero, while the minutes keep theirs.
        QCOMPARE(rowCaption(r, n), QStringLiteral("9:05 · 12分"));
        r.group = QStringLiteral("営業");
        // Time, length and folder make three parts. The count holds because this folder name does
        // not contain the separator.
        QCOMPARE(rowCaption(r, n).split(QStringLiteral(" · ")).size(), 3);
        r.setDateTime(QDateTime(QDate(2026, 3, 18), QTime(21, 30)));
        // Yesterday evening shows the time only. The date 17 days back, in the check after it,
        // comes with day and weekday.
        QCOMPARE(rowDateText(r.dateTime(), n), QStringLiteral("21:30"));
        r.setDateTime(QDateTime(QDate(2026, 3, 2), QTime(14, 7)));
        QCOMPARE(rowDateText(r.dateTime(), n), QStringLiteral("3月2日(月) 14:07"));
    }

    // A title or a folder name of any length is shown cut; the record keeps it.
    void hugeTextsAreShownCut()
    {
        const QDateTime n = now();
        const QString huge(1000000, u'長');
        Recording r = makeRecording("x", n.addSecs(-60), huge);
        r.group = huge;
        QCOMPARE(rowTitle(r), shownText(huge));
        // The folder name is cut as well, and the 40 characters leave room for the time, the
        // length and the separators.
        QVERIFY(rowCaption(r, n).size() < kShownTextLimit + 40);
        SidebarModel model;
        model.setRecordings({r}, n);
        const QModelIndex row = model.index(1);
        QVERIFY(row.data().toString().size() <= kShownTextLimit + 1);
        // Allows for two cut texts, title and folder, plus 50 characters for the rest. A tooltip
        // built from the uncut texts would run to two million.
        QVERIFY(row.data(Qt::ToolTipRole).toString().size() < 2 * kShownTextLimit + 50);
        // Cutting is a matter of display: the record must still hold all 1,000,000 characters, or
        // saving it later would lose part of the title.
        QCOMPARE(r.title.size(), huge.size());
    }

    void meetingTitle()
    {
        // Qualified for the same reason as in sectionLabel(): the slot's own name would hide the
        // function under test.
        const QString title = vintrel::meetingTitle(QDateTime(QDate(2026, 12, 17), QTime(14, 5)));
        QCOMPARE(title, QStringLiteral("会議 12月17日 14:05"));
    }
};

// Runs with a QCoreApplication and needs no display; its event loop is enough for signals and
// timed waits. The generated moc file is included after it because the class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestRecordingList)
#include "tst_recordinglist.moc"
