// Captures left by runs of the app that died are saved at the next start;
// the capture of a process still running is never touched. The captures are
// made by real capture processes (vintrel_captureprobe) on the world's sound
// server, killed with SIGKILL as a crash would end them.
#include "apptestkit.h"

#include "Vintrel/app/core/leftcaptures.h"
#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/shared/filelimits.h"
#include "Vintrel/shared/folderclaim.h"
#include "Vintrel/shared/paths.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <memory>

using namespace vintrel;
using namespace vintrel::apptest;

namespace {

struct Probe {
    QProcess process;
    QString folder;
    bool start()
    {
        process.start(test::binPath(QStringLiteral("vintrel_captureprobe")), {});
        if (!process.waitForStarted(10000) || !process.waitForReadyRead(30000))
            return false;
        folder = QString::fromUtf8(process.readLine()).trimmed();
        return QFileInfo(folder).isDir();
    }
    qint64 micBytes() const { return QFileInfo(folder + QStringLiteral("/mic.caf")).size(); }
    ~Probe()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

bool saveLeft(Library &library)
{
    PendingWork pending;
    bool done = false;
    saveLeftCaptures(library, pending, [&] { done = true; });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 120000)
        QTest::qWait(50);
    return done && pending.idle();
}

QDateTime startedIn(const QString &folder)
{
    QFile file(folder + u'/' + MeetingRecorder::startedFileName());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QDateTime::fromString(QJsonDocument::fromJson(file.readAll()).object().value("started").toString(),
                                 Qt::ISODateWithMs);
}

} // namespace

class TestLeftCaptures : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::useFreshHome(); }

    void deadCapturesAreSavedRunningOnesLeftAlone()
    {
        Probe running;
        QVERIFY(running.start());
        Probe killed;
        QVERIFY(killed.start());
        QTRY_VERIFY_WITH_TIMEOUT(killed.micBytes() > 4096 + 2 * 44100 * 4, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(running.micBytes() > 4096, 30000);
        // The memo as the live panel keeps it while typing.
        QVERIFY(writeText(killed.folder + QStringLiteral("/memo.txt"), QStringLiteral("落ちる前のメモ").toUtf8()));
        killed.process.kill();
        QVERIFY(killed.process.waitForFinished(10000));
        const QDateTime started = startedIn(killed.folder);
        QVERIFY(started.isValid());

        // Thrown away with "録音を捨てて終了", and one that died before any sound.
        const QString discarded = capturesFolder() + QStringLiteral("/meeting-DISCARDED");
        QVERIFY(writeText(discarded + QStringLiteral("/mic.caf"), QByteArray(100000, '\1')));
        QVERIFY(writeText(discarded + u'/' + MeetingRecorder::discardedFileName(), {}));
        const QString silent = capturesFolder() + QStringLiteral("/meeting-SILENT");
        QVERIFY(writeText(silent + QStringLiteral("/mic.caf"), QByteArray(4096, '\0')));

        Library library;
        library.reload();
        QVERIFY(saveLeft(library));
        library.reload();
        QCOMPARE(library.items().size(), 1);
        const Recording rec = library.items().first();
        QVERIFY2(rec.title.startsWith(QStringLiteral("会議 ")), qPrintable(rec.title));
        QCOMPARE(rec.memoText(), QStringLiteral("落ちる前のメモ"));
        QVERIFY(qAbs(rec.dateTime().msecsTo(started)) < 1000);
        QVERIFY2(rec.duration >= 1.5, qPrintable(QString::number(rec.duration)));
        QVERIFY(rec.tracks && rec.tracks->contains(QStringLiteral("mic.caf")));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(killed.folder), 30000);
        QVERIFY(!QFileInfo::exists(discarded));
        QVERIFY(!QFileInfo::exists(silent));
        // The running capture: untouched, and still being written.
        const qint64 before = running.micBytes();
        QVERIFY(QFileInfo::exists(running.folder + u'/' + MeetingRecorder::startedFileName()));
        QTRY_VERIFY_WITH_TIMEOUT(running.micBytes() > before, 30000);

        // Once it dies, the next start saves it too.
        running.process.kill();
        QVERIFY(running.process.waitForFinished(10000));
        QVERIFY(saveLeft(library));
        library.reload();
        QCOMPARE(library.items().size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(running.folder), 30000);
    }

    // A capture kept on purpose after its save (a slide that cannot be
    // copied) is in the library once, however often the app starts.
    void keptCaptureIsSavedOnce()
    {
        clearLibrary();
        const QString folder = killedCapture(QStringLiteral("残したキャプチャのメモ"));
        QVERIFY(!folder.isEmpty());
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/slides")));
        QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), folder + QStringLiteral("/slides/0000_00000.jpg")));
        Library library;
        library.reload();
        for (int start = 0; start < 3; ++start) {
            QVERIFY(saveLeft(library));
            library.reload();
            QCOMPARE(library.items().size(), 1);
            QVERIFY(QFileInfo(folder + QStringLiteral("/mic.caf")).size() > 4096);
        }
        QCOMPARE(library.items().first().memoText(), QStringLiteral("残したキャプチャのメモ"));
        QCOMPARE(library.items().first().capture, QFileInfo(folder).fileName());
    }

    // A capture whose tracks hold no sound, or are missing, but with a memo
    // typed: the memo becomes a recording, the capture goes.
    void silentCaptureKeepsItsMemo_data()
    {
        QTest::addColumn<bool>("headerOnly");
        QTest::newRow("header only") << true;
        QTest::newRow("no tracks") << false;
    }
    void silentCaptureKeepsItsMemo()
    {
        QFETCH(bool, headerOnly);
        clearLibrary();
        const QString folder = capturesFolder() + QStringLiteral("/meeting-SILENT-MEMO");
        if (headerOnly)
            QVERIFY(writeText(folder + QStringLiteral("/mic.caf"), QByteArray(4096, '\0')));
        const QDateTime started = QDateTime::currentDateTime().addSecs(-3600);
        QVERIFY(writeText(folder + u'/' + MeetingRecorder::startedFileName(),
                          QJsonDocument(QJsonObject{{QStringLiteral("started"), started.toString(Qt::ISODateWithMs)}})
                              .toJson()));
        QVERIFY(writeText(folder + QStringLiteral("/memo.txt"), QStringLiteral("音なしのメモ").toUtf8()));
        Library library;
        library.reload();
        QVERIFY(saveLeft(library));
        library.reload();
        QCOMPARE(library.items().size(), 1);
        QCOMPARE(library.items().first().memoText(), QStringLiteral("音なしのメモ"));
        QVERIFY(qAbs(library.items().first().dateTime().msecsTo(started)) < 1000);
        QVERIFY(!QFileInfo::exists(folder));
    }

    // A memo file that cannot be read as one (not UTF-8, or over the cap) is
    // never deleted: its capture stays, named in the banner, and is not saved
    // again at the next start.
    void oddMemoFileIsKept_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\x80 memo", 8);
        QTest::newRow("over the cap") << QByteArray(int(kTextFileLimit) + 10, 'a');
    }
    void oddMemoFileIsKept()
    {
        QFETCH(QByteArray, bytes);
        clearLibrary();
        const QString folder = killedCapture(QString());
        QVERIFY(!folder.isEmpty());
        QVERIFY(writeText(folder + QStringLiteral("/memo.txt"), bytes));
        Library library;
        library.reload();
        QVERIFY(saveLeft(library));
        library.reload();
        QCOMPARE(library.items().size(), 1);
        QVERIFY2(library.message().contains(folder), qPrintable(library.message()));
        QFile kept(folder + QStringLiteral("/memo.txt"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), bytes);
        QVERIFY(saveLeft(library));
        library.reload();
        QCOMPARE(library.items().size(), 1);
    }

    // What saves cut short left in the recordings folder goes at the next
    // start and is never listed; a save still running keeps its folder.
    void halfMadeSavesAreRemoved()
    {
        clearLibrary();
        const QString root = Library::root();
        const QString dead = root + QStringLiteral("/.saving-2026-01-01_100000-abc");
        Recording record;
        record.id = QStringLiteral("2026-01-01_100000");
        record.title = QStringLiteral("途中");
        record.audioName = QStringLiteral("audio.m4a");
        QVERIFY(writeText(dead + QStringLiteral("/info.json"), record.encode()));
        QVERIFY(writeText(dead + QStringLiteral("/mic.caf"), QByteArray(100000, '\1')));
        QVERIFY(writeText(dead + u'/' + FolderClaim::lockName(), QByteArray("1\n")));
        const QString running = root + QStringLiteral("/.saving-2026-01-01_110000-def");
        QVERIFY(QDir().mkpath(running));
        const std::unique_ptr<FolderClaim> held = FolderClaim::take(running);
        QVERIFY(held);
        // A saved recording with a temporary file of a write cut short.
        const QString saved = root + QStringLiteral("/2026-01-01_090000");
        record.id = QStringLiteral("2026-01-01_090000");
        QVERIFY(writeText(saved + QStringLiteral("/info.json"), record.encode()));
        const QString stale = saved + QStringLiteral("/.info.json.k3j2h1.tmp");
        const QString fresh = saved + QStringLiteral("/.info.json.a1b2c3.tmp");
        QVERIFY(writeText(stale, QByteArray("{\"id\":")));
        QVERIFY(writeText(fresh, QByteArray("{\"id\":")));
        {
            QFile old(stale);
            QVERIFY(old.open(QIODevice::ReadWrite));
            QVERIFY(old.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        Library library;
        library.reload();
        QCOMPARE(library.items().size(), 1);
        QVERIFY(saveLeft(library));
        QVERIFY(!QFileInfo::exists(dead));
        QVERIFY(QFileInfo::exists(running));
        QVERIFY(!QFileInfo::exists(stale));
        QVERIFY(QFileInfo::exists(fresh));
        library.reload();
        QCOMPARE(library.items().size(), 1);
        QCOMPARE(library.items().first().id, QStringLiteral("2026-01-01_090000"));
    }

    // A capture whose meeting is in the library already (a kill after the
    // recording was put in place, before the capture was removed) is never
    // saved again: it goes.
    void savedCaptureIsNotSavedAgain()
    {
        clearLibrary();
        const QString folder = killedCapture(QStringLiteral("一度だけ"));
        QVERIFY(!folder.isEmpty());
        Library library;
        library.reload();
        QVERIFY(saveLeft(library));
        library.reload();
        QCOMPARE(library.items().size(), 1);
        QVERIFY(!QFileInfo::exists(folder));
        // The same capture, as such a kill leaves it.
        QVERIFY(writeText(folder + QStringLiteral("/mic.caf"), QByteArray(100000, '\1')));
        QVERIFY(writeText(folder + QStringLiteral("/memo.txt"), QStringLiteral("一度だけ").toUtf8()));
        QVERIFY(saveLeft(library));
        library.reload();
        QCOMPARE(library.items().size(), 1);
        QVERIFY(!QFileInfo::exists(folder));
    }

private:
    static void clearLibrary()
    {
        QDir(Library::root()).removeRecursively();
        QDir(capturesFolder()).removeRecursively();
        QDir().mkpath(capturesFolder());
    }

    // A real capture with two seconds of sound, left by a process killed as
    // a crash kills it; its folder.
    static QString killedCapture(const QString &memo)
    {
        Probe probe;
        if (!probe.start())
            return {};
        QElapsedTimer clock;
        clock.start();
        while (probe.micBytes() <= 4096 + 2 * 44100 * 4 && clock.elapsed() < 30000)
            QTest::qWait(50);
        if (!memo.isEmpty() && !writeText(probe.folder + QStringLiteral("/memo.txt"), memo.toUtf8()))
            return {};
        probe.process.kill();
        probe.process.waitForFinished(10000);
        return probe.micBytes() > 4096 ? probe.folder : QString();
    }
};

QTEST_MAIN(TestLeftCaptures)
#include "tst_leftcaptures.moc"
