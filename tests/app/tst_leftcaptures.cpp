// Captures left by runs of the app that died are saved at the next start;
// the capture of a process still running is never touched. The captures are
// made by real capture processes (vintrel_captureprobe) on the world's sound
// server, killed with SIGKILL as a crash would end them.
#include "apptestkit.h"

#include "Vintrel/app/core/leftcaptures.h"
#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/recording/meetingrecorder.h"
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
};

QTEST_MAIN(TestLeftCaptures)
#include "tst_leftcaptures.moc"
