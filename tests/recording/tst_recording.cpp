#include "Vintrel/recording/library.h"
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/paths.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QTimeZone>
#include <cmath>

using namespace vintrel;

namespace {
Recording fullRecord()
{
    Recording r;
    r.id = QStringLiteral("2025-06-03_140509");
    r.title = QStringLiteral("定例会議 a/b");
    r.date = 770738709.5;
    r.duration = 1234.25;
    r.audioName = QStringLiteral("audio.m4a");
    r.tracks = QStringList{QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
    r.attendees = QStringList{QStringLiteral("山田 太郎 <taro@example.com>")};
    r.calendarTitle = QStringLiteral("週次");
    r.tags = QStringList{QStringLiteral("営業"), QStringLiteral("議事")};
    r.group = QStringLiteral("顧客");
    return r;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}
} // namespace

class TestRecording : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<int>("keysAfter"); // keys of the re-encoded record

        const QByteArray required = R"("id":"x","title":"t","date":10,"duration":2.5,"audioName":"audio.m4a")";
        QTest::newRow("all ten keys")
            << QByteArray(R"({"id":"x","title":"t","date":10,"duration":2.5,"audioName":"audio.m4a","tracks":["mic.caf"],)"
                          R"("attendees":["a"],"calendarTitle":"c","tags":["t1"],"group":"g"})")
            << true << 10;
        QTest::newRow("five required keys") << "{" + required + "}" << true << 5;
        QTest::newRow("null optionals are absent")
            << "{" + required + R"(,"tracks":null,"attendees":null,"calendarTitle":null,"tags":null,"group":null})" << true << 5;
        QTest::newRow("unknown key dropped") << "{" + required + R"(,"colour":"red"})" << true << 5;
        QTest::newRow("escaped slash") << QByteArray(R"({"id":"x","title":"a\/b","date":1,"duration":0,"audioName":"audio.m4a"})") << true << 5;
        QTest::newRow("empty lists stay") << "{" + required + R"(,"tags":[],"group":""})" << true << 7;
        QTest::newRow("missing duration") << QByteArray(R"({"id":"x","title":"t","date":10,"audioName":"a"})") << false << 0;
        QTest::newRow("missing id") << QByteArray(R"({"title":"t","date":10,"duration":1,"audioName":"a"})") << false << 0;
        QTest::newRow("date as text") << QByteArray(R"({"id":"x","title":"t","date":"10","duration":1,"audioName":"a"})") << false << 0;
        QTest::newRow("duration null") << QByteArray(R"({"id":"x","title":"t","date":10,"duration":null,"audioName":"a"})") << false << 0;
        QTest::newRow("title as number") << QByteArray(R"({"id":"x","title":5,"date":10,"duration":1,"audioName":"a"})") << false << 0;
        QTest::newRow("tracks as string") << "{" + required + R"(,"tracks":"mic.caf"})" << false << 0;
        QTest::newRow("tags holding a number") << "{" + required + R"(,"tags":["a",1]})" << false << 0;
        QTest::newRow("group as list") << "{" + required + R"(,"group":["g"]})" << false << 0;
        QTest::newRow("calendarTitle as bool") << "{" + required + R"(,"calendarTitle":true})" << false << 0;
        QTest::newRow("array, not object") << QByteArray("[1,2]") << false << 0;
        QTest::newRow("torn file") << "{" + required.left(30) << false << 0;
    }
    void decode()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, loads);
        QFETCH(int, keysAfter);
        const std::optional<Recording> r = Recording::decode(json);
        QCOMPARE(r.has_value(), loads);
        if (!loads)
            return;
        const QJsonObject again = QJsonDocument::fromJson(r->encode()).object();
        QCOMPARE(again.size(), keysAfter);
        QVERIFY(!again.contains(QStringLiteral("colour")));
        for (auto it = again.begin(); it != again.end(); ++it)
            QVERIFY2(!it.value().isNull(), qPrintable(it.key()));
        QCOMPARE(Recording::decode(r->encode()), r);
    }

    void roundTripAndDates_data()
    {
        QTest::addColumn<double>("date");
        QTest::addColumn<QDateTime>("utc");
        QTest::newRow("zero") << 0.0 << QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
        QTest::newRow("negative") << -86400.0 << QDateTime(QDate(2000, 12, 31), QTime(0, 0), QTimeZone::utc());
        QTest::newRow("2025") << 770652309.0 << QDateTime(QDate(2025, 6, 3), QTime(14, 5, 9), QTimeZone::utc());
    }
    void roundTripAndDates()
    {
        QFETCH(double, date);
        QFETCH(QDateTime, utc);
        Recording r = fullRecord();
        r.date = date;
        const std::optional<Recording> back = Recording::decode(r.encode());
        QVERIFY(back);
        QCOMPARE(*back, r);
        QCOMPARE(back->dateTime().toUTC(), utc);
    }

    // A length that could not be measured must not make the record unreadable.
    void nonFiniteNumbersStillLoad_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("stored");
        QTest::newRow("nan") << std::nan("") << 0.0;
        QTest::newRow("infinity") << HUGE_VAL << 0.0;
        QTest::newRow("-infinity") << -HUGE_VAL << 0.0;
        QTest::newRow("1e300") << 1e300 << 1e300;
    }
    void nonFiniteNumbersStillLoad()
    {
        QFETCH(double, value);
        QFETCH(double, stored);
        Recording r = fullRecord();
        r.duration = value;
        r.date = value;
        const std::optional<Recording> back = Recording::decode(r.encode());
        QVERIFY(back);
        QCOMPARE(back->duration, stored);
        QCOMPARE(back->date, stored);
        QVERIFY(back->dateTime().isValid());
    }

    void encodedFormIsCompactUtf8()
    {
        const QByteArray bytes = fullRecord().encode();
        QVERIFY(!bytes.contains('\n'));
        QVERIFY(!bytes.contains(": "));
        QVERIFY(bytes.contains(QStringLiteral("定例会議").toUtf8()));
        QVERIFY(!bytes.contains("\\u"));
    }

    // Another program (the MCP server, a script) must read the same keys and types.
    void pythonReadsTheStoredForm()
    {
        const QString path = QDir::tempPath() + QStringLiteral("/info-python.json");
        writeFile(path, fullRecord().encode());
        QProcess python;
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import json,sys\n"
                                     "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                                     "print(json.dumps({k:type(v).__name__ for k,v in d.items()},sort_keys=True))\n"
                                     "print(json.dumps([d['title'],d['date'],d['duration'],d['tracks'],d['attendees'],"
                                     "d['calendarTitle'],d['tags'],d['group']],ensure_ascii=True))"),
                      path});
        QVERIFY(python.waitForFinished(20000));
        QCOMPARE(python.exitCode(), 0);
        const QList<QByteArray> lines = python.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QByteArray(R"({"attendees": "list", "audioName": "str", "calendarTitle": "str", "date": "float", )"
                                      R"("duration": "float", "group": "str", "id": "str", "tags": "list", "title": "str", )"
                                      R"("tracks": "list"})"));
        const QJsonArray values = QJsonDocument::fromJson(lines[1]).array();
        QCOMPARE(values.at(0).toString(), QStringLiteral("定例会議 a/b"));
        QCOMPARE(values.at(1).toDouble(), 770738709.5);
        QCOMPARE(values.at(2).toDouble(), 1234.25);
        QCOMPARE(values.at(3).toArray().size(), 2);
        QCOMPARE(values.at(4).toArray().at(0).toString(), QStringLiteral("山田 太郎 <taro@example.com>"));
        QCOMPARE(values.at(7).toString(), QStringLiteral("顧客"));
    }

    void partnerName_data()
    {
        QTest::addColumn<std::optional<QStringList>>("attendees");
        QTest::addColumn<QString>("partner");
        QTest::newRow("name and address") << std::optional<QStringList>(QStringList{"山田 太郎 <taro@example.com>"}) << "山田 太郎";
        QTest::newRow("bare address") << std::optional<QStringList>(QStringList{"taro@example.com"}) << "taro@example.com";
        QTest::newRow("first < only") << std::optional<QStringList>(QStringList{"A <a> <b>"}) << "A";
        QTest::newRow("starts with blank <") << std::optional<QStringList>(QStringList{" <x@example.com>"}) << "";
        QTest::newRow("two") << std::optional<QStringList>(QStringList{"A <a@x>", "B <b@x>"}) << "相手";
        QTest::newRow("empty list") << std::optional<QStringList>(QStringList{}) << "相手";
        QTest::newRow("absent") << std::optional<QStringList>() << "相手";
    }
    void partnerName()
    {
        QFETCH(std::optional<QStringList>, attendees);
        QFETCH(QString, partner);
        Recording r = fullRecord();
        r.attendees = attendees;
        QCOMPARE(r.partnerName(), partner);
    }

    void ids()
    {
        // 3 June 2025 14:05:09 in the machine's zone names the folder, with ASCII digits.
        const QDateTime when(QDate(2025, 6, 3), QTime(14, 5, 9), QTimeZone::systemTimeZone());
        const QString base = QStringLiteral("2025-06-03_140509");
        QCOMPARE(Library::newRecordingId(when), base);
        QVERIFY(QDir(Library::root()).mkdir(base));
        QCOMPARE(Library::newRecordingId(when), base + QStringLiteral("_2"));
        // A stray file blocks its name as well as a folder does.
        writeFile(Library::root() + u'/' + base + QStringLiteral("_2"), "x");
        QCOMPARE(Library::newRecordingId(when), base + QStringLiteral("_3"));
        // Midnight and the 24-hour clock.
        QCOMPARE(Library::newRecordingId(QDateTime(QDate(1999, 12, 31), QTime(23, 0, 1), QTimeZone::systemTimeZone())),
                 QStringLiteral("1999-12-31_230001"));
        QCOMPARE(Library::root(), recordingsRoot());
    }

    void fileReaders()
    {
        Recording r = fullRecord();
        r.id = QStringLiteral("readers");
        QDir().mkpath(r.folderPath());
        QCOMPARE(r.memoText(), std::nullopt);
        writeFile(r.filePath(QStringLiteral("memo.txt")), QStringLiteral("要点\n").toUtf8());
        QCOMPARE(r.memoText(), std::optional<QString>(QStringLiteral("要点\n")));
        writeFile(r.filePath(QStringLiteral("transcript.txt")), QByteArray("ok \xff\xfe broken"));
        QCOMPARE(r.transcriptText(), std::nullopt);

        // An id that is no folder name never reaches a path.
        for (const QString &bad : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../readers")}) {
            r.id = bad;
            QVERIFY(r.folderPath().isEmpty());
            QCOMPARE(r.memoText(), std::nullopt);
        }
    }
};

QTEST_GUILESS_MAIN(TestRecording)
#include "tst_recording.moc"
