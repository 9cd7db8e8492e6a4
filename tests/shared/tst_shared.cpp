#include "Vintrel/detail/Components/formatting.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/text.h"
#include "support/testenv.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>

using namespace vintrel;

class TestShared : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

    void graphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("cut");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("ascii") << "abcdef" << 6 << 3 << "abc";
        QTest::newRow("kana") << "かきくけこ" << 5 << 2 << "かき";
        QTest::newRow("emoji zwj family") << QString::fromUtf8("a👨‍👩‍👧b") << 3 << 2 << QString::fromUtf8("a👨‍👩‍👧");
        QTest::newRow("combining mark") << QString::fromUtf8("e\u0301x") << 2 << 1 << QString::fromUtf8("e\u0301");
        QTest::newRow("dakuten") << QString::fromUtf8("か\u3099さ") << 2 << 1 << QString::fromUtf8("か\u3099");
        QTest::newRow("shorter than cut") << "ab" << 2 << 5 << "ab";
        QTest::newRow("empty") << "" << 0 << 3 << "";
    }
    void graphemes()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(int, cut);
        QFETCH(QString, prefix);
        QCOMPARE(graphemeCount(text), count);
        QCOMPARE(graphemePrefix(text, cut), prefix);
    }

    void trims_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("blanks");
        QTest::addColumn<QString>("all");
        QTest::newRow("spaces and tabs") << " \t営業 \t" << "営業" << "営業";
        QTest::newRow("ideographic space") << QString::fromUtf8("\u3000営業\u3000") << "営業" << "営業";
        QTest::newRow("line breaks kept") << "\n 要点 \n" << "\n 要点 \n" << "要点";
        QTest::newRow("only blanks") << "  " << "" << "";
    }
    void trims()
    {
        QFETCH(QString, text);
        QFETCH(QString, blanks);
        QFETCH(QString, all);
        QCOMPARE(trimBlanks(text), blanks);
        QCOMPARE(trimBlanksAndNewlines(text), all);
    }

    void timecodes_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << -5.0 << "0:00";
        QTest::newRow("nan") << std::nan("") << "0:00";
        QTest::newRow("5") << 5.0 << "0:05";
        QTest::newRow("59.99") << 59.99 << "0:59";
        QTest::newRow("3599.9") << 3599.9 << "59:59";
        QTest::newRow("3600") << 3600.0 << "1:00:00";
        QTest::newRow("36000") << 36000.0 << "10:00:00";
        QTest::newRow("1e300 does not overflow") << 1e300 << "277777777:46:40";
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "277777777:46:40";
    }
    void timecodes()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(timecode(seconds), text);
    }

    void durations_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0.0 << "0秒";
        QTest::newRow("45.8") << 45.8 << "45秒";
        QTest::newRow("59.9") << 59.9 << "59秒";
        QTest::newRow("60") << 60.0 << "1分";
        QTest::newRow("89") << 89.0 << "1分";
        QTest::newRow("90") << 90.0 << "2分";
        QTest::newRow("720") << 720.0 << "12分";
        QTest::newRow("3569") << 3569.0 << "59分";
        QTest::newRow("3570") << 3570.0 << "1時間0分";
        QTest::newRow("3900") << 3900.0 << "1時間5分";
        QTest::newRow("5400") << 5400.0 << "1時間30分";
        QTest::newRow("nan") << std::nan("") << "0秒";
        QTest::newRow("1e300 clamps") << 1e300 << "277777777時間47分";
    }
    void durations()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(durationText(seconds), text);
    }

    void referenceDates()
    {
        QCOMPARE(dateFromReferenceSeconds(0).toUTC(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(dateFromReferenceSeconds(-86400).toUTC().date(), QDate(2000, 12, 31));
        QVERIFY(dateFromReferenceSeconds(1e300).isValid());
        QVERIFY(dateFromReferenceSeconds(std::nan("")).isValid());
        const QDateTime t(QDate(2025, 6, 3), QTime(14, 5, 9, 250), Qt::UTC);
        QCOMPARE(dateFromReferenceSeconds(referenceSecondsFromDate(t)), t);
    }

    void japaneseDates()
    {
        // TZ is Asia/Tokyo in the test world; build the moment in local time.
        const QDateTime t(QDate(2025, 6, 3), QTime(14, 5, 9));
        QCOMPARE(japaneseDate(t, QStringLiteral("yMMMdE")), QStringLiteral("2025年6月3日(火)"));
        QCOMPARE(posixDate(t, QStringLiteral("yyyy-MM-dd_HHmmss")), QStringLiteral("2025-06-03_140509"));
    }

    void atomicWrite()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.json");
        QVERIFY(writeFileAtomically(path, "one").ok());
        QVERIFY(writeFileAtomically(path, "two").ok());
        QCOMPARE(*readUtf8File(path), QStringLiteral("two"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"a.json"});
        // A folder in the way: a failure with the system's reason, nothing torn.
        const Result<void> r = writeFileAtomically(dir.filePath("missing/b.json"), "x");
        QVERIFY(!r.ok());
        QVERIFY(!r.error().message.isEmpty());
    }

    void utf8Reads()
    {
        QTemporaryDir dir;
        QFile bad(dir.filePath("bad.txt"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("\xff\xfe abc");
        bad.close();
        QVERIFY(!readUtf8File(bad.fileName()));
        QVERIFY(!readUtf8File(dir.filePath("missing.txt")));
    }

    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("id") << "2025-06-03_140509" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dotdot") << ".." << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("dots inside") << "a..b" << true;
    }
    void safeNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(isSafeFileName(name), safe);
    }

    void settings()
    {
        QCOMPARE(Settings::stringValue("tpl"), QStringLiteral("録音メモ"));
        QCOMPARE(Settings::boolValue("autoSummarize"), true);
        QSignalSpy spy(&Settings::instance(), &Settings::changed);
        Settings::setValue("tpl", QStringLiteral("議事録"));
        QCOMPARE(Settings::stringValue("tpl"), QStringLiteral("議事録"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("tpl"));
        Settings::remove("tpl");
        QCOMPARE(Settings::stringValue("tpl"), QStringLiteral("録音メモ"));
    }
};

QTEST_GUILESS_MAIN(TestShared)
#include "tst_shared.moc"
