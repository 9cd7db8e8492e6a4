#include "Vintrel/platform/mediainfo.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/workpools.h"
#include "support/hostilelibrary.h"
#include "support/poolhold.h"
#include "support/playlistbait.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QElapsedTimer>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vintrel;

namespace {
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Recording record(const QString &id, double date, const QString &title = QStringLiteral("t"))
{
    Recording r;
    r.id = id;
    r.title = title;
    r.date = date;
    r.audioName = QStringLiteral("audio.m4a");
    return r;
}

// Writes a recording folder as the library would.
void store(const Recording &r, const QString &folderName = QString())
{
    writeFile(Library::root() + u'/' + (folderName.isEmpty() ? r.id : folderName) + QStringLiteral("/info.json"), r.encode());
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void clearRoot()
{
    QDir root(Library::root());
    for (const QString &name : root.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = root.filePath(name);
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

// Runs importFile and waits for its callback.
std::optional<Recording> importAndWait(Library &library, const QString &path, const std::function<void()> &whileCopying = {})
{
    // The hook must run before the copy ends: on a busy machine a fast copy can
    // end, and the import with it, before importFile returns. Every saving
    // worker is held until the hook has run.
    std::optional<test::PoolHold> hold;
    if (whileCopying)
        hold.emplace(pools::saving());
    bool called = false;
    std::optional<Recording> result;
    library.importFile(path, [&](std::optional<Recording> r) {
        called = true;
        result = std::move(r);
    });
    if (whileCopying) {
        whileCopying();
        hold->release();
    }
    if (!QTest::qWaitFor([&] { return called; }, 30000))
        qWarning("import did not finish");
    return result;
}

QString idFor(const QString &file)
{
    return posixDate(QFileInfo(file).birthTime(), QStringLiteral("yyyy-MM-dd_HHmmss"));
}
} // namespace

class TestLibrary : public QObject {
    Q_OBJECT
    QTemporaryDir m_media;

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_media.isValid());
        const QString dir = m_media.path();
        QVERIFY(run(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "1", dir + "/Interview.MP3", "synth", "1.5", "sine", "440"}));
        QVERIFY(run(QStringLiteral("sox"), {"-n", "-r", "16000", "-c", "1", dir + "/a.b.wav", "synth", "2.25", "sine", "300"}));
        QVERIFY(QFile::copy(dir + "/a.b.wav", dir + "/memo"));
        QVERIFY(run(QStringLiteral("ffmpeg"), {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3",
                                               "-f", "lavfi", "-i", "sine=frequency=500:duration=3", "-shortest",
                                               "-c:v", "mpeg4", "-c:a", "aac", dir + "/Clip.mp4"}));
        writeFile(dir + "/notes.txt", "not media at all");
    }
    void init() { clearRoot(); }

    void mediaDuration_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("seconds"); // < 0: absent
        QTest::newRow("wav") << "a.b.wav" << 2.25;
        QTest::newRow("mp3") << "Interview.MP3" << 1.5;
        QTest::newRow("mp4 video") << "Clip.mp4" << 3.0;
        QTest::newRow("no extension") << "memo" << 2.25;
        QTest::newRow("text file") << "notes.txt" << -1.0;
        QTest::newRow("missing") << "nothing-here.wav" << -1.0;
        QTest::newRow("protocol-looking name") << "pipe:0" << -1.0;
    }
    void mediaDuration()
    {
        QFETCH(QString, name);
        QFETCH(double, seconds);
        const std::optional<double> d = vintrel::mediaDuration(m_media.path() + u'/' + name);
        if (seconds < 0) {
            QCOMPARE(d, std::nullopt);
        } else {
            QVERIFY(d);
            QVERIFY2(std::abs(*d - seconds) < 0.1, qPrintable(QString::number(*d)));
        }
    }

    void reloadKeepsOnlyGoodFoldersNewestFirst()
    {
        Library library;
        library.setMessage(QStringLiteral("前から"));
        store(record("old", 100));
        store(record("new", 200));
        writeFile(Library::root() + "/plain-file", "x");
        QDir().mkpath(Library::root() + "/no-info");
        writeFile(Library::root() + "/no-duration/info.json", R"({"id":"no-duration","title":"t","date":1,"audioName":"a"})");
        writeFile(Library::root() + "/torn/info.json", QByteArray("{\"id\":\"torn\",\"ti") /* cut short */);
        QSignalSpy changed(&library, &Library::itemsChanged);
        library.reload();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(library.items().size(), 2);
        QCOMPARE(library.items()[0].id, QStringLiteral("new"));
        QCOMPARE(library.items()[1].id, QStringLiteral("old"));
        QCOMPARE(library.message(), QStringLiteral("前から"));
    }

    // A folder whose name is not UTF-8 cannot be read through Qt: the list
    // says so instead of leaving it out in silence, in the foreground and the
    // background read alike.
    void undecodableFolderNamesAreSaid()
    {
        store(record("good", 100));
        const QByteArray odd = QFile::encodeName(Library::root()) + "/\xff\xfe-meeting";
        QVERIFY(::mkdir(odd.constData(), 0700) == 0);
        const QByteArray info = R"({"id":"x","title":"t","date":1,"audioName":"audio.m4a","duration":1})";
        const int fd = ::open((odd + "/info.json").constData(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, info.constData(), size_t(info.size())), ssize_t(info.size()));
        ::close(fd);
        const QString said = QStringLiteral("名前を読めないフォルダが1個あり、一覧に出していません（フォルダ名をUTF-8に直すと出ます）");
        {
            Library library;
            library.reload();
            QCOMPARE(library.items().size(), 1);
            QCOMPARE(library.message(), said);
        }
        {
            Library library;
            library.loadInBackground();
            QTRY_VERIFY_WITH_TIMEOUT(library.loaded(), 20000);
            QCOMPARE(library.message(), said);
        }
        QVERIFY(::unlink((odd + "/info.json").constData()) == 0);
        QVERIFY(::rmdir(odd.constData()) == 0);
    }

    // The folder name is the id: a copied folder, or an id that is no file name,
    // never leads two items, or a path, to the same place.
    void folderNameIsTheId()
    {
        store(record("2025-01-01_090000", 10), "2025-01-01_090000");
        store(record("2025-01-01_090000", 10), "2025-01-01_090000 copy");
        store(record("../../escape", 20), "dotted");
        store(record("", 30), ".hidden");
        Library library;
        library.reload();
        QStringList ids;
        for (const Recording &r : library.items())
            ids << r.id;
        QCOMPARE(ids, (QStringList{".hidden", "dotted", "2025-01-01_090000", "2025-01-01_090000 copy"}).mid(0, 2)
                          + (ids.mid(2) == QStringList{"2025-01-01_090000", "2025-01-01_090000 copy"}
                                 ? QStringList{"2025-01-01_090000", "2025-01-01_090000 copy"}
                                 : QStringList{"2025-01-01_090000 copy", "2025-01-01_090000"}));
        for (const Recording &r : library.items())
            QCOMPARE(QFileInfo(r.folderPath()).canonicalFilePath(), QFileInfo(Library::root() + u'/' + r.id).canonicalFilePath());

        // Filing the copy changes the copy only.
        library.setGroup(library.items()[0], QStringLiteral("x"));
        const Recording copy = *std::find_if(library.items().begin(), library.items().end(),
                                             [](const Recording &r) { return r.id == "2025-01-01_090000 copy"; });
        library.setGroup(copy, QStringLiteral("複製"));
        library.finishWrites();
        const QJsonObject original = QJsonDocument::fromJson(readFile(Library::root() + "/2025-01-01_090000/info.json")).object();
        QVERIFY(!original.contains("group"));
        const QJsonObject copied = QJsonDocument::fromJson(readFile(Library::root() + "/2025-01-01_090000 copy/info.json")).object();
        QCOMPARE(copied.value("group").toString(), QStringLiteral("複製"));
        QCOMPARE(copied.value("id").toString(), QStringLiteral("2025-01-01_090000 copy"));
    }

    void equalDatesAndEmptyRoot()
    {
        store(record("one", 50));
        store(record("two", 50));
        Library library;
        library.reload();
        QCOMPARE(library.items().size(), 2);
        QVERIFY(QDir(Library::root()).removeRecursively());
        library.reload();
        QVERIFY(library.items().isEmpty());
        QVERIFY(QDir().mkpath(Library::root()));
    }

    void groups()
    {
        Recording a = record("a", 1), b = record("b", 2), c = record("c", 3), d = record("d", 4), e = record("e", 5);
        a.group = "B";
        b.group = "a";
        c.group = "B";
        e.group = QString::fromUtf8("e\u0301"); // the same folder as "é" written composed
        Recording f = record("f", 6);
        f.group = QString::fromUtf8("\u00e9");
        for (const Recording &r : {a, b, c, d, e, f})
            store(r);
        Library library;
        library.reload();
        const QStringList groups = library.groups();
        QCOMPARE(groups.size(), 3);
        QCOMPARE(groups.mid(0, 2), (QStringList{"B", "a"}));
        QCOMPARE(groups[2].normalized(QString::NormalizationForm_C), QString::fromUtf8("\u00e9"));
    }

    void importFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("audioName");
        QTest::addColumn<double>("duration");
        QTest::newRow("upper-case extension") << "Interview.MP3" << "Interview" << "audio.mp3" << 1.5;
        QTest::newRow("no extension") << "memo" << "memo" << "audio.m4a" << 2.25;
        QTest::newRow("two dots") << "a.b.wav" << "a.b" << "audio.wav" << 2.25;
        QTest::newRow("video") << "Clip.mp4" << "Clip" << "audio.mp4" << 3.0;
        QTest::newRow("not media") << "notes.txt" << "notes" << "audio.txt" << 0.0;
    }
    void importFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        QFETCH(QString, audioName);
        QFETCH(double, duration);
        const QString source = m_media.path() + u'/' + name;
        // A recording of the file's second already exists: the import takes "_2".
        const QString base = idFor(source);
        QVERIFY(QFileInfo(source).birthTime().isValid());
        store(record(base, 1));

        Library library;
        library.setMessage(QStringLiteral("古い知らせ"));
        const std::optional<Recording> r = importAndWait(library, source);
        QVERIFY(r);
        QCOMPARE(r->id, base + "_2");
        QCOMPARE(r->title, title);
        QCOMPARE(r->audioName, audioName);
        QVERIFY2(std::abs(r->duration - duration) < 0.1, qPrintable(QString::number(r->duration)));
        QCOMPARE(r->dateTime(), QFileInfo(source).birthTime());
        QVERIFY(!r->tracks && !r->attendees && !r->calendarTitle && !r->tags && !r->group);
        QCOMPARE(library.message(), QString());
        QCOMPARE(readFile(r->filePath(audioName)), readFile(source));
        QCOMPARE(Recording::decode(readFile(r->filePath("info.json"))), r);
        QCOMPARE(library.items().size(), 2);
        QCOMPARE(library.items()[0], *r);
    }

    // Any file is imported, but a playlist is measured as nothing and what it
    // names is never opened.
    void importPlaylist_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("hls") << "hls";
        QTest::newRow("m3u") << "m3u";
    }
    void importPlaylist()
    {
        QFETCH(QString, kind);
        test::FifoWitness fifo(m_media.filePath(kind + QStringLiteral("-private.ts")));
        QVERIFY(fifo.valid());
        const QString source = m_media.filePath(kind + QStringLiteral("-talk.m4a"));
        QVERIFY(test::writePlaylistBait(kind, source, fifo.path()));
        Library library;
        const std::optional<Recording> r = importAndWait(library, source);
        QVERIFY(r);
        QCOMPARE(r->duration, 0.0);
        QCOMPARE(readFile(r->filePath(r->audioName)), readFile(source));
        QCOMPARE(fifo.opens(), 0);
    }

    void importDoesNotHoldUpTheWindow()
    {
        // A large file: importFile returns at once, the copy and the probe
        // run on a worker, and the result comes back on the main thread.
        const QString big = m_media.path() + "/big.wav";
        QVERIFY(run(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "2", big, "synth", "600", "whitenoise"}));
        Library library;
        QElapsedTimer clock;
        clock.start();
        bool called = false;
        QThread *calledOn = nullptr;
        std::optional<Recording> r;
        library.importFile(big, [&](std::optional<Recording> result) {
            called = true;
            calledOn = QThread::currentThread();
            r = std::move(result);
        });
        const qint64 returnedAfter = clock.elapsed();
        QVERIFY(!called);
        QVERIFY2(returnedAfter < 200, qPrintable(QString::number(returnedAfter)));
        QTRY_VERIFY_WITH_TIMEOUT(called, 30000);
        QCOMPARE(calledOn, QThread::currentThread());
        QVERIFY(r);
        QVERIFY(std::abs(r->duration - 600) < 0.1);
        QCOMPARE(QFileInfo(r->filePath("audio.wav")).size(), QFileInfo(big).size());
        QFile::remove(big);
    }


    // Links out of the root, FIFOs, /dev/zero and huge files in the library:
    // the reload neither hangs nor balloons, and lists only the recordings
    // really inside the root; edits never reach outside.
    void hostileLibrary()
    {
        QTemporaryDir outside;
        const test::HostileLibrary lib = test::makeHostileLibrary(Library::root(), outside.path());
        const QStringList before = lib.outsideState();
        const qint64 memory = test::peakMemoryKb();
        Library library;
        library.reload();
        QStringList ids;
        for (const Recording &r : library.items())
            ids << r.id;
        QCOMPARE(ids, lib.goodIds());
        QVERIFY2(test::peakMemoryKb() - memory < 100 * 1024, qPrintable(QString::number(test::peakMemoryKb() - memory)));

        // Linked and FIFO files read as absent; a long one only up to its cap.
        Recording plain = library.items().last();
        QCOMPARE(plain.id, test::kPlainId);
        QVERIFY(!plain.transcriptText());
        QVERIFY(!plain.memoText());
        const Recording fifo = library.items().at(1);
        QVERIFY(!fifo.transcriptText());
        QVERIFY(!fifo.memoText());
        const std::optional<QString> longText = library.items().first().transcriptText();
        QVERIFY(longText);
        QVERIFY(longText->startsWith(test::kLongFirstLine));
        QVERIFY(!longText->contains(QStringLiteral("tail-marker")));
        QVERIFY(longText->size() <= 4 * 1024 * 1024);

        // Edits of a linked recording folder change nothing outside.
        Recording linked = plain;
        linked.id = test::kLinkedId;
        library.setTitle(linked, QStringLiteral("書き換え"));
        library.setGroup(linked, QStringLiteral("営業"));
        library.setTags(linked, QStringList{QStringLiteral("x")});
        library.finishWrites();
        library.saveMemo(linked, QStringLiteral("外に書くメモ"));
        library.saveMemo(linked, QString()); // removal goes nowhere either
        // A memo that is a link is replaced, not written through.
        library.saveMemo(plain, QStringLiteral("自分のメモ"));
        QCOMPARE(lib.outsideState(), before);
        QVERIFY(!QFileInfo(plain.filePath(QStringLiteral("memo.txt"))).isSymLink());
        QCOMPARE(plain.memoText(), std::optional<QString>(QStringLiteral("自分のメモ")));
        ids.clear();
        for (const Recording &r : library.items())
            ids << r.id;
        QCOMPARE(ids, lib.goodIds());
    }

    void importFailures()
    {
        Library library;
        // A folder is refused before anything is made: no empty recording folder.
        const QString folder = m_media.path() + "/folder.wav";
        QVERIFY(QDir().mkpath(folder));
        std::optional<Recording> r = importAndWait(library, folder);
        QVERIFY(!r);
        QCOMPARE(library.message(), QStringLiteral("取り込めませんでした：フォルダは取り込めません"));
        const QString base = idFor(folder);
        QVERIFY(!QDir(Library::root() + u'/' + base).exists());
        QVERIFY(library.items().isEmpty());

        // A named pipe would block the copy forever, a device would never end.
        const QString fifo = m_media.path() + "/pipe.wav";
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        for (const QString &special : {fifo, QStringLiteral("/dev/zero")}) {
            library.setMessage(QString());
            QVERIFY(!importAndWait(library, special));
            QCOMPARE(library.message(), QStringLiteral("取り込めませんでした：ふつうのファイルではありません"));
        }
        QVERIFY(QDir(Library::root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

        // A dangling link is unreadable too.
        const QString dangling = m_media.path() + "/gone.mp3";
        QVERIFY(QFile::link(m_media.path() + "/nowhere.mp3", dangling));
        library.setMessage(QString());
        QVERIFY(!importAndWait(library, dangling));
        QVERIFY(library.message().startsWith(QStringLiteral("取り込めませんでした：")));
        // The reason is Japanese too, never the system's English.
        const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
        QVERIFY2(!library.message().contains(latin), qPrintable(library.message()));

        // A record that cannot be stored is no success.
        library.setMessage(QString());
        const QString source = m_media.path() + "/a.b.wav";
        r = importAndWait(library, source, [&] {
            QVERIFY(QDir().mkpath(Library::root() + u'/' + Library::newRecordingId(QFileInfo(source).birthTime()).section('_', 0, 1) + "/info.json"));
        });
        QVERIFY(!r);
        QVERIFY2(library.message().startsWith(QStringLiteral("取り込めませんでした：")), qPrintable(library.message()));
        QVERIFY2(!library.message().contains(latin), qPrintable(library.message()));
        QVERIFY(library.items().isEmpty());
        // The copy made for it is gone again.
        const QString taken = Library::root() + u'/' + Library::newRecordingId(QFileInfo(source).birthTime()).section('_', 0, 1);
        QVERIFY(!QFileInfo::exists(taken));
    }

    void setGroup_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("stored"); // invalid: no "group" key
        QTest::newRow("blanks around") << "  営業  " << QVariant("営業");
        QTest::newRow("tab and ideographic space") << QString::fromUtf8("\t\u3000営業") << QVariant("営業");
        QTest::newRow("blanks only") << "   " << QVariant();
        QTest::newRow("empty") << "" << QVariant();
    }
    void setGroup()
    {
        QFETCH(QString, name);
        QFETCH(QVariant, stored);
        Recording r = record("filed", 5, QStringLiteral("最新の題"));
        r.group = QStringLiteral("前");
        r.tags = QStringList{"tag"};
        store(r);
        Library library;
        library.reload();
        // The caller holds an older copy: only the folder may change on disk.
        Recording stale = r;
        stale.title = QStringLiteral("古い題");
        stale.tags.reset();
        library.setGroup(stale, name);
        library.finishWrites();
        const QJsonObject o = QJsonDocument::fromJson(readFile(r.filePath("info.json"))).object();
        QCOMPARE(o.value("title").toString(), QStringLiteral("最新の題"));
        QCOMPARE(o.value("tags").toArray().size(), 1);
        if (stored.isValid())
            QCOMPARE(o.value("group").toString(), stored.toString());
        else
            QVERIFY(!o.contains("group"));
        QCOMPARE(library.items().size(), 1);
        QCOMPARE(library.items()[0].group.has_value(), stored.isValid());
        QCOMPARE(library.message(), QString());
    }

    // Title and tags change only their own field of the record on disk; a
    // folder set meanwhile through another copy survives.
    void setTitleAndTags()
    {
        Recording r = record("retitled", 5, QStringLiteral("題"));
        r.tags = QStringList{"a"};
        store(r);
        Library library;
        library.reload();
        const Recording stale = r;
        library.setGroup(r, QStringLiteral("営業"));
        library.setTitle(stale, QStringLiteral(""));
        library.setTags(stale, QStringList{"b", "c"});
        library.finishWrites();
        QJsonObject o = QJsonDocument::fromJson(readFile(r.filePath("info.json"))).object();
        QCOMPARE(o.value("group").toString(), QStringLiteral("営業"));
        QCOMPARE(o.value("title").toString(), QString());
        QCOMPARE(o.value("tags").toVariant().toStringList(), (QStringList{"b", "c"}));
        QCOMPARE(library.items()[0].tags, std::optional<QStringList>(QStringList{"b", "c"}));
        library.setTags(stale, std::nullopt);
        library.finishWrites();
        o = QJsonDocument::fromJson(readFile(r.filePath("info.json"))).object();
        QVERIFY(!o.contains("tags"));
        QCOMPARE(o.value("group").toString(), QStringLiteral("営業"));
        QCOMPARE(library.message(), QString());

        // Gone: nothing is made again and nothing is said.
        const Recording gone = record("gone", 1);
        library.setTitle(gone, QStringLiteral("x"));
        library.setTags(gone, QStringList{"x"});
        library.finishWrites();
        QVERIFY(!QFileInfo::exists(gone.folderPath()));
        QCOMPARE(library.message(), QString());

        // A record that does not read is said so, and left as it is.
        writeFile(r.filePath("info.json"), "{");
        library.setTitle(stale, QStringLiteral("x"));
        library.finishWrites();
        QVERIFY2(library.message().startsWith(QStringLiteral("題名を変更できませんでした：")), qPrintable(library.message()));
        QCOMPARE(readFile(r.filePath("info.json")), QByteArray("{"));
    }

    // The first read at start never holds the caller: the list is empty until
    // the worker has read the folder, then comes whole; a record saved while
    // it ran is not lost to it.
    void loadInBackground()
    {
        for (int i = 0; i < 30; ++i)
            store(record(QStringLiteral("r%1").arg(i, 2, 10, QChar(u'0')), 1000 - i));
        Library library;
        QSignalSpy reloaded(&library, &Library::itemsReloaded);
        library.loadInBackground();
        QVERIFY(!library.loaded());
        QVERIFY(library.reloading());
        QVERIFY(library.items().isEmpty());
        store(record(QStringLiteral("saved"), 2000));
        library.refresh(QStringLiteral("saved"));
        QTRY_VERIFY_WITH_TIMEOUT(library.loaded() && !library.reloading(), 20000);
        library.finishWrites();
        QCOMPARE(reloaded.count(), 1);
        QCOMPARE(library.items().size(), 31);
        QCOMPARE(library.items().first().id, QStringLiteral("saved"));
        QCOMPARE(library.items().last().id, QStringLiteral("r29"));
    }

    // Over a large library the first read lists the newest recordings (by
    // folder name) before the rest is read; the whole list that follows is
    // the one a plain reload makes: newest first, equal dates in the order
    // of the folder listing, folders whose names do not follow their dates
    // in their places.
    void firstReadListsTheNewestFirst()
    {
        const int count = 1200;
        for (int i = 0; i < count; ++i) {
            // Two recordings a date, apart in name.
            const QDateTime when = QDateTime(QDate(2020, 1, 1), QTime(9, 0)).addSecs(qint64(i / 2) * 3600);
            Recording r = record(posixDate(when, QStringLiteral("yyyy-MM-dd_HHmmss")) + (i % 2 ? "_2" : ""), 0);
            r.setDateTime(when);
            store(r);
        }
        store(record(QStringLiteral("0000-copy"), 2e9)); // the newest date under an old name
        store(record(QStringLiteral("9999-copy"), 1)); // an old date under the newest name
        Library library;
        QList<QStringList> lists;
        QList<bool> loadedThen;
        connect(&library, &Library::itemsReloaded, this, [&] {
            QStringList ids;
            for (const Recording &r : library.items())
                ids << r.id;
            lists << ids;
            loadedThen << library.loaded();
        });
        library.loadInBackground();
        QTRY_VERIFY_WITH_TIMEOUT(library.loaded() && !library.reloading(), 60000);
        QCOMPARE(lists.size(), 2);
        QCOMPARE(loadedThen, (QList<bool>{false, true}));

        Library plain;
        plain.reload();
        QStringList whole;
        for (const Recording &r : plain.items())
            whole << r.id;
        QCOMPARE(whole.size(), count + 2);
        QCOMPARE(lists.last(), whole);
        QCOMPARE(whole.first(), QStringLiteral("0000-copy"));
        QCOMPARE(whole.last(), QStringLiteral("9999-copy"));

        // The newest names, newest date first.
        QStringList names = whole;
        std::sort(names.begin(), names.end(), std::greater<>());
        QStringList newest = lists.first();
        QCOMPARE(newest.size(), 1000);
        // (names.at(1) and its twin of the same date, in listing order)
        QVERIFY(newest.first().startsWith(names.at(2)));
        QCOMPARE(newest.last(), QStringLiteral("9999-copy"));
        std::sort(newest.begin(), newest.end(), std::greater<>());
        QCOMPARE(newest, names.mid(0, 1000));
    }

    // Folders that come into the root or leave it while the app runs (put
    // back from the Trash, removed by hand) reach the list, through one watch
    // on the root, not one per recording.
    void followsTheRootFolder()
    {
        for (int i = 0; i < 20; ++i)
            store(record(QStringLiteral("r%1").arg(i, 2, 10, QChar(u'0')), 1000 - i));
        QTemporaryDir trash;
        Library library;
        library.reload();
        QCOMPARE(library.items().size(), 20);
        QSignalSpy added(&library, &Library::itemAdded);
        QSignalSpy removed(&library, &Library::itemRemoved);
        auto ids = [&] {
            QStringList list;
            for (const Recording &r : library.items())
                list << r.id;
            return list;
        };

        library.trash(library.items().at(3)); // the app's own trash
        library.finishWrites();
        QCOMPARE(removed.count(), 1);
        // Taken away and put back by another program, as a Trash restore does.
        QVERIFY(QDir().rename(Library::root() + QStringLiteral("/r05"), trash.path() + QStringLiteral("/r05")));
        QTRY_VERIFY_WITH_TIMEOUT(!ids().contains(QStringLiteral("r05")), 20000);
        QCOMPARE(removed.count(), 2);
        QVERIFY(QDir().rename(trash.path() + QStringLiteral("/r05"), Library::root() + QStringLiteral("/r05")));
        QTRY_VERIFY_WITH_TIMEOUT(ids().contains(QStringLiteral("r05")), 20000);
        QCOMPARE(ids().indexOf(QStringLiteral("r05")), 4); // by its date, between r04 and r06
        QCOMPARE(added.count(), 1);
        // A folder without a readable record is no recording.
        QDir().mkpath(Library::root() + QStringLiteral("/empty"));
        store(record(QStringLiteral("late"), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(ids().value(0) == QStringLiteral("late"), 20000);
        QVERIFY(!ids().contains(QStringLiteral("empty")));

        // One inotify watch in the whole process.
        int watches = 0;
        const QDir fds(QStringLiteral("/proc/self/fdinfo"));
        for (const QString &fd : fds.entryList(QDir::Files)) {
            QFile info(fds.filePath(fd));
            if (info.open(QIODevice::ReadOnly))
                watches += int(info.readAll().count("inotify wd:"));
        }
        QCOMPARE(watches, 1);
    }

    // A title and a folder show at once and are written on a worker, in the
    // order asked; both are kept.
    void titleWritesInOrder()
    {
        Recording r = record("retitled", 5, QStringLiteral("題"));
        store(r);
        Library library;
        library.reload();
        for (int i = 1; i <= 20; ++i)
            library.setTitle(r, QStringLiteral("題%1").arg(i));
        QCOMPARE(library.items().first().title, QStringLiteral("題20"));
        library.setGroup(r, QStringLiteral("営業"));
        library.setTitle(r, QStringLiteral("最後の題"));
        QCOMPARE(library.items().first().title, QStringLiteral("最後の題"));
        library.finishWrites();
        const QJsonObject o = QJsonDocument::fromJson(readFile(r.filePath("info.json"))).object();
        QCOMPARE(o.value("title").toString(), QStringLiteral("最後の題"));
        QCOMPARE(o.value("group").toString(), QStringLiteral("営業"));
        QCOMPARE(library.items().first().title, QStringLiteral("最後の題"));
        QCOMPARE(library.items().first().group, std::optional<QString>(QStringLiteral("営業")));
        QCOMPARE(library.message(), QString());
    }

    // An edit, a save or a trash changes that one record and says which; only
    // reload replaces the list. A newcomer takes its place by date.
    void changesReachTheListOneRecordAtATime()
    {
        Recording a = record("a", 30), b = record("b", 20), c = record("c", 10);
        for (const Recording &r : {a, b, c})
            store(r);
        Library library;
        library.reload();
        QSignalSpy reloaded(&library, &Library::itemsReloaded);
        QSignalSpy added(&library, &Library::itemAdded);
        QSignalSpy changed(&library, &Library::itemChanged);
        QSignalSpy removed(&library, &Library::itemRemoved);
        QSignalSpy any(&library, &Library::itemsChanged);
        auto ids = [&] {
            QStringList list;
            for (const Recording &r : library.items())
                list << r.id;
            return list;
        };

        library.setTitle(b, QStringLiteral("新しい題"));
        library.setTags(b, QStringList{"x"});
        library.setGroup(b, QStringLiteral("営業"));
        QCOMPARE(changed.count(), 3);
        QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("b"));
        QCOMPARE(ids(), (QStringList{"a", "b", "c"}));
        QCOMPARE(library.items().at(1).title, QStringLiteral("新しい題"));
        QCOMPARE(library.items().at(1).group, std::optional<QString>(QStringLiteral("営業")));
        // Writing the same again changes nothing.
        library.setGroup(b, QStringLiteral("営業"));
        QCOMPARE(changed.count(), 3);

        // Another program's folder is not picked up by an edit: no reload.
        store(record("outside", 25));
        library.setTitle(a, QStringLiteral("x"));
        QCOMPARE(ids(), (QStringList{"a", "b", "c"}));
        library.refresh(QStringLiteral("outside"));
        library.finishWrites();
        QCOMPARE(added.count(), 1);
        QCOMPARE(ids(), (QStringList{"a", "outside", "b", "c"}));

        library.trash(c);
        library.finishWrites();
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.first().at(0).toString(), QStringLiteral("c"));
        QCOMPARE(ids(), (QStringList{"a", "outside", "b"}));
        QCOMPARE(reloaded.count(), 0);
        QCOMPARE(any.count(), changed.count() + added.count() + removed.count());

        library.reload();
        QCOMPARE(reloaded.count(), 1);
    }

    // A large library is read on a worker; the old list stands until then,
    // and only the newest of two reloads lands.
    void largeReloadKeepsTheOldListUntilReady()
    {
        for (int i = 0; i < Library::kBackgroundReload; ++i)
            store(record(QStringLiteral("r%1").arg(i, 5, 10, QChar(u'0')), i));
        Library library;
        library.reload(); // the first read, at start, is done on return
        QCOMPARE(library.items().size(), Library::kBackgroundReload);
        QVERIFY(!library.reloading());
        store(record("newest", 1e6));
        QSignalSpy reloaded(&library, &Library::itemsReloaded);
        library.reload();
        library.reload();
        QVERIFY(library.reloading());
        QCOMPARE(library.items().size(), Library::kBackgroundReload);
        QTRY_VERIFY_WITH_TIMEOUT(!library.reloading(), 60000);
        QCOMPARE(reloaded.count(), 1);
        QCOMPARE(library.items().size(), Library::kBackgroundReload + 1);
        QCOMPARE(library.items().first().id, QStringLiteral("newest"));
    }

    void saveMemo()
    {
        const Recording r = record("memo", 1);
        store(r);
        Library library;
        QSignalSpy changed(&library, &Library::itemsChanged);
        library.saveMemo(r, QStringLiteral("  要点\n"));
        QCOMPARE(readFile(r.filePath("memo.txt")), QStringLiteral("  要点\n").toUtf8());
        library.saveMemo(r, QStringLiteral("\n  "));
        QVERIFY(!QFile::exists(r.filePath("memo.txt")));
        library.saveMemo(r, QString()); // nothing to remove: no complaint
        QCOMPARE(library.message(), QString());
        QCOMPARE(changed.count(), 0);

        // A memo that cannot be stored is said so.
        QVERIFY(QDir().mkpath(r.filePath("memo.txt") + "/blocked"));
        library.saveMemo(r, QStringLiteral("大事"));
        QVERIFY(library.message().startsWith(QStringLiteral("メモを保存できませんでした：")));
    }

    // Edits, trashing and refreshes never wait for the disk on this thread:
    // with every file worker held, the list takes each change at once and
    // the disk follows, in the order asked, once the workers are free.
    void editsDoNotWaitForTheDisk()
    {
        Recording a = record("a", 3, QStringLiteral("題"));
        Recording b = record("b", 2);
        store(a);
        store(b);
        Library library;
        library.reload();
        QSignalSpy changed(&library, &Library::itemChanged);
        auto info = [](const Recording &r) { return QJsonDocument::fromJson(readFile(r.filePath("info.json"))).object(); };

        std::optional<test::PoolHold> hold(std::in_place, pools::files());
        library.setTitle(a, QStringLiteral("新しい題"));
        library.setTags(a, QStringList{QStringLiteral("営業")});
        library.setGroup(a, QStringLiteral("顧客"));
        library.setTitle(a, QStringLiteral("最後の題"));
        library.trash(b);
        Recording c = record("c", 1);
        store(c);
        library.refresh(c.id);
        QCOMPARE(changed.count(), 4);
        const Recording shown = library.items().first();
        QCOMPARE(shown.title, QStringLiteral("最後の題"));
        QCOMPARE(shown.tags, std::optional<QStringList>(QStringList{QStringLiteral("営業")}));
        QCOMPARE(shown.group, std::optional<QString>(QStringLiteral("顧客")));
        QCOMPARE(library.items().size(), 1); // b gone, c not read yet
        QCOMPARE(info(a).value("title").toString(), QStringLiteral("題"));
        QVERIFY(QFileInfo::exists(b.folderPath()));

        hold.reset();
        library.finishWrites();
        const QJsonObject o = info(a);
        QCOMPARE(o.value("title").toString(), QStringLiteral("最後の題"));
        QCOMPARE(o.value("tags").toVariant().toStringList(), QStringList{QStringLiteral("営業")});
        QCOMPARE(o.value("group").toString(), QStringLiteral("顧客"));
        QVERIFY(!QFileInfo::exists(b.folderPath()));
        QStringList ids;
        for (const Recording &r : library.items())
            ids << r.id;
        QCOMPARE(ids, (QStringList{"a", "c"}));
        // Read back as written: nothing changed again.
        QCOMPARE(changed.count(), 4);
        QCOMPARE(library.message(), QString());
    }

    void trash()
    {
        const QString trashHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash";
        QCOMPARE(trashHome, qEnvironmentVariable("XDG_DATA_HOME") + "/Trash");
        Recording r = record("2025-06-03_140509", 1);
        store(r);
        writeFile(r.filePath("memo.txt"), "m");
        Library library;
        library.reload();
        QCOMPARE(library.items().size(), 1);
        library.trash(r);
        // Off the list at once, in the Trash once the worker is done.
        QVERIFY(library.items().isEmpty());
        library.finishWrites();
        QVERIFY(!QFileInfo::exists(r.folderPath()));
        QCOMPARE(library.message(), QString());
        QCOMPARE(readFile(trashHome + "/files/2025-06-03_140509/memo.txt"), QByteArray("m"));
        const QString info = QString::fromUtf8(readFile(trashHome + "/info/2025-06-03_140509.trashinfo"));
        QVERIFY2(info.startsWith("[Trash Info]\n"), qPrintable(info));
        QVERIFY2(info.contains("\nPath=" + QUrl::toPercentEncoding(r.folderPath(), "/")), qPrintable(info));
        QVERIFY(info.contains("\nDeletionDate="));

        // Already gone: only a reload.
        library.trash(r);
        library.finishWrites();
        QCOMPARE(library.message(), QString());

        // A second item of the same name keeps the first one in the Trash.
        store(r);
        library.trash(r);
        library.finishWrites();
        QCOMPARE(library.message(), QString());
        QVERIFY(QFileInfo(trashHome + "/files/2025-06-03_140509/memo.txt").exists());
        QVERIFY(QFileInfo(trashHome + "/files/2025-06-03_140509 2/info.json").exists());
        QVERIFY(QFileInfo(trashHome + "/info/2025-06-03_140509 2.trashinfo").exists());

        // The path is written percent-encoded (UTF-8), so any file manager can put it back.
        const Recording named = record(QStringLiteral("会議 #1%"), 3);
        store(named);
        library.trash(named);
        library.finishWrites();
        const QByteArray namedInfo = readFile(trashHome + QStringLiteral("/info/会議 #1%.trashinfo"));
        const QList<QByteArray> lines = namedInfo.split('\n');
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines[1].startsWith("Path="));
        for (char c : lines[1])
            QVERIFY2(uchar(c) < 0x80 && c != ' ' && c != '#', lines[1].constData());
        QCOMPARE(QUrl::fromPercentEncoding(lines[1].mid(5)), named.folderPath());
        QVERIFY(QDateTime::fromString(QString::fromLatin1(lines[2].mid(13)), Qt::ISODate).isValid());
        QVERIFY(QFileInfo(trashHome + QStringLiteral("/files/会議 #1%/info.json")).exists());

        // A Trash that cannot take it: the folder stays and the user is told.
        Recording kept = record("kept", 2);
        store(kept);
        QVERIFY(QDir(trashHome).removeRecursively());
        writeFile(trashHome, "not a folder");
        library.trash(kept);
        library.finishWrites();
        QVERIFY2(library.message().startsWith(QStringLiteral("ゴミ箱に移せませんでした：")), qPrintable(library.message()));
        QVERIFY(QFileInfo::exists(kept.filePath("info.json")));
        QCOMPARE(library.items().size(), 1);
        QVERIFY(QDir::current().entryList({"files", "info"}).isEmpty());
        QFile::remove(trashHome);
    }
};

QTEST_GUILESS_MAIN(TestLibrary)
#include "tst_library.moc"
