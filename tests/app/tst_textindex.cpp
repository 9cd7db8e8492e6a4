#include "Vintrel/app/core/textindex.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace vintrel;

class TestTextIndex : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString file(const QString &name = QStringLiteral("index.sqlite")) const { return m_dir.path() + QStringLiteral("/cache/") + name; }

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_dir.isValid());
    }

    // Whatever the needle, the index names every text that holds it (only
    // those for one or two characters), and the check of a text agrees with
    // a plain scan: across the memo and the transcript, across the pieces a
    // long text is read in, for surrogate pairs and for characters of the
    // index's own query syntax.
    void answersAsAScan()
    {
        const QStringList alphabet = {"あ", "い", "の", "契", "約", "書", "a", "b", " ", "\"", "*", "ー",
                                      QString::fromUcs4(U"\U0001F600"), QString::fromUcs4(U"\U0001F601"), "\n"};
        QRandomGenerator rng(7);
        auto phrase = [&](int most) {
            QString text;
            const int count = int(rng.bounded(most + 1));
            for (int i = 0; i < count; ++i)
                text += alphabet.at(int(rng.bounded(alphabet.size())));
            return text;
        };
        TextIndex index(file());
        QVERIFY(index.usable());
        QList<TextIndex::Entry> entries;
        for (int i = 0; i < 150; ++i)
            entries << TextIndex::Entry{QStringLiteral("/r/%1").arg(i), QByteArray("s"), phrase(6), phrase(40)};
        // Long transcripts with the needle astride each place where a read
        // piece might end (a small first piece, then growing ones).
        for (const qsizetype edge : {1024, 1536, 2048, 4096, 6144, 7680, 8192, 16384, 24576, 32256, 32768, 65536,
                                     96768, 98304}) {
            QString longText(110000, u'x');
            longText.replace(edge - 2, 4, QStringLiteral("契約書あ"));
            entries << TextIndex::Entry{QStringLiteral("/r/long%1").arg(edge), QByteArray("s"), QString(), longText};
        }
        // A memo ending where the transcript starts: no match across them.
        entries << TextIndex::Entry{QStringLiteral("/r/edge"), QByteArray("s"), QStringLiteral("末尾"),
                                    QStringLiteral("頭")};
        const std::optional<TextIndex::Written> written = index.put(entries);
        QVERIFY(written);
        QCOMPARE(written->rows.size(), entries.size());

        QStringList needles = {"契約書あ", "尾頭", "末尾", "\"", "\" OR \"", "*", "a*", "AND", "xx契"};
        for (int i = 0; i < 300; ++i) {
            const TextIndex::Entry &e = entries.at(int(rng.bounded(150)));
            const QString source = e.memo + e.transcript;
            if (source.isEmpty())
                continue;
            const qsizetype from = rng.bounded(int(source.size()));
            needles << source.mid(from, 1 + rng.bounded(qMin(5, int(source.size() - from))));
        }
        for (int i = 0; i < 40; ++i)
            needles << phrase(4);
        const std::vector<qint64> rows(written->rows.cbegin(), written->rows.cend());
        for (const QString &needle : std::as_const(needles)) {
            if (needle.isEmpty())
                continue;
            const std::optional<TextIndex::Hits> hits = index.find(needle);
            QVERIFY2(hits, qPrintable(needle));
            QCOMPARE(hits->exact, needle.size() <= 2);
            // Every row in one go, as a search checks a chunk.
            const std::vector<signed char> checked = index.holdsEach(rows, needle);
            QCOMPARE(checked.size(), rows.size());
            for (qsizetype k = 0; k < entries.size(); ++k) {
                const bool holds = entries.at(k).memo.contains(needle) || entries.at(k).transcript.contains(needle);
                const qint64 row = written->rows.at(k);
                if (holds || hits->exact)
                    QVERIFY2(hits->has(row) == holds, qPrintable(needle + QStringLiteral(" in ") + entries.at(k).key));
                QCOMPARE(checked[size_t(k)], static_cast<signed char>(holds ? 1 : 0));
            }
        }
        QCOMPARE(index.memoStart(written->rows.last(), 1), std::optional<QString>(QStringLiteral("末")));
        QCOMPARE(index.memoStart(written->rows.last(), 10), std::optional<QString>(QStringLiteral("末尾")));
    }

    // A key written again holds only its new texts; a removed key nothing; a
    // new object over the file finds what the last one wrote, and readers on
    // many threads answer while a writer writes.
    void keysAreReplacedRemovedAndKept()
    {
        const QString path = file(QStringLiteral("keys.sqlite"));
        {
            TextIndex index(path);
            QVERIFY(index.put({{"/a", "1", "古い", "話"}, {"/b", "1", "", "定例"}, {"/c", "1", "契約", ""}}));
            const std::optional<TextIndex::Written> again = index.put({{"/a", "2", "新しい", ""}});
            QVERIFY(again);
            QCOMPARE(index.find(QStringLiteral("古"))->rows.size(), 0u);
            QCOMPARE(index.find(QStringLiteral("新し"))->rows, std::vector<qint64>{again->rows.at(0)});
            QVERIFY(index.remove({QStringLiteral("/b"), QStringLiteral("/gone")}));
            QCOMPARE(index.find(QStringLiteral("定"))->rows.size(), 0u);
            QVERIFY(index.remove({QStringLiteral("/c")}));
            QCOMPARE(index.find(QStringLiteral("契"))->rows.size(), 0u);
        }
        TextIndex reopened(path);
        QVERIFY(reopened.usable());
        const QHash<QString, TextIndex::Stored> stored = reopened.stored();
        QCOMPARE(stored.keys(), QStringList{"/a"});
        QCOMPARE(stored.value("/a").stamp, QByteArray("2"));
        QCOMPARE(reopened.holdsEach({stored.value("/a").row}, QStringLiteral("新しい")), std::vector<signed char>{1});

        // Meeting texts: for the user alone.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);

        QAtomicInt wrong;
        QFuture<void> writes = QtConcurrent::run([&] {
            for (int i = 0; i < 200; ++i)
                reopened.put({{QStringLiteral("/w%1").arg(i), "1", "", QStringLiteral("会議%1").arg(i)}});
        });
        QList<QFuture<void>> reads;
        for (int t = 0; t < 4; ++t)
            reads << QtConcurrent::run([&] {
                while (!writes.isFinished()) {
                    const std::optional<TextIndex::Hits> hits = reopened.find(QStringLiteral("新し"));
                    if (!hits || hits->rows != std::vector<qint64>{stored.value("/a").row})
                        wrong.ref();
                }
            });
        writes.waitForFinished();
        for (QFuture<void> &f : reads)
            f.waitForFinished();
        QCOMPARE(wrong.loadRelaxed(), 0);
        QCOMPARE(reopened.find(QStringLiteral("会議"))->rows.size(), 200u);
    }

    // The file is a cache: one that is damaged or from another version is
    // made anew, empty; a place where no file can be made says so.
    void unusableFilesAreMadeAnew()
    {
        const QString garbage = file(QStringLiteral("garbage.sqlite"));
        QDir().mkpath(QFileInfo(garbage).absolutePath());
        {
            QFile f(garbage);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(8192, 'z'));
        }
        {
            TextIndex index(garbage);
            QVERIFY(index.usable());
            QVERIFY(index.stored().isEmpty());
            QVERIFY(index.put({{"/a", "1", "", "定例"}}));
        }
        {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(garbage).constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "UPDATE meta SET v=999 WHERE k='version'", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        {
            TextIndex index(garbage);
            QVERIFY(index.usable());
            QVERIFY(index.stored().isEmpty());
        }
        // A link in place of the file is not followed.
        const QString target = file(QStringLiteral("elsewhere"));
        const QString link = file(QStringLiteral("link.sqlite"));
        QVERIFY(QFile::link(target, link));
        TextIndex linked(link);
        QVERIFY(linked.usable());
        QVERIFY(!QFileInfo(link).isSymLink());
        QVERIFY(!QFile::exists(target));

        QFile plain(file(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        TextIndex nowhere(plain.fileName() + QStringLiteral("/index.sqlite"));
        QVERIFY(!nowhere.usable());
        QVERIFY(!nowhere.put({{"/a", "1", "", "x"}}));
        QVERIFY(!nowhere.find(QStringLiteral("x")));
    }
};

QTEST_GUILESS_MAIN(TestTextIndex)
#include "tst_textindex.moc"
