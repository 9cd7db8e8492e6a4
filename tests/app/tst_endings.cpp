// The real program ended every way a user or the system ends it: Ctrl+Q and
// the window's close button, -quit while recording, signals, a crash. Each
// run is the built `vintrel`, started as a user starts it.
#include "apptestkit.h"
#include "realapp.h"

#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/app/mainwindow.h"
#include "Vintrel/app/recordingpanel.h"
#include "Vintrel/app/rootview.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/recording/recording.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <csignal>

using namespace vintrel;
using namespace vintrel::apptest;

namespace {

QStringList captureFolders(const RealApp &app)
{
    QStringList out;
    const QDir captures(app.dataFolder() + QStringLiteral("/captures"));
    for (const QString &name : captures.entryList({QStringLiteral("meeting-*")}, QDir::Dirs | QDir::NoDotAndDotDot))
        out << captures.filePath(name);
    return out;
}

// A capture runs and its microphone track has sound in it.
bool recordingRuns(const RealApp &app)
{
    const QStringList folders = captureFolders(app);
    return folders.size() == 1 && QFileInfo(folders.first() + QStringLiteral("/mic.caf")).size() > 4096 * 4;
}

struct Stored {
    QString id;
    QJsonObject info;
    QString memo;
};

QList<Stored> storedRecordings(const RealApp &app)
{
    QList<Stored> out;
    const QDir root(app.dataFolder() + QStringLiteral("/recordings"));
    for (const QString &name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QFile info(root.filePath(name + QStringLiteral("/info.json")));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        Stored s;
        s.id = name;
        s.info = QJsonDocument::fromJson(info.readAll()).object();
        QFile memo(root.filePath(name + QStringLiteral("/memo.txt")));
        if (memo.open(QIODevice::ReadOnly))
            s.memo = QString::fromUtf8(memo.readAll());
        out << s;
    }
    return out;
}

} // namespace

class TestEndings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        for (const char *tool : {"xdotool", "Xvfb", "openbox", "dbus-daemon", "xprop"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QFAIL(qPrintable(QStringLiteral("%1 is missing: run scripts/setup").arg(QLatin1String(tool))));
        }
    }

    // Ctrl+Q and the window's close button end the app at once when nothing
    // records; with -quit, also in the middle of a recording.
    void quitEnds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("recording");
        QTest::newRow("Ctrl+Q, idle") << "ctrl+q" << false;
        QTest::newRow("close button, idle") << "close" << false;
        QTest::newRow("Ctrl+Q, recording with -quit") << "ctrl+q" << true;
        QTest::newRow("close button, recording with -quit") << "close" << true;
    }
    void quitEnds()
    {
        QFETCH(QString, how);
        QFETCH(bool, recording);
        QTemporaryDir dir;
        RealApp app;
        QStringList arguments{QStringLiteral("-snapshot")};
        if (recording)
            arguments << QStringLiteral("-quit");
        QVERIFY2(app.start(RealApp::makeHome(dir.path()), arguments), qPrintable(app.failure));
        if (recording) {
            QVERIFY(app.key(QStringLiteral("ctrl+shift+r")));
            QTRY_VERIFY_WITH_TIMEOUT(recordingRuns(app), 30000);
        }
        if (how == u"close") {
            QVERIFY(app.closeWindow());
            // As a user clicks again when the first click got lost on its
            // way through the window manager.
            for (int i = 0; i < 10 && !app.waitForExit(3000, 0); ++i)
                QVERIFY(app.closeWindow());
        } else {
            QVERIFY(app.key(how));
        }
        QVERIFY2(app.waitForExit(60000, 0), qPrintable(app.ending()));
        // -quit throws the recording away: nothing new in the library.
        QVERIFY(storedRecordings(app).isEmpty());
    }

    // As a user does it: record, stop with Ctrl+Shift+R, quit with Ctrl+Q
    // (at once, while the save may still run): the recording is stored with
    // its memo and the app ends with 0.
    void recordStopAndQuit()
    {
        QTemporaryDir dir;
        RealApp app;
        QVERIFY2(app.start(RealApp::makeHome(dir.path())), qPrintable(app.failure));
        const QString memo = QStringLiteral("next: send the minutes");
        QString capture;
        recordWithMemo(app, memo, &capture);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(app.key(QStringLiteral("ctrl+shift+r")));
        QVERIFY(app.key(QStringLiteral("ctrl+q")));
        QVERIFY2(app.waitForExit(120000, 0), qPrintable(app.ending()));
        const QList<Stored> stored = storedRecordings(app);
        QCOMPARE(stored.size(), 1);
        verifyMeeting(stored.first(), memo, 2.0);
        QVERIFY(!QFileInfo::exists(capture));
    }

    // Ended from outside while recording, with a memo typed: the recording
    // is saved as a stop saves it, memo included, and the app ends with 0.
    void endedFromOutsideKeepsTheRecording_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void endedFromOutsideKeepsTheRecording()
    {
        QFETCH(int, signalNumber);
        QTemporaryDir dir;
        RealApp app;
        QVERIFY2(app.start(RealApp::makeHome(dir.path())), qPrintable(app.failure));
        const QString memo = QStringLiteral("decided: budget by friday");
        QString capture;
        recordWithMemo(app, memo, &capture);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(app.signal(signalNumber));
        QVERIFY2(app.waitForExit(120000, 0), qPrintable(app.ending()));
        const QList<Stored> stored = storedRecordings(app);
        QCOMPARE(stored.size(), 1);
        verifyMeeting(stored.first(), memo, 2.0);
        QVERIFY(!QFileInfo::exists(capture));
    }

    // Killed in the middle of a recording (SIGKILL, as a crash): the next
    // start saves what was recorded and typed, and removes the capture.
    void killedRecordingIsSavedAtTheNextStart()
    {
        QTemporaryDir dir;
        const QString home = RealApp::makeHome(dir.path());
        QString capture;
        const QString memo = QStringLiteral("crash memo: call the vendor");
        {
            RealApp app;
            QVERIFY2(app.start(home), qPrintable(app.failure));
            recordWithMemo(app, memo, &capture);
            if (QTest::currentTestFailed())
                return;
            app.kill();
            QCOMPARE(app.process()->exitStatus(), QProcess::CrashExit);
            // Left as it was: tracks and memo.
            QVERIFY(QFileInfo(capture + QStringLiteral("/mic.caf")).size() > 4096);
            QVERIFY(storedRecordings(app).isEmpty());
        }
        RealApp again;
        QVERIFY2(again.start(home), qPrintable(again.failure));
        QTRY_COMPARE_WITH_TIMEOUT(storedRecordings(again).size(), 1, 120000);
        verifyMeeting(storedRecordings(again).first(), memo, 2.0);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(capture), 30000);
        QVERIFY(again.key(QStringLiteral("ctrl+q")));
        QVERIFY2(again.waitForExit(60000, 0), qPrintable(again.ending()));
    }

    // Killed (SIGKILL) at each step of a save, after a stop or during the
    // start-up save of a capture left by a crash: the next start gives
    // exactly one recording of the meeting, with its own date and memo, and
    // nothing half-made is left in the recordings folder.
    void killedMidSaveGivesOneRecording_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("atStart");
        for (const char *step : {"save-staged", "save-mixed", "save-written", "save-renamed", "save-removing",
                                 "save-done"})
            QTest::addRow("stop, %s", step) << QString::fromLatin1(step) << false;
        for (const char *step : {"save-staged", "save-written", "save-renamed"})
            QTest::addRow("start-up save, %s", step) << QString::fromLatin1(step) << true;
    }
    void killedMidSaveGivesOneRecording()
    {
        QFETCH(QString, step);
        QFETCH(bool, atStart);
        QTemporaryDir dir;
        const QString home = RealApp::makeHome(dir.path());
        const QString memo = QStringLiteral("killed mid-save: keep this");
        QString capture;
        QDateTime started;
        {
            RealApp app;
            QVERIFY2(startKillingAt(app, home, atStart ? QString() : step), qPrintable(app.failure));
            recordWithMemo(app, memo, &capture);
            if (QTest::currentTestFailed())
                return;
            started = startedIn(capture);
            QVERIFY(started.isValid());
            if (atStart) {
                app.kill();
            } else {
                QVERIFY(app.key(QStringLiteral("ctrl+shift+r")));
                QVERIFY(app.process()->waitForFinished(120000));
            }
            QCOMPARE(app.process()->exitStatus(), QProcess::CrashExit);
        }
        if (atStart) {
            // The start-up save of the left capture dies at that step.
            RealApp app;
            qputenv("VINTREL_TEST_KILL_AT", step.toUtf8());
            const bool launched = app.launch(home);
            qunsetenv("VINTREL_TEST_KILL_AT");
            QVERIFY2(launched, qPrintable(app.failure));
            QVERIFY(app.process()->waitForFinished(120000));
            QCOMPARE(app.process()->exitStatus(), QProcess::CrashExit);
        }
        RealApp again;
        QVERIFY2(again.start(home), qPrintable(again.failure));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(capture), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(recordingsFolderEntries(again).size() == 1, 60000);
        // Ctrl+Q waits for any save still running: after it, nothing more comes.
        QVERIFY(again.key(QStringLiteral("ctrl+q")));
        QVERIFY2(again.waitForExit(120000, 0), qPrintable(again.ending()));
        const QList<Stored> stored = storedRecordings(again);
        QCOMPARE(stored.size(), 1);
        verifyMeeting(stored.first(), memo, 2.0);
        const std::optional<Recording> record = Recording::fromJson(stored.first().info);
        QVERIFY(record);
        QVERIFY2(qAbs(record->dateTime().msecsTo(started)) < 1000,
                 qPrintable(record->dateTime().toString(Qt::ISODateWithMs) + u' ' + started.toString(Qt::ISODateWithMs)));
        // No hidden half-made folder and no lock file in the recording.
        QCOMPARE(recordingsFolderEntries(again), QStringList{stored.first().id});
        QVERIFY(!QFileInfo::exists(again.dataFolder() + QStringLiteral("/recordings/") + stored.first().id
                                   + QStringLiteral("/.owner")));
    }

private:
    // Starts the app so that it kills itself at `step` of a save (none when empty).
    static bool startKillingAt(RealApp &app, const QString &home, const QString &step)
    {
        if (!step.isEmpty())
            qputenv("VINTREL_TEST_KILL_AT", step.toUtf8());
        const bool started = app.start(home);
        qunsetenv("VINTREL_TEST_KILL_AT");
        return started;
    }

    static QStringList recordingsFolderEntries(const RealApp &app)
    {
        return QDir(app.dataFolder() + QStringLiteral("/recordings"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    static QDateTime startedIn(const QString &capture)
    {
        QFile file(capture + QStringLiteral("/capture.json"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QDateTime::fromString(
            QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("started")).toString(),
            Qt::ISODateWithMs);
    }

    // Where the live panel's memo editor is in a window of `size`: the same
    // window built here, in the same world, lays out the same.
    QPoint memoEditorAt(QSize size)
    {
        Library library;
        PendingWork pending;
        MainWindow window(library, pending, {QStringLiteral("vintrel"), QStringLiteral("-snapshot")});
        window.resize(size);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return {};
        window.toggleRecordingAction()->trigger();
        QPoint at;
        if (RecordingPanel *panel = window.rootView()->panel()) {
            QTest::qWait(50);
            QPlainTextEdit *editor = panel->memoEditor();
            at = editor->mapTo(&window, editor->rect().center());
        }
        window.rootView()->meeting()->discard();
        return at;
    }

    // Starts a recording with Ctrl+Shift+R and types the memo into the live
    // panel; returns when the memo is kept in the capture folder.
    void recordWithMemo(RealApp &app, const QString &memo, QString *capture)
    {
        QVERIFY(app.key(QStringLiteral("ctrl+shift+r")));
        QTRY_VERIFY_WITH_TIMEOUT(recordingRuns(app), 30000);
        *capture = captureFolders(app).value(0);
        const QSize size = app.windowSize();
        QVERIFY(size.isValid());
        const QPoint at = memoEditorAt(size);
        QVERIFY(!at.isNull());
        QVERIFY(app.clickAndType(at, memo));
        // Kept as typed, before any stop.
        QTRY_COMPARE_WITH_TIMEOUT(readText(*capture + QStringLiteral("/memo.txt")), memo, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(*capture + QStringLiteral("/mic.caf")).size() > 4096 + 3 * 44100 * 4, 30000);
    }

    static QString readText(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static void verifyMeeting(const Stored &stored, const QString &memo, double atLeast)
    {
        QVERIFY2(stored.info.value(QStringLiteral("title")).toString().startsWith(QStringLiteral("会議 ")),
                 qPrintable(stored.info.value(QStringLiteral("title")).toString()));
        QCOMPARE(stored.memo, memo);
        QVERIFY2(stored.info.value(QStringLiteral("duration")).toDouble() >= atLeast,
                 qPrintable(QString::number(stored.info.value(QStringLiteral("duration")).toDouble())));
        QVERIFY(stored.info.value(QStringLiteral("tracks")).toArray().contains(QStringLiteral("mic.caf")));
    }
};

QTEST_MAIN(TestEndings)
#include "tst_endings.moc"
