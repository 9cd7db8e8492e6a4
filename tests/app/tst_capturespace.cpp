// A disk that fills up during a recording. The capture folder and the
// library each live on a small tmpfs of their own, mounted in a private
// mount namespace of this test process (root, or a user namespace where the
// system allows one), and the test fills them as another program would.
#include "apptestkit.h"

#include "Vintrel/app/core/leftcaptures.h"
#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/app/mainwindow.h"
#include "Vintrel/app/rootview.h"
#include "Vintrel/platform/mediainfo.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/shared/paths.h"
#include "support/testenv.h"

#include <QApplication>
#include <QLabel>
#include <QScopeGuard>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace vintrel;
using namespace vintrel::apptest;

namespace {

QString g_unavailable; // why no small disk could be made; empty when it was

bool writeAll(const char *path, const char *text)
{
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
    ::close(fd);
    return ok;
}

// Before any thread exists: a mount namespace covers only the threads made after it.
QString makeSmallDisks(const QString &home)
{
    const QString data = home + QStringLiteral("/.local/share/TamselWard");
    const QByteArray captures = QFile::encodeName(data + QStringLiteral("/captures"));
    const QByteArray recordings = QFile::encodeName(data + QStringLiteral("/recordings"));
    QDir().mkpath(QFile::decodeName(captures));
    QDir().mkpath(QFile::decodeName(recordings));
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return QStringLiteral("no private mount namespace here: ") + QString::fromLocal8Bit(std::strerror(errno));
        writeAll("/proc/self/setgroups", "deny");
        if (!writeAll("/proc/self/uid_map", QStringLiteral("%1 %1 1").arg(uid).toUtf8().constData())
            || !writeAll("/proc/self/gid_map", QStringLiteral("%1 %1 1").arg(gid).toUtf8().constData()))
            return QStringLiteral("no identity map in the user namespace");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("mounts cannot be made private: ") + QString::fromLocal8Bit(std::strerror(errno));
    for (const QByteArray &where : {captures, recordings}) {
        if (::mount("tmpfs", where.constData(), "tmpfs", 0, "size=24m,mode=0700") != 0)
            return QStringLiteral("no tmpfs: ") + QString::fromLocal8Bit(std::strerror(errno));
    }
    return QString();
}

// Fills the file system of `folder` up to the last byte, as another program
// writing a large file would.
QString fill(const QString &folder)
{
    const QString path = folder + QStringLiteral("/filler.bin");
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return QString();
    QByteArray block(1024 * 1024, '\1');
    for (qsizetype size = block.size(); size >= 1; size /= 2) {
        while (::write(fd, block.constData(), size_t(size)) == ssize_t(size)) {
        }
    }
    ::close(fd);
    return path;
}

struct Window {
    Library library;
    PendingWork pending;
    std::unique_ptr<MainWindow> window;
    Window()
    {
        library.reload();
        window = std::make_unique<MainWindow>(library, pending, QStringList{"vintrel", "-snapshot"});
        window->show();
    }
    ~Window()
    {
        if (window->rootView()->meeting()->recording())
            window->rootView()->meeting()->stop();
        QTRY_VERIFY_WITH_TIMEOUT(pending.idle(), 120000);
    }
    RootView *root() const { return window->rootView(); }
    MeetingRecorder *meeting() const { return window->rootView()->meeting(); }
};

} // namespace

class TestCaptureSpace : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!g_unavailable.isEmpty())
            QSKIP(qPrintable(g_unavailable));
    }

    void init() { clearRoot(); }
    // A test that failed half-way leaves no full disk to the next one.
    void cleanup()
    {
        QFile::remove(capturesFolder() + QStringLiteral("/filler.bin"));
        QFile::remove(Library::root() + QStringLiteral("/filler.bin"));
    }

    // The capture's disk fills up: the live panel says so at once, what was
    // written stays readable, and the stop saves it.
    void fullCaptureDisk()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.window->toggleRecordingAction()->trigger();
        QVERIFY(w.meeting()->recording());
        const QString capture = w.meeting()->folder();
        // Sound in the track first (a loaded machine may start it late).
        QTRY_VERIFY_WITH_TIMEOUT(mediaDuration(capture + QStringLiteral("/mic.caf")).value_or(0) >= 1.5, 30000);
        QVERIFY(w.root()->meetingBanner()->isHidden());
        const QString filler = fill(capturesFolder());
        QVERIFY(!filler.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!w.root()->meetingBanner()->isHidden(), 5000);
        const QString said = w.root()->meetingBanner()->findChild<QLabel *>()->text();
        QVERIFY2(said.startsWith(QStringLiteral("ディスクの空きが足りず、録音を書き込めていません（空き ")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("ここまでの録音は残っていて、止めると保存します")), qPrintable(said));
        screenshot(w.window.get(), QStringLiteral("disk-full-live-panel"));
        // Readable as it is, while the recording goes on.
        const std::optional<double> written = mediaDuration(capture + QStringLiteral("/mic.caf"));
        QVERIFY(written && *written >= 1.5);

        w.window->toggleRecordingAction()->trigger();
        // The banner was about that recording: it goes with it.
        QVERIFY(w.root()->meetingBanner()->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(w.pending.idle(), 120000);
        w.library.reload();
        QCOMPARE(w.library.items().size(), 1);
        QVERIFY2(w.library.items().first().duration >= *written - 0.5,
                 qPrintable(QString::number(w.library.items().first().duration)));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(capture), 30000);
        QFile::remove(filler);
    }

    // The library's disk is full at the stop: the capture is kept, the banner
    // says where, nothing half-made is left, and the next start saves it.
    void saveFailsForSpace()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.window->toggleRecordingAction()->trigger();
        QVERIFY(w.meeting()->recording());
        const QString capture = w.meeting()->folder();
        w.meeting()->setMemo(QStringLiteral("空きがないときのメモ"));
        QTRY_VERIFY_WITH_TIMEOUT(w.meeting()->elapsed() >= 2.0, 20000);
        const QString filler = fill(Library::root());
        QVERIFY(!filler.isEmpty());
        w.window->toggleRecordingAction()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.pending.idle(), 120000);
        const QString said = w.root()->libraryBanner()->text();
        QVERIFY(!w.root()->libraryBanner()->isHidden());
        QVERIFY2(said.contains(QStringLiteral("ディスクの空きが足りません")), qPrintable(said));
        // The space asked for is that of everything the save copies.
        qint64 total = 0;
        for (const char *track : {"/mic.caf", "/system.caf"}) {
            const qint64 size = QFileInfo(capture + QLatin1String(track)).size();
            if (size > 4096)
                total += size;
        }
        const QString needed = QStringLiteral("必要 ") + QString::number((total + 1024 * 1024 - 1) / (1024 * 1024))
            + QStringLiteral(" MB）");
        QVERIFY2(said.contains(needed), qPrintable(said + u' ' + needed));
        QVERIFY2(said.contains(QStringLiteral("（録音は ") + capture + QStringLiteral(" に残っています）")), qPrintable(said));
        screenshot(w.window.get(), QStringLiteral("save-failed-for-space"));
        QVERIFY(QFileInfo(capture + QStringLiteral("/mic.caf")).size() > 4096);
        QCOMPARE(rootEntries(), QStringList{QStringLiteral("filler.bin")});

        // Space again; the next start saves it, memo included.
        QFile::remove(filler);
        PendingWork pending;
        bool done = false;
        saveLeftCaptures(w.library, pending, [&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
        w.library.reload();
        QCOMPARE(w.library.items().size(), 1);
        QCOMPARE(w.library.items().first().memoText(), QStringLiteral("空きがないときのメモ"));
        QVERIFY(w.library.items().first().duration >= 1.5);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(capture), 30000);
    }

    // The memo typed while both disks are full is never lost: its write is
    // tried again without another keystroke once there is space, the failed
    // save keeps it with the capture, and the next start saves it.
    void memoTypedOnFullDisks()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.window->toggleRecordingAction()->trigger();
        QVERIFY(w.meeting()->recording());
        const QString capture = w.meeting()->folder();
        QTRY_VERIFY_WITH_TIMEOUT(mediaDuration(capture + QStringLiteral("/mic.caf")).value_or(0) >= 1.5, 30000);
        const QString captureFiller = fill(capturesFolder());
        const QString libraryFiller = fill(Library::root());
        QVERIFY(!captureFiller.isEmpty() && !libraryFiller.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!w.root()->meetingBanner()->isHidden(), 5000);
        const QString memo = QStringLiteral("ディスクが満杯のあとで打ったメモ");
        w.meeting()->setMemo(memo);
        w.window->toggleRecordingAction()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.pending.idle(), 120000);
        QVERIFY(!w.root()->libraryBanner()->isHidden());
        QVERIFY(w.meeting()->memo().isEmpty());
        // Space on the capture's disk: the memo reaches it by itself.
        QFile::remove(captureFiller);
        QTRY_COMPARE_WITH_TIMEOUT(readText(capture + QStringLiteral("/memo.txt")), memo, 30000);

        QFile::remove(libraryFiller);
        PendingWork pending;
        bool done = false;
        saveLeftCaptures(w.library, pending, [&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
        w.library.reload();
        QCOMPARE(w.library.items().size(), 1);
        QCOMPARE(w.library.items().first().memoText(), memo);
    }

    // Capture and library on one disk that is almost full: the tracks are
    // moved into the recording, not copied, so the save needs no room for them.
    void oneDiskSaveNeedsNoRoomForTracks()
    {
        const QByteArray data = QFile::encodeName(QFileInfo(Library::root()).absolutePath());
        QVERIFY2(::mount("tmpfs", data.constData(), "tmpfs", 0, "size=24m,mode=0700") == 0, std::strerror(errno));
        const auto unmount = qScopeGuard([&] { ::umount2(data.constData(), MNT_DETACH); });
        QVERIFY(QDir().mkpath(capturesFolder()));
        QVERIFY(QDir().mkpath(Library::root()));
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.window->toggleRecordingAction()->trigger();
        QVERIFY(w.meeting()->recording());
        const QString capture = w.meeting()->folder();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(capture + QStringLiteral("/mic.caf")).size() > 1024 * 1024, 60000);
        const QDateTime started = w.meeting()->started();
        QVERIFY(w.meeting()->stop());
        const qint64 micBytes = QFileInfo(capture + QStringLiteral("/mic.caf")).size();
        // Full, but for room for the mix and the record.
        const QString filler = fill(capturesFolder());
        QVERIFY(!filler.isEmpty());
        QVERIFY(QFile::resize(filler, QFileInfo(filler).size() - 512 * 1024));

        bool done = false;
        std::optional<Recording> saved;
        w.library.save(capture, QStringLiteral("会議"), started, QStringLiteral("同じディスク"),
                       [&](std::optional<Recording> r) {
                           saved = r;
                           done = true;
                       });
        QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
        w.meeting()->releaseCapture(capture);
        QVERIFY2(saved, qPrintable(w.library.message()));
        QCOMPARE(QFileInfo(saved->filePath(QStringLiteral("mic.caf"))).size(), micBytes);
        QCOMPARE(saved->memoText(), QStringLiteral("同じディスク"));
        QVERIFY(!QFileInfo::exists(capture));
        QFile::remove(filler);
        clearRoot();
    }

private:
    static QString readText(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

int main(int argc, char **argv)
{
    const QString home = test::useFreshHome();
    g_unavailable = makeSmallDisks(home);
    QApplication app(argc, argv);
    TestCaptureSpace test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_capturespace.moc"
