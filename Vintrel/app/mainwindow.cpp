/*
 * Builds the window's actions, menus and toolbar around a RootView, which does the actual work.
 * Most menu actions post a Command to CommandHub instead of calling RootView, while settings and
 * quit leave the window as signals for its owner. Closing is a two-step affair: a close event is
 * refused and turned into quitRequested until allowClose() has been called. The toolbar also holds
 * an empty slot that RootView fills with the controls of the shown pane.
 */
#include "mainwindow.h"

#include "rootview.h"

#include "Vintrel/app/core/apprules.h"
#include "Vintrel/app/core/commandhub.h"
#include "Vintrel/detail/Components/theme.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

namespace vintrel {

namespace {
// Makes an action that posts its command when triggered. An empty shortcut sets none, as for the
// setup and connect entries. The parent owns the action and is also the context of the connection.
QAction *commandAction(const QString &text, const QKeySequence &shortcut, Command command, QObject *parent)
{
    auto *action = new QAction(text, parent);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    QObject::connect(action, &QAction::triggered, parent, [command] { CommandHub::instance().post(command); });
    return action;
}
} // namespace

MainWindow::MainWindow(Library &library, PendingWork &pending, const QStringList &arguments, QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Vintrel"));
    setMinimumSize(900, 600);
    resize(1180, 780);

    // One action in both menus: two owners of one shortcut would fire nothing.
    m_toggle = commandAction(QStringLiteral("録音を始める／止める"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
                             Command::ToggleRecording, this);
    m_toggle->setObjectName(QStringLiteral("toggleRecording"));
    // Held down, the keys would start and stop recordings many times a second.
    m_toggle->setAutoRepeat(false);
    QAction *import = commandAction(QStringLiteral("音声を取り込む…"), QKeySequence(Qt::CTRL | Qt::Key_O),
                                    Command::ImportAudio, this);
    QAction *setup = commandAction(QStringLiteral("はじめの設定…"), {}, Command::ShowSetup, this);
    QAction *connectAi = commandAction(QStringLiteral("AIとつなぐ（MCP）…"), {}, Command::ShowConnect, this);
    QAction *ask = commandAction(QStringLiteral("録音に質問する…"), QKeySequence(Qt::CTRL | Qt::Key_K),
                                 Command::ShowAsk, this);
    auto *settings = new QAction(QStringLiteral("設定…"), this);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, &MainWindow::settingsRequested);
    auto *quit = new QAction(QStringLiteral("終了"), this);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);
    // Connected at the end of the constructor, because its receiver m_root does not exist yet.
    auto *permission = new QAction(QStringLiteral("相手の声を録る許可を開く…"), this);

    QMenu *appMenu = menuBar()->addMenu(QStringLiteral("Vintrel"));
    appMenu->addAction(settings);
    appMenu->addSeparator();
    appMenu->addAction(setup);
    appMenu->addAction(connectAi);
    appMenu->addSeparator();
    appMenu->addAction(quit);
    QMenu *fileMenu = menuBar()->addMenu(QStringLiteral("ファイル"));
    fileMenu->addAction(m_toggle);
    fileMenu->addAction(import);
    QMenu *recordMenu = menuBar()->addMenu(QStringLiteral("録音"));
    recordMenu->addAction(m_toggle);
    recordMenu->addAction(ask);
    recordMenu->addSeparator();
    recordMenu->addAction(permission);

    auto *toolbar = addToolBar(QStringLiteral("ツールバー"));
    toolbar->setObjectName(QStringLiteral("mainToolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // With this entry hidden and the window's context menu switched off below, the user has no
    // menu to hide the toolbar with. It has to stay, since it carries the pane's controls.
    toolbar->toggleViewAction()->setVisible(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    m_importButton = new QToolButton;
    m_importButton->setText(QStringLiteral("取り込む"));
    m_importButton->setIcon(systemIcon(QStringLiteral("plus")));
    m_importButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_importButton->setToolTip(QStringLiteral("音声ファイルを取り込む（Ctrl+O）"));
    toolbar->addWidget(m_importButton);
    auto *spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    auto *detailSlot = new QWidget;
    detailSlot->setObjectName(QStringLiteral("detailToolbarSlot"));
    // RootView adds a pane's controls through this layout and skips them when the slot has none,
    // so the slot needs its layout before any pane is shown.
    auto *slotLayout = new QHBoxLayout(detailSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    toolbar->addWidget(detailSlot);

    // Built after the toggle action and the slot because its constructor takes both.
    m_root = new RootView(library, pending, m_toggle, detailSlot, arguments);
    setCentralWidget(m_root);
    connect(m_importButton, &QToolButton::clicked, m_root, &RootView::openImportDialog);
    connect(m_root, &RootView::frontRequested, this, &MainWindow::bringToFront);
    connect(permission, &QAction::triggered, m_root, &RootView::openSoundSettingsFromMenu);
}

MainWindow::~MainWindow()
{
    // The pane's toolbar controls sit in our toolbar, which goes first: the
    // pane takes them back before that.
    m_root->prepareToQuit();
}

void MainWindow::bringToFront()
{
    show();
    // Clears just the minimized bit and keeps the others: a window that was maximized before it
    // was minimized comes back maximized, not at its normal size.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void MainWindow::allowClose()
{
    // Nothing in this class sets the flag back, so from here on a close event is accepted without
    // another quitRequested.
    m_closeAllowed = true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Once the quit guard has let the app end, the window goes with it (the
    // platform's quit closes every window first and gives up when one refuses).
    if (m_closeAllowed) {
        event->accept();
        return;
    }
    // Otherwise closing the window is asking to quit: the quit guard decides.
    event->ignore();
    // The event is refused before the signal goes out, so the window stays open while the question
    // is being decided. A later close succeeds once allowClose() has run.
    emit quitRequested();
}

} // namespace vintrel
