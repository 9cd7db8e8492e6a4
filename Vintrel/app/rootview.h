#pragma once
// The content of the main window: the sidebar, the detail column (live panel,
// one recording's pane, or a placeholder), the banners and the drop target.
// Owns the window's one MeetingRecorder; drives the one Library.
#include "detailpane.h"
#include "recordingpanel.h"

#include "Vintrel/recording/recording.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class QAction;
class QDialog;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace vintrel {

class DetailPane;
class Library;
class MeetingRecorder;
class PendingWork;
class RecordingJobs;
class RecordingPanel;
class Sidebar;

class RootView : public QWidget {
    Q_OBJECT
public:
    // `toggleAction` is the one start/stop action; `pending` counts saves and
    // imports for the quit guard. `toolbarSlot` (may be null) receives the
    // detail pane's toolbar controls.
    RootView(Library &library, PendingWork &pending, QAction *toggleAction, QWidget *toolbarSlot = nullptr,
             const QStringList &arguments = {}, QWidget *parent = nullptr);
    ~RootView() override;

    MeetingRecorder *meeting() const { return m_meeting; }
    RecordingJobs *jobs() const { return m_jobs; }
    Sidebar *sidebar() const { return m_sidebar; }
    QString selection() const { return m_selection; }
    void setSelection(const QString &id);

    // What the detail column shows now.
    enum class Detail { Welcome, ChooseRecording, Recording, LivePanel };
    Detail detailShown() const;
    QWidget *detailPane() const;
    RecordingPanel *panel() const { return m_panel; }
    QLabel *libraryBanner() const { return m_libraryBanner; }
    QWidget *meetingBanner() const { return m_meetingBanner; }
    QWidget *noteBanner() const { return m_noteBanner; }
    // The room above the detail column that the top banners take.
    QWidget *topBanners() const { return m_topBanners; }
    QWidget *silentBanner() const { return m_silentBanner; }
    QWidget *dropOverlay() const { return m_dropOverlay; }

    void toggleRecording();
    void stopRecording();
    // Imports the files one after another; the last that imports is selected.
    void importFiles(const QStringList &paths);
    // One dropped file, imported on its own.
    void importDropped(const QString &path);
    // Opens the import dialog (audio files, several at once).
    void openImportDialog();
    // The start-up step, run once when the window is first shown.
    void startup();

    // Before the app ends: the detail pane stores what it holds.
    void prepareToQuit();
    // Shows a line in the top banner until replaced.
    void showNote(const QString &text);

public slots:
    void openSoundSettingsFromMenu();
    void openSetupSheet();
    void openConnectSheet();
    void openAskSheet();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // Drags over any part of the window: file drops import even over the
    // memo or a text field, which would otherwise take them as text.
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    // Answering the meeting notice brings the program to the front.
    void frontRequested();

private:
    void recordingChanged();
    void updateDetail();
    void showDetail();
    void dropPane();
    void updateBanners();
    void layoutOverlays();
    void saveRecording(const QString &folder, const QDateTime &started, const QString &memo);
    void importNext(QStringList paths);
    void openSheet(QDialog *sheet);
    void setDropping(bool dropping);

    Library &m_library;
    PendingWork &m_pending;
    QPointer<QAction> m_toggle;
    QPointer<QWidget> m_toolbarSlot;
    QStringList m_arguments;
    MeetingRecorder *m_meeting;
    // The work the detail panes start, kept per recording beyond any pane.
    RecordingJobs *m_jobs;
    QString m_selection;
    bool m_started = false;
    bool m_updatingDetail = false;
    bool m_detailAgain = false;

    QSplitter *m_split;
    Sidebar *m_sidebar;
    QStackedWidget *m_detail;
    QWidget *m_welcome;
    QWidget *m_choose;
    QPointer<RecordingPanel> m_panel;
    QPointer<DetailPane> m_pane;

    QWidget *m_topBanners;
    QWidget *m_meetingBanner;
    QLabel *m_meetingText;
    QWidget *m_silentBanner;
    QWidget *m_noteBanner;
    QLabel *m_noteText;
    QWidget *m_libraryBannerRoom;
    QLabel *m_libraryBanner;
    QWidget *m_dropOverlay;
};

} // namespace vintrel
