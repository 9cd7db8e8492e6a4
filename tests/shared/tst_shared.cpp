/*
 * Checks the shared helpers for text, dates, file access and settings against fixed expected
 * values. Qt Test runs initTestCase first and then the slots in the order they are declared; a
 * slot ending in _data fills a table, and its partner runs once per row. The file tests share one
 * tree of links, a FIFO and an oversized file, which hostileFolder builds on first use and keeps
 * for the rest of the run. That makes order matter: writesNeverGoThroughLinks turns linked.txt
 * into a regular file, so hostileReads, which expects a link there, has to stay above it.
 */
#include "Vintrel/detail/Components/formatting.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/text.h"
#include "support/testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <QScopeGuard>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>

using namespace vintrel;

class TestShared : public QObject {
    Q_OBJECT
private slots:
    // The settings test counts on nothing being stored yet, and hostileFolder writes below
    // recordingsRoot(), so the home has to be switched before either runs.
    void initTestCase() { test::useFreshHome(); }

    void graphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("cut");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("ascii") << "abcdef" << 6 << 3 << "abc";
        QTest::newRow("kana") << "かきくけこ" << 5 << 2 << "かき";
        // Zero-width joiners bind the three people into one cluster, so the text counts 3 (a,
        // family, b) and a prefix of 2 keeps the family whole.
        QTest::newRow("emoji zwj family") << QString::fromUtf8("a👨‍👩‍👧b") << 3 << 2 << QString::fromUtf8("a👨‍👩‍👧");
        QTest::newRow("combining mark") << QString::fromUtf8("e\u0301x") << 2 << 1 << QString::fromUtf8("e\u0301");
        // The voicing mark U+3099 is a code point of its own but belongs to the か before it, so
        // the count is 2 and a cut at 1 still takes both.
        QTest::newRow("dakuten") << QString::fromUtf8("か\u3099さ") << 2 << 1 << QString::fromUtf8("か\u3099");
        // A cut beyond the end returns the whole text and pads nothing.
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

    // What views draw of a text from info.json.
    void shownTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // Eight units of filler leave room for two more under the limit of 10 that shownTexts
        // passes, so each longer row decides at its ending.
        const QString fill(8, u'あ');
        QTest::newRow("short") << "定例" << "定例";
        QTest::newRow("exactly the limit") << fill + "いう" << fill + "いう";
        // Eleven units: ten are kept and the ellipsis is added on top of the limit, giving eleven
        // again.
        QTest::newRow("longer") << fill + "いうえ" << fill + "いう…";
        // A pair or a cluster across the limit is dropped whole.
        QTest::newRow("surrogate pair") << fill + "い😀" << fill + "い…";
        // か is the tenth unit and its mark the eleventh. Cutting at 10 would part them, so both go
        // and nine units stay before the ellipsis.
        QTest::newRow("combining mark") << fill + "いか\u3099" << fill + "い…";
        // The flag is two regional indicators of two units each, units 9 to 12. A cut at 10 splits
        // no surrogate pair but would leave half a flag, so the result falls back to the eight
        // filler units.
        QTest::newRow("flag") << fill + "🇯🇵x" << fill + "…";
    }
    void shownTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(shownText(text, 10), shown);
    }

    // A megabyte-long title costs what the limit costs.
    void shownTextOfAHugeText()
    {
        const QString huge(1000000, u'長');
        const QString shown = shownText(huge);
        // Each 長 is one unit and one cluster, so the cut lands exactly on the limit and the extra
        // unit is the ellipsis.
        QCOMPARE(shown.size(), kShownTextLimit + 1);
        QVERIFY(shown.endsWith(QStringLiteral("…")));
        QCOMPARE(shownText(QStringLiteral("会議")), QStringLiteral("会議"));
    }

    void trims_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("blanks");
        QTest::addColumn<QString>("all");
        QTest::newRow("spaces and tabs") << " \t営業 \t" << "営業" << "営業";
        QTest::newRow("ideographic space") << QString::fromUtf8("\u3000営業\u3000") << "営業" << "営業";
        // The newline is the outermost character on both sides and is not a blank, so trimBlanks
        // stops there and leaves the inner spaces too.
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
        // NaN compares false with everything, so a plain range check would let it through; it has
        // to end up as zero like a negative time.
        QTest::newRow("nan") << std::nan("") << "0:00";
        QTest::newRow("5") << 5.0 << "0:05";
        // Fractions are dropped, not rounded: 59.99 stays 0:59, so the display does not run ahead
        // of the position.
        QTest::newRow("59.99") << 59.99 << "0:59";
        QTest::newRow("3599.9") << 3599.9 << "59:59";
        QTest::newRow("3600") << 3600.0 << "1:00:00";
        QTest::newRow("36000") << 36000.0 << "10:00:00";
        // Times are capped at 1e12 seconds before becoming whole numbers: 277777777 hours are
        // 999999997200 seconds, and 46:40 adds the remaining 2800.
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
        // Below a minute the seconds are cut off, so 59.9 does not become 60秒.
        QTest::newRow("59.9") << 59.9 << "59秒";
        QTest::newRow("60") << 60.0 << "1分";
        QTest::newRow("89") << 89.0 << "1分";
        // From a minute up, the value is rounded to whole minutes: 89 / 60 is 1.48 and gives 1, 90
        // / 60 is 1.5 and gives 2.
        QTest::newRow("90") << 90.0 << "2分";
        QTest::newRow("720") << 720.0 << "12分";
        QTest::newRow("3569") << 3569.0 << "59分";
        // Rounding comes before the split into hours: 3570 / 60 is 59.5, which becomes 60 minutes
        // and so 1時間0分, not 60分.
        QTest::newRow("3570") << 3570.0 << "1時間0分";
        QTest::newRow("3900") << 3900.0 << "1時間5分";
        QTest::newRow("5400") << 5400.0 << "1時間30分";
        QTest::newRow("nan") << std::nan("") << "0秒";
        // The same cap of 1e12 seconds as in timecode, with the last 46:40 rounded up to 47
        // minutes.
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
        // Reference seconds count from the start of 2001 in UTC, not from 1970; toUTC keeps the
        // check apart from the local zone.
        QCOMPARE(dateFromReferenceSeconds(0).toUTC(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(dateFromReferenceSeconds(-86400).toUTC().date(), QDate(2000, 12, 31));
        // Values no calendar can hold, and NaN, must still give a valid date, so callers can
        // format the result without checking it.
        QVERIFY(dateFromReferenceSeconds(1e300).isValid());
        QVERIFY(dateFromReferenceSeconds(std::nan("")).isValid());
        const QDateTime t(QDate(2025, 6, 3), QTime(14, 5, 9, 250), Qt::UTC);
        // The 250 ms are there to show that the round trip through seconds keeps fractions.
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
        // The second write replaced the first, and no temporary file is left beside it.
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
        // The byte 0xFF occurs nowhere in UTF-8, so the read must yield nothing instead of text
        // with replacement characters.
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
        // Two dots are refused just when they are the whole name; inside a longer name they lead
        // nowhere.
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
        // The spy is attached after the default checks and counted before remove, so the count of
        // 1 belongs to this single setValue.
        QSignalSpy spy(&Settings::instance(), &Settings::changed);
        Settings::setValue("tpl", QStringLiteral("議事録"));
        QCOMPARE(Settings::stringValue("tpl"), QStringLiteral("議事録"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("tpl"));
        // Removing the key brings the default back and leaves the store as this test found it.
        Settings::remove("tpl");
        QCOMPARE(Settings::stringValue("tpl"), QStringLiteral("録音メモ"));
    }

    // A recording folder where anything may have been put: only regular files
    // really inside the root are read, nothing waits on a FIFO, nothing reads
    // past its cap.
    void hostileReads_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("link to a file outside") << "linked.txt";
        // Names are taken relative to the rec folder. Here the last part is a regular file and the
        // link is a folder above it, so checking the file alone would not be enough.
        QTest::newRow("file in a linked folder") << "../linkedfolder/info.json";
        QTest::newRow("fifo") << "fifo.txt";
        QTest::newRow("link to /dev/zero") << "zero.txt";
        QTest::newRow("device itself") << "/dev/zero";
        QTest::newRow("folder") << "sub";
        QTest::newRow("larger than the cap") << "huge.txt";
        // This path leads to a regular file inside the root that is readable under its direct
        // name; it is refused for its .. parts.
        QTest::newRow("dot dot") << "../rec/../rec/plain.txt";
    }
    void hostileReads()
    {
        QFETCH(QString, name);
        const QString folder = hostileFolder();
        const QString path = name.startsWith(u'/') ? name : folder + u'/' + name;
        QVERIFY(!readUtf8File(path, 1 << 20));
        QVERIFY(!readFileBytes(path, 1 << 20));
        // huge.txt is a regular file and fails on its size alone, so isPlainFile accepts it and
        // readUtf8Head can return its start; these two checks hold for the other rows.
        if (name != u"huge.txt") {
            QVERIFY(!isPlainFile(path));
            QVERIFY(!readUtf8Head(path, 1 << 20));
        }
        // Proves that the refusals above come from the path and not from readers that refuse
        // everything.
        QCOMPARE(*readUtf8File(folder + QStringLiteral("/plain.txt")), QStringLiteral("中の文字\n"));
        QVERIFY(isPlainFile(folder + QStringLiteral("/plain.txt")));

        // The same through the root's descriptor, as a whole library is read.
        const QString root = recordingsRoot();
        const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(rootFd >= 0);
        // A failing QVERIFY or QCOMPARE returns from the slot at once, so the descriptor is closed
        // by a guard.
        const auto closeRoot = qScopeGuard([rootFd] { ::close(rootFd); });
        // Paths below the descriptor are relative: cutting the root and its slash leaves "rec", so
        // linked.txt becomes rec/linked.txt. An absolute name is passed unchanged and must be
        // refused as well.
        const QString below = name.startsWith(u'/') ? name : folder.mid(root.size() + 1) + u'/' + name;
        QVERIFY(!readFileBytesBelow(rootFd, QFile::encodeName(below), 1 << 20));
        const QByteArray plain = QFile::encodeName(folder.mid(root.size() + 1)) + "/plain.txt";
        const QByteArray text = QStringLiteral("中の文字\n").toUtf8();
        QCOMPARE(*readFileBytesBelow(rootFd, plain, 1 << 20), text);
        // A file of exactly the cap is read whole; a byte over it is not read.
        QCOMPARE(*readFileBytesBelow(rootFd, plain, text.size()), text);
        // Four characters of 3 bytes and a newline make 13 bytes: a cap of 13 reads them, a cap of
        // 12 gives nothing, not a shortened text.
        QVERIFY(!readFileBytesBelow(rootFd, plain, text.size() - 1));
    }

    void linkedFoldersAreNotFolders()
    {
        const QString folder = hostileFolder();
        const QString root = recordingsRoot();
        QVERIFY(isPlainFolder(folder));
        QVERIFY(isPlainFolder(root));
        QVERIFY(!isPlainFolder(root + QStringLiteral("/linkedfolder")));
        // A linked folder lists as empty although its target holds info.json.
        QVERIFY(plainFolderEntries(root + QStringLiteral("/linkedfolder")).isEmpty());
        QVERIFY(plainFolderEntries(folder).contains(QStringLiteral("plain.txt")));
    }

    void hugeFileReadsOnlyItsHead()
    {
        const QString folder = hostileFolder();
        const std::optional<TextHead> head = readUtf8Head(folder + QStringLiteral("/huge.txt"), 1 << 20);
        QVERIFY(head);
        // The file is about 2 MiB and the cap 1 MiB, so the head has to say that text is missing.
        QVERIFY(head->cut);
        QVERIFY(head->text.size() <= (1 << 20));
        // Cut after a whole line.
        QVERIFY(head->text.endsWith(u'\n'));
        const std::optional<TextHead> small = readUtf8Head(folder + QStringLiteral("/plain.txt"));
        QVERIFY(small && !small->cut);
        QCOMPARE(small->text, QStringLiteral("中の文字\n"));
    }

    void headCutsOnWholeCharacters()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("jp.txt");
        QVERIFY(writeFileAtomically(path, QStringLiteral("あいうえお").toUtf8()).ok());
        // 3 bytes a character: 7 bytes hold two whole ones.
        const std::optional<TextHead> head = readUtf8Head(path, 7);
        QVERIFY(head);
        QVERIFY(head->cut);
        // The text has no newline to cut after, so the cut falls back to a character boundary: 6
        // of the 7 bytes are used and the seventh, the start of う, is dropped.
        QCOMPARE(head->text, QStringLiteral("あい"));
    }

    void writesNeverGoThroughLinks()
    {
        const QString folder = hostileFolder();
        const QString root = recordingsRoot();
        // A linked file is replaced by a file of its own; the target keeps its text.
        QVERIFY(writeFileAtomically(folder + QStringLiteral("/linked.txt"), "new").ok());
        QCOMPARE(readOutside(QStringLiteral("secret.txt")), QByteArray("OUTSIDE-SECRET"));
        QFileInfo replaced(folder + QStringLiteral("/linked.txt"));
        QVERIFY(!replaced.isSymLink());
        QCOMPARE(*readUtf8File(replaced.filePath()), QStringLiteral("new"));
        // Nothing is written into a linked recording folder.
        const Result<void> r = writeFileAtomically(root + QStringLiteral("/linkedfolder/info.json"), "{}");
        QVERIFY(!r.ok());
        QVERIFY(!r.error().message.isEmpty());
        QCOMPARE(readOutside(QStringLiteral("rec/info.json")), QByteArray("OUTSIDE-INFO"));
        // Nothing has created memo.txt yet, so finding it after the next write could only mean
        // that the write went through the link.
        QVERIFY(!QFile::exists(m_outside.filePath("rec/memo.txt")));
        QVERIFY(!writeFileAtomically(root + QStringLiteral("/linkedfolder/memo.txt"), "x").ok());
        QVERIFY(!QFile::exists(m_outside.filePath("rec/memo.txt")));
        // Removing goes no further than the link.
        QVERIFY(!removePlainFile(root + QStringLiteral("/linkedfolder/info.json")));
        QCOMPARE(readOutside(QStringLiteral("rec/info.json")), QByteArray("OUTSIDE-INFO"));
        // Outside the library a link at the path is replaced too.
        QTemporaryDir other;
        const QString target = other.filePath("target.txt");
        QVERIFY(writeFileAtomically(target, "kept").ok());
        QVERIFY(QFile::link(target, other.filePath("link.txt")));
        // The reader refuses a link as the last part of the path here too, even though its target
        // is an ordinary readable file.
        QVERIFY(!readUtf8File(other.filePath("link.txt")));
        QVERIFY(writeFileAtomically(other.filePath("link.txt"), "own").ok());
        QCOMPARE(*readUtf8File(target), QStringLiteral("kept"));
    }

    void atomicWriteKeepsPermissions()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.txt");
        QVERIFY(writeFileAtomically(path, "one").ok());
        // Narrower than usual defaults, so a replacement file created with default permissions
        // would show up as a different mode.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(writeFileAtomically(path, "two").ok());
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        // Hidden entries are listed too, so a leftover temporary file with a leading dot would be
        // noticed.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
    }

private:
    QTemporaryDir m_outside;
    QString m_folder;

    // Gives empty bytes when the file can't be opened. The callers compare with non-empty text, so
    // a deleted file fails them as well.
    QByteArray readOutside(const QString &name)
    {
        QFile f(m_outside.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // root/rec: plain.txt, linked.txt → outside, fifo.txt, zero.txt → /dev/zero,
    // sub/, huge.txt (2 MB of lines); root/linkedfolder → outside/rec.
    QString hostileFolder()
    {
        if (!m_folder.isEmpty())
            return m_folder;
        const QString root = recordingsRoot();
        const QString folder = root + QStringLiteral("/rec");
        QDir().mkpath(folder + QStringLiteral("/sub"));
        QDir().mkpath(m_outside.filePath("rec"));
        QFile secret(m_outside.filePath("secret.txt"));
        secret.open(QIODevice::WriteOnly);
        secret.write("OUTSIDE-SECRET");
        secret.close();
        QFile info(m_outside.filePath("rec/info.json"));
        info.open(QIODevice::WriteOnly);
        info.write("OUTSIDE-INFO");
        info.close();
        QFile plain(folder + QStringLiteral("/plain.txt"));
        plain.open(QIODevice::WriteOnly);
        plain.write(QStringLiteral("中の文字\n").toUtf8());
        plain.close();
        QFile::link(secret.fileName(), folder + QStringLiteral("/linked.txt"));
        QFile::link(QStringLiteral("/dev/zero"), folder + QStringLiteral("/zero.txt"));
        ::mkfifo(QFile::encodeName(folder + QStringLiteral("/fifo.txt")).constData(), 0644);
        QFile::link(m_outside.filePath("rec"), root + QStringLiteral("/linkedfolder"));
        QFile huge(folder + QStringLiteral("/huge.txt"));
        huge.open(QIODevice::WriteOnly);
        const QByteArray line = QStringLiteral("[00:01] 自分：とても長い文字起こしの一行です\n").toUtf8();
        // Whole lines are added until 2 MiB is reached, so the file ends in a newline and a cut
        // after a line is possible anywhere near the cap.
        while (huge.size() < (2 << 20))
            huge.write(line);
        huge.close();
        // Set last, because a non-empty m_folder means that the tree is complete.
        m_folder = folder;
        return folder;
    }
};

// Supplies a main with a core application only, so no display is needed. The moc include has to
// follow the class, since its Q_OBJECT sits in a source file.
QTEST_GUILESS_MAIN(TestShared)
#include "tst_shared.moc"
