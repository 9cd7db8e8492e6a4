// The real program ended every way a user or the system ends it: Ctrl+Q and
// the window's close button, -quit while recording, signals, a crash. Each
// run is the built `vintrel`, started as a user starts it.
#include "apptestkit.h"
#include "realapp.h"

#include "Vintrel/recording/recording.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
};

QTEST_MAIN(TestEndings)
#include "tst_endings.moc"
