#include "application.h"

#include "mainwindow.h"
#include "rootview.h"
#include "sheets.h"

#include "Vintrel/app/core/apprules.h"
#include "Vintrel/app/core/commandhub.h"
#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/app/core/singleinstance.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/meetingrecorder.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QProgressDialog>
#include <QPushButton>
#include <QSessionManager>
#include <cstdio>

namespace vintrel {

App::App(const QStringList &arguments, QObject *parent)
    // exit(), not quit(): quit() would first ask every window to close, and
    // closing the main window is itself a request to quit.
    : QObject(parent), quit([] { QCoreApplication::exit(0); }), m_arguments(arguments), m_library(new Library(this)),
      m_pending(new PendingWork(this))
{
    // Loaded before the window first draws.
    m_library->reload();
    m_window = new MainWindow(*m_library, *m_pending, arguments);
    connect(m_window, &MainWindow::quitRequested, this, &App::requestQuit);
    connect(m_window, &MainWindow::settingsRequested, this, &App::showSettings);
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
            if (!quitNeedsConfirmation(recordingInProgress(), m_arguments))
                return;
            // A session that ends without asking would lose the recording.
            if (!manager.allowsInteraction()) {
                manager.cancel();
                return;
            }
            if (!confirmQuitWhileRecording(m_window))
                manager.cancel();
            manager.release();
        });
    }
}

App::~App()
{
    delete m_settings;
    delete m_window;
}

QMessageBox *App::makeQuitAlert(QWidget *parent)
{
    auto *alert = new QMessageBox(parent);
    alert->setObjectName(QStringLiteral("quitAlert"));
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(QStringLiteral("Vintrel"));
    alert->setText(QStringLiteral("録音中です"));
    alert->setInformativeText(QStringLiteral("先に録音を止めてください。止めずに終了すると、この録音は残りません。"));
    QPushButton *keep = alert->addButton(QStringLiteral("録音を続ける"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepRecording"));
    QPushButton *discard = alert->addButton(QStringLiteral("録音を捨てて終了"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discardAndQuit"));
    // Return, Escape and the close button all keep the recording.
    alert->setDefaultButton(keep);
    alert->setEscapeButton(keep);
    return alert;
}

bool App::confirmQuitWhileRecording(QWidget *parent)
{
    QMessageBox *alert = makeQuitAlert(parent);
    alert->exec();
    const bool discard = alert->clickedButton()
        && alert->clickedButton()->objectName() == QStringLiteral("discardAndQuit");
    delete alert;
    return discard;
}

void App::requestQuit()
{
    if (m_quitting)
        return;
    const bool recording = recordingInProgress();
    if (quitNeedsConfirmation(recording, m_arguments) && !confirmQuitWhileRecording(m_window))
        return;
    m_quitting = true;
    if (recording) {
        // The capture is not saved: its files are closed and stay in the
        // capture folder.
        if (MeetingRecorder *meeting = m_window->rootView()->meeting())
            meeting->stop();
    }
    m_pending->setClosing(true);
    if (m_pending->idle()) {
        finishQuit();
        return;
    }
    // Their last steps run on the event loop: ending it now would lose them.
    m_waitNote = new QProgressDialog(QStringLiteral("保存と取り込みが終わるのを待っています。終わると終了します…"),
                                     QStringLiteral("終了しない"), 0, 0, m_window);
    m_waitNote->setObjectName(QStringLiteral("quitWaitNote"));
    m_waitNote->setWindowTitle(QStringLiteral("Vintrel"));
    m_waitNote->setWindowModality(Qt::WindowModal);
    m_waitNote->setMinimumDuration(0);
    m_waitNote->setAutoClose(false);
    m_waitNote->setAutoReset(false);
    connect(m_waitNote, &QProgressDialog::canceled, this, &App::cancelQuit);
    connect(m_pending, &PendingWork::becameIdle, this, &App::finishQuit);
    m_waitNote->show();
}

void App::cancelQuit()
{
    disconnect(m_pending, &PendingWork::becameIdle, this, &App::finishQuit);
    m_pending->setClosing(false);
    m_quitting = false;
    if (m_waitNote) {
        m_waitNote->deleteLater();
        m_waitNote = nullptr;
    }
}

void App::finishQuit()
{
    disconnect(m_pending, &PendingWork::becameIdle, this, &App::finishQuit);
    if (m_waitNote) {
        m_waitNote->hide();
        m_waitNote->deleteLater();
        m_waitNote = nullptr;
    }
    m_window->rootView()->prepareToQuit();
    m_window->allowClose();
    if (quit)
        quit();
}

void App::showSettings()
{
    m_settings = makeSettingsWindow();
}

void App::activate()
{
    m_window->bringToFront();
}

int runApp(int argc, char **argv)
{
    if (const std::optional<QString> missing = missingDisplayMessage(QProcessEnvironment::systemEnvironment())) {
        std::fprintf(stderr, "%s\n", missing->toLocal8Bit().constData());
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vintrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vintrel"));
    QApplication::setDesktopFileName(QStringLiteral("vintrel"));
    // The quit guard decides when the app ends, not the last closed window.
    QApplication::setQuitOnLastWindowClosed(false);
    installQtJapanese();

    SingleInstance instance;
    if (!instance.claim())
        return 0;

    App app(QCoreApplication::arguments());
    QObject::connect(&instance, &SingleInstance::activationRequested, &app, &App::activate);
    app.window()->show();
    return application.exec();
}

} // namespace vintrel
