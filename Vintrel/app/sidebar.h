#pragma once
// The left column of the main window: the record button, the folder filter,
// the search field and the recordings in date sections.
#include "Vintrel/recording/recording.h"

#include <QPointer>
#include <QWidget>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QTimer;

namespace vintrel {

class Library;
class MeetingRecorder;
class RecordingSearch;
class SidebarModel;

class Sidebar : public QWidget {
    Q_OBJECT
public:
    // The record button triggers `toggleAction`, the menus' start/stop action.
    Sidebar(Library &library, MeetingRecorder *meeting, QAction *toggleAction, QWidget *parent = nullptr);

    QString selectedId() const { return m_selected; }
    // Selects the row of that id when it is listed (by id, never by row).
    void setSelectedId(const QString &id);

    QString query() const;
    void setQuery(const QString &query);
    QString groupFilter() const { return m_groupFilter; }
    void setGroupFilter(const QString &group);

    // The ids listed now, in order.
    QStringList listedIds() const;
    // Section labels listed now, in order.
    QStringList sectionLabels() const;
    RecordingSearch *search() const { return m_search; }

    QPushButton *recordButton() const { return m_record; }
    QComboBox *folderPicker() const { return m_folders; }
    QLineEdit *searchField() const { return m_searchField; }
    QListView *list() const { return m_list; }
    SidebarModel *model() const { return m_model; }
    // Shown when the library has recordings and none passes the search.
    QWidget *noResults() const { return m_noResults; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    // The user chose a row.
    void recordingChosen(const QString &id);

private:
    void libraryChanged();
    void updateFolders();
    void startSearch();
    void showResults();
    void selectListed(bool scroll);
    void updateRecordButton();
    void preloadAll();

    Library &m_library;
    QPointer<MeetingRecorder> m_meeting;
    QPointer<QAction> m_toggle;
    RecordingSearch *m_search;
    QString m_selected;
    QString m_groupFilter;
    QPushButton *m_record;
    QComboBox *m_folders;
    QLineEdit *m_searchField;
    SidebarModel *m_model;
    QListView *m_list;
    // Set while the list follows the model or the window: the view's own
    // current-row changes then are not the user's choice.
    bool m_following = false;
    QStringList m_groups;
    QWidget *m_noResults;
    QLabel *m_noResultsTitle;
    // What the model lists now (shared with the search, not copied).
    QList<Recording> m_shownItems;
    QList<qsizetype> m_shownHits;
    QDate m_shownDay;
    QTimer *m_searchSoon = nullptr;
};

} // namespace vintrel
