#pragma once
// The main window: the menus with their shortcuts, the toolbar and RootView.
#include <QMainWindow>
#include <QStringList>

class QAction;
class QToolButton;

namespace vintrel {

class Library;
class PendingWork;
class RootView;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(Library &library, PendingWork &pending, const QStringList &arguments = {}, QWidget *parent = nullptr);
    ~MainWindow() override;

    RootView *rootView() const { return m_root; }
    // The one start/stop action, in the File menu and the 録音 menu.
    QAction *toggleRecordingAction() const { return m_toggle; }
    QToolButton *importButton() const { return m_importButton; }
    // Shows the window in front (a second launch asks for it).
    void bringToFront();
    // The quit guard has decided: closing no longer asks again.
    void allowClose();

signals:
    // 設定… (Ctrl+,).
    void settingsRequested();
    // 終了 (Ctrl+Q) or the window's close button.
    void quitRequested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QAction *m_toggle;
    QToolButton *m_importButton;
    RootView *m_root;
    bool m_closeAllowed = false;
};

} // namespace vintrel
