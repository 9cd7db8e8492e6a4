#pragma once
// The built `vintrel` run as a user runs it, in a corner of the test world of
// its own (shared by the runs of one test process): its own X display (Xvfb with openbox, so that no other test's
// window takes the keyboard), its own session bus (so that the one-instance
// name of another test's app is not in the way), and the home folder the test
// gives it. The world's sound server is shared. Keys reach it through XTest
// (xdotool); the window manager closes its window as the close button does.
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QProcess>
#include <QSize>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <csignal>
#include <memory>

namespace vintrel::apptest {

class RealApp {
public:
    ~RealApp() { stopAll(); }

    // A home folder with its XDG folders, for one or more runs of the app.
    static QString makeHome(const QString &under)
    {
        const QString home = under + QStringLiteral("/home");
        for (const char *sub : {"/.local/share", "/.config", "/.cache"})
            QDir().mkpath(home + QLatin1String(sub));
        return home;
    }

    // Starts the display and the bus (once) and then the app with `arguments`.
    // Returns false (with the reason in `failure`) when something does not come up.
    bool start(const QString &home, const QStringList &arguments = {QStringLiteral("-snapshot")})
    {
        return launch(home, arguments) && waitForWindow();
    }

    // Only starts the process (for a run that may end before its window shows).
    bool launch(const QString &home, const QStringList &arguments = {QStringLiteral("-snapshot")})
    {
        if (!startDisplay() || !startBus())
            return false;
        m_home = home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("DISPLAY"), m_display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        m_app = std::make_unique<QProcess>();
        m_app->setProcessEnvironment(env);
        m_app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_app->start(test::binPath(QStringLiteral("vintrel")), arguments);
        if (!m_app->waitForStarted(30000)) {
            failure = QStringLiteral("vintrel did not start");
            return false;
        }
        return true;
    }

    // Waits for the main window of a launched app to be mapped and managed.
    bool waitForWindow()
    {
        // The main window, once it is mapped.
        QProcess search;
        search.setProcessEnvironment(displayEnvironment());
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                                 QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                                 QString::number(m_app->processId())});
        if (!search.waitForFinished(90000)) {
            search.kill();
            search.waitForFinished();
            failure = QStringLiteral("no window of vintrel appeared");
            return false;
        }
        m_window = QString::fromUtf8(search.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts).value(0);
        if (m_window.isEmpty()) {
            failure = QStringLiteral("no window of vintrel appeared");
            return false;
        }
        // Managed by the window manager (it has put its frame around it):
        // before that, a close request for it goes nowhere.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000) {
            QProcess xprop;
            xprop.setProcessEnvironment(displayEnvironment());
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), m_window, QStringLiteral("_NET_FRAME_EXTENTS")});
            xprop.waitForFinished(10000);
            if (xprop.readAllStandardOutput().contains("="))
                return true;
            QThread::msleep(50);
        }
        failure = QStringLiteral("the window manager did not take the window");
        return false;
    }

    QProcess *process() const { return m_app.get(); }
    qint64 pid() const { return m_app ? m_app->processId() : 0; }
    QString window() const { return m_window; }
    QString home() const { return m_home; }
    QString dataFolder() const { return m_home + QStringLiteral("/.local/share/TamselWard"); }

    // The window's size as its window manager gave it.
    QSize windowSize() const
    {
        QProcess tool;
        tool.setProcessEnvironment(displayEnvironment());
        tool.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), m_window});
        if (!tool.waitForFinished(30000))
            return {};
        int width = -1, height = -1;
        for (const QString &line : QString::fromUtf8(tool.readAllStandardOutput()).split(u'\n')) {
            if (line.startsWith(QStringLiteral("WIDTH=")))
                width = line.mid(6).toInt();
            else if (line.startsWith(QStringLiteral("HEIGHT=")))
                height = line.mid(7).toInt();
        }
        return width > 0 && height > 0 ? QSize(width, height) : QSize();
    }

    // Runs xdotool on the app's display.
    bool xdotool(const QStringList &arguments) const
    {
        QProcess tool;
        tool.setProcessEnvironment(displayEnvironment());
        tool.start(QStringLiteral("xdotool"), arguments);
        return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

    // Brings the window forward and presses the keys ("ctrl+q", "ctrl+shift+r").
    bool key(const QString &keys) const
    {
        return xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_window})
            && xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
    }

    // Clicks at a point of the window (its own coordinates) and types ASCII text.
    bool clickAndType(QPoint at, const QString &text) const
    {
        return xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_window})
            && xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), m_window, QString::number(at.x()),
                        QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")})
            && xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
    }

    // The window manager's close, as a user asks for it: openbox's Alt+F4,
    // which it turns into WM_DELETE_WINDOW like its close button. (A bare
    // _NET_CLOSE_WINDOW from another client was now and then ignored.)
    bool closeWindow() const { return key(QStringLiteral("alt+F4")); }

    bool signal(int number) const { return pid() > 0 && ::kill(pid_t(pid()), number) == 0; }

    // Waits for the app to end; true when it ended by itself with `code`.
    bool waitForExit(int ms, int code = 0)
    {
        if (!m_app)
            return false;
        if (m_app->state() != QProcess::NotRunning && !m_app->waitForFinished(ms))
            return false;
        return m_app->exitStatus() == QProcess::NormalExit && m_app->exitCode() == code;
    }

    // How the app ended, for a failure message.
    QString ending() const
    {
        if (!m_app)
            return QStringLiteral("not started");
        if (m_app->state() != QProcess::NotRunning)
            return QStringLiteral("still running");
        return m_app->exitStatus() == QProcess::NormalExit ? QStringLiteral("exit status %1").arg(m_app->exitCode())
                                                           : QStringLiteral("crashed (signal)");
    }

    // Ends the app hard (when a test failed half-way, or to crash it).
    void kill()
    {
        if (m_app && m_app->state() != QProcess::NotRunning) {
            m_app->kill();
            m_app->waitForFinished(30000);
        }
    }

    QString failure;

private:
    QProcessEnvironment displayEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        return env;
    }

    // One display and one bus for all the runs of a test process: the app
    // of one test has ended before the next one starts.
    struct Shared {
        std::unique_ptr<QProcess> xvfb;
        std::unique_ptr<QProcess> openbox;
        std::unique_ptr<QProcess> bus;
        QString display;
        QString busAddress;
    };
    static Shared &shared()
    {
        static Shared *instance = [] {
            auto *s = new Shared;
            qAddPostRoutine([] {
                Shared &all = shared();
                for (std::unique_ptr<QProcess> *p : {&all.openbox, &all.xvfb, &all.bus}) {
                    if (*p && (*p)->state() != QProcess::NotRunning) {
                        (*p)->terminate();
                        if (!(*p)->waitForFinished(5000)) {
                            (*p)->kill();
                            (*p)->waitForFinished(5000);
                        }
                    }
                }
            });
            return s;
        }();
        return *instance;
    }

    bool startDisplay()
    {
        Shared &all = shared();
        if (!all.display.isEmpty() && all.openbox && all.openbox->state() == QProcess::Running) {
            m_display = all.display;
            return true;
        }
        std::unique_ptr<QProcess> &xvfb = all.xvfb;
        std::unique_ptr<QProcess> &openbox = all.openbox;
        xvfb = std::make_unique<QProcess>();
        xvfb->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                               QStringLiteral("-screen"), QStringLiteral("0"),
                                               QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                               QStringLiteral("tcp")});
        QByteArray number;
        QElapsedTimer clock;
        clock.start();
        while (!number.contains('\n') && clock.elapsed() < 30000 && xvfb->state() != QProcess::NotRunning) {
            xvfb->waitForReadyRead(200);
            number += xvfb->readAllStandardOutput();
        }
        if (!number.contains('\n')) {
            failure = QStringLiteral("Xvfb did not come up");
            return false;
        }
        m_display = u':' + QString::fromUtf8(number).trimmed();
        all.display = m_display;
        openbox = std::make_unique<QProcess>();
        openbox->setProcessEnvironment(displayEnvironment());
        openbox->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        // openbox is up once it names itself on the root window.
        clock.restart();
        while (clock.elapsed() < 120000) {
            QProcess xprop;
            xprop.setProcessEnvironment(displayEnvironment());
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            xprop.waitForFinished(10000);
            if (xprop.readAllStandardOutput().contains("window id"))
                return true;
            QThread::msleep(50);
        }
        failure = QStringLiteral("openbox did not come up");
        return false;
    }

    bool startBus()
    {
        Shared &all = shared();
        if (!all.busAddress.isEmpty() && all.bus && all.bus->state() == QProcess::Running) {
            m_busAddress = all.busAddress;
            return true;
        }
        std::unique_ptr<QProcess> &bus = all.bus;
        bus = std::make_unique<QProcess>();
        bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--print-address=1")});
        QByteArray line;
        QElapsedTimer clock;
        clock.start();
        while (!line.contains('\n') && clock.elapsed() < 30000 && bus->state() != QProcess::NotRunning) {
            bus->waitForReadyRead(200);
            line += bus->readAllStandardOutput();
        }
        m_busAddress = QString::fromUtf8(line).trimmed();
        all.busAddress = m_busAddress;
        if (m_busAddress.isEmpty())
            failure = QStringLiteral("no session bus of its own");
        return !m_busAddress.isEmpty();
    }

    void stopAll() { kill(); }

    std::unique_ptr<QProcess> m_app;
    QString m_display;
    QString m_busAddress;
    QString m_window;
    QString m_home;
};

} // namespace vintrel::apptest
