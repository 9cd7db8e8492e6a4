#pragma once
// The application object: the one Library, the main window, the settings
// window, and quitting (the guard while recording, and the wait for saves
// and imports still running).
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>

class QMessageBox;
class QProgressDialog;
class QWidget;

namespace vintrel {

class Library;
class MainWindow;
class PendingWork;

class App : public QObject {
    Q_OBJECT
public:
    // `arguments` are the launch arguments ("-quit", "-snapshot").
    explicit App(const QStringList &arguments, QObject *parent = nullptr);
    ~App() override;

    Library &library() const { return *m_library; }
    PendingWork &pending() const { return *m_pending; }
    MainWindow *window() const { return m_window; }

    // Menu 終了, Ctrl+Q, the window's close button, the end of the session.
    void requestQuit();
    // Ended from outside (SIGTERM, SIGINT, SIGHUP, a session that ends
    // without asking): a running recording is stopped and saved, running
    // saves and imports are waited for, then the app ends. Nobody is asked.
    void endFromOutside();
    // At start, what earlier runs of the app left behind when they died.
    void cleanUpAfterEarlierRuns();
    bool quitting() const { return m_quitting; }
    // Ends the event loop once everything is stored (tests replace it).
    std::function<void()> quit;
    // Shown while quitting waits for saves and imports.
    QProgressDialog *waitNote() const { return m_waitNote; }

    // The alert while recording; true only for "録音を捨てて終了".
    static bool confirmQuitWhileRecording(QWidget *parent);
    // The alert as built, not yet shown (tests read its texts).
    static QMessageBox *makeQuitAlert(QWidget *parent);

    void showSettings();
    void activate();

private:
    void finishQuit();
    void cancelQuit();
    void showWaitNote(bool cancellable);

    QStringList m_arguments;
    Library *m_library;
    PendingWork *m_pending;
    MainWindow *m_window;
    QPointer<QWidget> m_settings;
    QProgressDialog *m_waitNote = nullptr;
    bool m_quitting = false;
    bool m_endingFromOutside = false;
};

// The process entry's whole work: display check, Qt's Japanese texts, one
// instance per session, then the app's event loop.
int runApp(int argc, char **argv);

} // namespace vintrel
