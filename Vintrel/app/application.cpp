#include "application.h"

#include "mainwindow.h"
#include "rootview.h"
#include "sheets.h"

#include "Vintrel/app/core/apprules.h"
#include "Vintrel/app/core/commandhub.h"
#include "Vintrel/app/core/leftcaptures.h"
#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/app/core/quitsignals.h"
#include "Vintrel/app/core/singleinstance.h"
#include "Vintrel/delivery/webhooksecret.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/platform/localmodel.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/recording/player.h"
#include "Vintrel/shared/workpools.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/askhistory.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QProgressDialog>
#include <QPushButton>
#include <QSessionManager>
#include <QtConcurrent>
#include <cstdio>

namespace vintrel {

App::App(const QStringList &arguments, QObject *parent)
    // exit(), not quit(): quit() would first ask every window to close, and
    // closing the main window is itself a request to quit.
    : QObject(parent), quit([] { QCoreApplication::exit(0); }), m_arguments(arguments), m_library(new Library(this)),
      m_pending(new PendingWork(this))
{
    // Read on a worker: the window shows at once, its list fills when done.
    m_library->loadInBackground();
    m_window = new MainWindow(*m_library, *m_pending, arguments);
    connect(m_window, &MainWindow::quitRequested, this, &App::requestQuit);
    connect(m_window, &MainWindow::settingsRequested, this, &App::showSettings);
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
            if (!quitNeedsConfirmation(recordingInProgress(), m_arguments))
                return;
            // The session ends and nobody can be asked: keep the recording.
            if (!manager.allowsInteraction()) {
                endFromOutside();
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
    // Ended from outside while the alert was up: that ending goes on.
    if (m_quitting)
        return;
    m_quitting = true;
    if (recording) {
        // The capture is not saved: its files are closed and stay in the
        // capture folder, marked as thrown away.
        if (MeetingRecorder *meeting = m_window->rootView()->meeting())
            meeting->discard();
    }
    m_pending->setClosing(true);
    if (m_pending->idle()) {
        finishQuit();
        return;
    }
    // Their last steps run on the event loop: ending it now would lose them.
    showWaitNote(true);
    connect(m_pending, &PendingWork::becameIdle, this, &App::finishQuit, Qt::UniqueConnection);
}

void App::showWaitNote(bool cancellable)
{
    m_waitNote = new QProgressDialog(QStringLiteral("保存と取り込みが終わるのを待っています。終わると終了します…"),
                                     QStringLiteral("終了しない"), 0, 0, m_window);
    m_waitNote->setObjectName(QStringLiteral("quitWaitNote"));
    m_waitNote->setWindowTitle(QStringLiteral("Vintrel"));
    m_waitNote->setWindowModality(Qt::WindowModal);
    m_waitNote->setMinimumDuration(0);
    m_waitNote->setAutoClose(false);
    m_waitNote->setAutoReset(false);
    if (cancellable)
        connect(m_waitNote, &QProgressDialog::canceled, this, &App::cancelQuit);
    else
        m_waitNote->setCancelButton(nullptr);
    m_waitNote->show();
}

void App::endFromOutside()
{
    if (m_endingFromOutside)
        return;
    m_endingFromOutside = true;
    // An open quit alert no longer decides anything.
    if (auto *alert = m_window->findChild<QMessageBox *>(QStringLiteral("quitAlert")))
        alert->reject();
    // Nothing recorded or typed is lost: the recording is stopped and saved
    // as a stop by the user saves it, memo included.
    if (MeetingRecorder *meeting = m_window->rootView()->meeting(); meeting && meeting->recording())
        m_window->rootView()->stopRecording();
    m_quitting = true;
    m_pending->setClosing(true);
    if (m_waitNote)
        m_waitNote->setCancelButton(nullptr);
    if (m_pending->idle()) {
        finishQuit();
        return;
    }
    // A long save keeps the app up after the signal: the window says why.
    if (!m_waitNote)
        showWaitNote(false);
    connect(m_pending, &PendingWork::becameIdle, this, &App::finishQuit, Qt::UniqueConnection);
}

void App::cancelQuit()
{
    if (m_endingFromOutside)
        return;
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
    // A title or tag edit just made is on disk before the app ends.
    m_library->finishWrites();
    m_window->allowClose();
    // The AI tools' children and their prompt files go with the app.
    stopAiToolRuns();
    if (quit)
        quit();
}

void App::cleanUpAfterEarlierRuns()
{
    // Prompt files of AI tool runs whose program died.
    (void)QtConcurrent::run(pools::files(), [] { removeLeftAiToolFiles(); });
    // Recordings of runs that crashed or were killed, and saves that failed.
    saveLeftCaptures(*m_library, *m_pending);
    // Webhook URLs that earlier versions kept in the plain settings.
    moveWebhookURLsToSecretStore();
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
    useIconFallbackTheme();
    // Before any thread starts: it sets an environment variable.
    Player::chooseBackend();
    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("vintrel"), QIcon(QStringLiteral(":/vintrel.svg"))));
    QApplication::setApplicationName(QStringLiteral("Vintrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vintrel"));
    QApplication::setDesktopFileName(QStringLiteral("vintrel"));
    // The quit guard decides when the app ends, not the last closed window.
    QApplication::setQuitOnLastWindowClosed(false);
    installQtJapanese();
    // Dark windows on a dark desktop, also where Qt's own theme does not ask.
    followDesktopColorScheme();

    SingleInstance instance;
    if (!instance.claim())
        return 0;

    // Reads the question history off the UI thread, moving one left in the settings to its file.
    AskHistoryStore::shared();
    App app(QCoreApplication::arguments());
    // The local model's first check starts now, so the first pane and the
    // first automatic summary have its answer (or wait for it).
    defaultLocalModel().availability();
    QObject::connect(&instance, &SingleInstance::activationRequested, &app, &App::activate);
    // SIGTERM (log-out, shutdown), SIGINT, SIGHUP: end as the user would,
    // keeping what was recorded.
    QuitSignals endings;
    QObject::connect(&endings, &QuitSignals::received, &app, &App::endFromOutside);
    app.cleanUpAfterEarlierRuns();
    app.window()->show();
    return application.exec();
}

} // namespace vintrel
