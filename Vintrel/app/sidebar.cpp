/*
 * Ties the recording library, a search object and a list view together. Folder choices, typed text
 * and the library's itemsChanged all end in startSearch(), which hands the items, folder and text
 * to the search; its resultsChanged signal comes back to showResults(), which refills the model
 * and puts the selection back by id. The selection lives in m_selected, not in the view's current
 * row, and m_following marks row changes made by code so that they are not reported as the user's.
 */
#include "sidebar.h"

#include "recordingrow.h"
#include "viewtext.h"

#include "Vintrel/app/core/recordinglist.h"
#include "Vintrel/app/core/recordingsearch.h"
#include "Vintrel/app/core/sidebarmodel.h"
#include "Vintrel/detail/Components/buttonstyles.h"
#include "Vintrel/detail/Components/formatting.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/shared/text.h"

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QScopedValueRollback>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

namespace vintrel {

namespace {
// The folder picker's divider as a visible line: the style draws the
// combo box's separator in the popup's own colour.
class DividerDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // QComboBox::insertSeparator() marks its row by this accessible description, so it is the one
    // way to tell a divider from a folder.
    static bool isDivider(const QModelIndex &index)
    {
        return index.data(Qt::AccessibleDescriptionRole).toString() == u"separator";
    }
    // A divider is 9 pixels high: the one-pixel line in its middle leaves four above and four
    // below.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (isDivider(index))
            return QSize(option.rect.width(), 9);
        return QStyledItemDelegate::sizeHint(option, index);
    }
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (!isDivider(index)) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The line stops 6 pixels short of either edge. Saving and restoring keeps its pen from
        // leaking into rows painted later.
        const int y = option.rect.center().y();
        painter->save();
        painter->setPen(QPen(option.palette.color(QPalette::Mid), 1));
        painter->drawLine(option.rect.left() + 6, y, option.rect.right() - 6, y);
        painter->restore();
    }
};
} // namespace

// The widgets are made without a parent and get one when the layouts they sit in join this widget.
// Both `meeting` and `toggleAction` may be null and are held as QPointers, so each use checks them
// first.
Sidebar::Sidebar(Library &library, MeetingRecorder *meeting, QAction *toggleAction, QWidget *parent)
    : QWidget(parent), m_library(library), m_meeting(meeting), m_toggle(toggleAction),
      m_search(new RecordingSearch(this)), m_record(new RecordButton(QString())), m_folders(new QComboBox),
      m_searchField(new QLineEdit), m_model(new SidebarModel(this)), m_list(new QListView), m_noResults(new QWidget),
      m_noResultsTitle(new BalancedLabel)
{
    setMinimumWidth(250);
    setMaximumWidth(400);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QVBoxLayout;
    header->setContentsMargins(12, 6, 12, 8);
    header->setSpacing(10);
    QFont recordFont = m_record->font();
    recordFont.setPixelSize(13);
    recordFont.setWeight(QFont::DemiBold);
    m_record->setFont(recordFont);
    // Digits of one width keep the label from shifting as the elapsed time in it counts up. The
    // field is a plain QPushButton pointer, so the cast relies on RecordButton being a
    // StyledButton.
    static_cast<StyledButton *>(m_record)->setMonospacedDigits(true);
    m_record->setToolTip(
        QStringLiteral("会議・通話を録る。自分の声と、相手の声（このPCから出る音）を別々に録ります（Ctrl+Shift+R）"));
    m_record->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The button only triggers the shared action; its own text and icon change when the recorder
    // signals, in updateRecordButton().
    connect(m_record, &QPushButton::clicked, this, [this] {
        if (m_toggle)
            m_toggle->trigger();
    });
    header->addWidget(m_record);

    m_folders->setToolTip(QStringLiteral("フォルダで絞り込む"));
    m_folders->setAccessibleName(QStringLiteral("フォルダで絞り込む"));
    m_folders->setItemDelegate(new DividerDelegate(m_folders));
    header->addWidget(m_folders);
    // activated() comes only from the user's choice, so setCurrentIndex() inside setGroupFilter()
    // does not lead back here. The item data is the folder name, empty for the entry of all
    // recordings.
    connect(m_folders, &QComboBox::activated, this, [this](int index) {
        setGroupFilter(m_folders->itemData(index).toString());
    });

    m_searchField->setPlaceholderText(QStringLiteral("題名・タグ・中身で探す"));
    m_searchField->setAccessibleName(QStringLiteral("録音を探す"));
    m_searchField->setClearButtonEnabled(true);
    const QIcon find = systemIcon(QStringLiteral("magnifyingglass"));
    if (!find.isNull())
        m_searchField->addAction(find, QLineEdit::LeadingPosition);
    header->addWidget(m_searchField);
    // The typed character is drawn before the list is worked on: the search
    // starts once the field has painted it (or shortly, if it never paints).
    m_searchSoon = new QTimer(this);
    m_searchSoon->setSingleShot(true);
    m_searchSoon->setInterval(30);
    connect(m_searchSoon, &QTimer::timeout, this, &Sidebar::startSearch);
    // Each change restarts the 30 ms countdown, so several changes before a paint lead to one
    // search.
    connect(m_searchField, &QLineEdit::textChanged, m_searchSoon, qOverload<>(&QTimer::start));
    // Lets eventFilter() see the field's paint events.
    m_searchField->installEventFilter(this);
    column->addLayout(header);

    auto *stack = new QGridLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setAccessibleName(QStringLiteral("録音"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows differ in height (section headers): any change lays out every row
    // again, which over years of meetings must not hold the UI thread at once.
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(250);
    m_list->setItemDelegate(new RecordingRowDelegate(m_list));
    m_list->setModel(m_model);
    stack->addWidget(m_list, 0, 0);
    auto *noResultsColumn = new QVBoxLayout(m_noResults);
    noResultsColumn->setContentsMargins(16, 16, 16, 16);
    const QIcon lens = systemIcon(QStringLiteral("magnifyingglass"));
    auto *lensLabel = new QLabel;
    if (!lens.isNull())
        lensLabel->setPixmap(lens.pixmap(32, 32));
    lensLabel->setAlignment(Qt::AlignCenter);
    m_noResultsTitle->setTextFormat(Qt::PlainText);
    m_noResultsTitle->setWordWrap(true);
    m_noResultsTitle->setAlignment(Qt::AlignCenter);
    m_noResultsTitle->setFont(textStyleFont(TextStyle::Headline));
    auto *hint = new BalancedLabel(QStringLiteral("綴りを確かめるか、別の言葉やフォルダで探してください"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setFont(textStyleFont(TextStyle::Caption));
    noResultsColumn->addStretch(1);
    noResultsColumn->addWidget(lensLabel);
    noResultsColumn->addWidget(m_noResultsTitle);
    noResultsColumn->addWidget(hint);
    noResultsColumn->addStretch(2);
    // The message lies over the list in the same grid cell, so mouse events have to pass through
    // it.
    m_noResults->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_noResults->hide();
    stack->addWidget(m_noResults, 0, 0);
    column->addLayout(stack, 1);

    // Connected after setModel(), because setting a model gives the view a new selection model.
    // Changes made by code and rows without an id are passed over, and so is the recording already
    // selected.
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &index) {
        if (m_following || !index.isValid())
            return;
        const QString id = m_model->idAt(index.row());
        if (id.isEmpty() || id == m_selected)
            return;
        // Stored before the signal goes out, so a receiver that asks selectedId() gets the new id.
        m_selected = id;
        emit recordingChosen(id);
    });
    connect(m_search, &RecordingSearch::resultsChanged, this, &Sidebar::showResults);
    connect(&m_library, &Library::itemsChanged, this, &Sidebar::libraryChanged);
    // The search keeps the texts it looks into in memory: new recordings are
    // read ahead, rewritten texts read again. A change of one recording is
    // looked at alone, not by searching everything again.
    connect(&m_library, &Library::itemsReloaded, this, [this] { preloadAll(); });
    // The signal carries only the id, so the record is looked up in the library to have its text
    // read ahead.
    connect(&m_library, &Library::itemAdded, this, [this](const QString &id) {
        m_search->itemEdited(m_library.items(), id);
        for (const Recording &r : m_library.items())
            if (r.id == id)
                m_search->preload({r});
    });
    connect(&m_library, &Library::itemChanged, this,
            [this](const QString &id) { m_search->itemEdited(m_library.items(), id); });
    connect(&m_library, &Library::itemRemoved, this,
            [this](const QString &id) { m_search->itemEdited(m_library.items(), id); });
    connect(&m_library, &Library::textsChanged, m_search, &RecordingSearch::forgetTexts);
    if (m_meeting) {
        connect(m_meeting, &MeetingRecorder::recordingChanged, this, &Sidebar::updateRecordButton);
        connect(m_meeting, &MeetingRecorder::elapsedChanged, this, &Sidebar::updateRecordButton);
    }
    // The signals connected above tell only of later changes, so the button, the folders, the list
    // and the texts are brought up to date once here.
    updateRecordButton();
    libraryChanged();
    preloadAll();
}

// While the library is still loading or reloading, the items are handed over with the flag false:
// a part of the list taken for the whole would make recordings not read yet look gone.
void Sidebar::preloadAll()
{
    // Only a whole read of the folder tells the index what is gone.
    m_search->preload(m_library.items(), m_library.loaded() && !m_library.reloading());
}

// Runs at each elapsed tick as well as on start and stop. A missing or destroyed recorder counts
// as not recording, so elapsed() is asked only of a live one.
void Sidebar::updateRecordButton()
{
    const bool recording = m_meeting && m_meeting->recording();
    m_record->setText(recording ? QStringLiteral("止める  ") + timecode(m_meeting->elapsed())
                                : QStringLiteral("録音を始める"));
    const QIcon icon = systemIcon(recording ? QStringLiteral("stop.fill") : QStringLiteral("record.circle"));
    m_record->setIcon(icon);
}

QString Sidebar::query() const
{
    return m_searchField->text();
}

// setText() starts the short countdown when the text changes; startSearch() stops it again, so the
// search begins at once and not a second time.
void Sidebar::setQuery(const QString &query)
{
    m_searchField->setText(query);
    startSearch();
}

// An empty group means all recordings, as it is the data of the picker's first entry.
void Sidebar::setGroupFilter(const QString &group)
{
    m_groupFilter = group;
    const int index = m_folders->findData(group);
    if (index >= 0)
        m_folders->setCurrentIndex(index);
    startSearch();
}

// The folders come first: updateFolders() may change m_groupFilter, which startSearch() then
// passes on.
void Sidebar::libraryChanged()
{
    updateFolders();
    startSearch();
}

void Sidebar::updateFolders()
{
    const QStringList groups = m_library.groups();
    const QString filter = effectiveGroupFilter(m_groupFilter, groups);
    // The count check makes the first call fill the picker: at the start m_groups and
    // m_groupFilter are both empty, so a library without folders would otherwise look unchanged.
    if (groups == m_groups && filter == m_groupFilter && m_folders->count() > 0)
        return;
    m_groups = groups;
    m_groupFilter = filter;
    {
        // Clearing and refilling moves the picker's current index; the blocker keeps these passing
        // states from being signalled.
        const QSignalBlocker block(m_folders);
        m_folders->clear();
        const QIcon folder = systemIcon(QStringLiteral("folder"));
        m_folders->addItem(folder, QStringLiteral("すべての録音"), QString());
        m_folders->insertSeparator(1);
        // The label may differ from the folder's name, so the name itself goes along as item data,
        // which filtering and findData() go by.
        for (const QString &name : groups)
            m_folders->addItem(folder, shownText(name, kShortTextLimit), name);
        // A folder that no longer holds a recording stays chosen (the list is
        // empty) as long as the picker is there to leave it.
        if (!m_groupFilter.isEmpty() && m_folders->findData(m_groupFilter) < 0)
            m_folders->addItem(folder, shownText(m_groupFilter, kShortTextLimit), m_groupFilter);
        // A filter that is not found gives -1, which becomes entry 0, all recordings.
        m_folders->setCurrentIndex(qMax(0, m_folders->findData(m_groupFilter)));
    }
    m_folders->setVisible(!groups.isEmpty());
}

// Paints count only while a search is waiting, so a blinking cursor starts nothing. The filter
// runs before the field has handled the paint, hence the zero timer: the search waits until
// control is back in the event loop. The event is passed on, or the field would not be drawn.
bool Sidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_searchField && event->type() == QEvent::Paint && m_searchSoon->isActive()) {
        m_searchSoon->stop();
        // After this paint is on screen.
        QTimer::singleShot(0, this, &Sidebar::startSearch);
    }
    return QWidget::eventFilter(watched, event);
}

// Stops the countdown first, so a direct call is not followed by the same search again. The
// results are taken up in showResults().
void Sidebar::startSearch()
{
    m_searchSoon->stop();
    m_search->setInput(m_library.items(), m_groupFilter, m_searchField->text());
}

// Called whenever the search reports a change, also when only its busy state matters for the
// message below; the model is refilled only if the rows would differ.
void Sidebar::showResults()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QList<Recording> &items = m_search->resultItems();
    const QList<qsizetype> &hits = m_search->hits();
    // The same rows of the same records on the same day: nothing to redo.
    const bool same = m_shownItems.constData() == items.constData() && m_shownItems.size() == items.size()
        && m_shownHits == hits && m_shownDay == now.date();
    if (!same) {
        {
            // Rows come and go around the selected one; it stays selected.
            const QScopedValueRollback following(m_following, true);
            m_model->setListing(items, hits, now);
        }
        // This copy shares the list's buffer and keeps it alive, and a later edit elsewhere has to
        // detach to a new buffer. That is why comparing address and size above is enough to know
        // the records are the same.
        m_shownItems = items;
        m_shownHits = hits;
        // The date sections depend on the day: results shown at 23:59 are listed anew when the
        // search reports again at 00:01, even with the same hits.
        m_shownDay = now.date();
        selectListed(false);
    }
    // An empty library shows no message, and neither does a search still running, whose hits may
    // yet come.
    const bool nothing = !m_library.items().isEmpty() && hits.isEmpty() && !m_search->busy();
    if (nothing) {
        // With no text typed, the folder alone left nothing, so there is no query to quote.
        const QString q = m_searchField->text();
        m_noResultsTitle->setText(q.isEmpty() ? QStringLiteral("一致する録音はありません")
                                              : QStringLiteral("「") + q + QStringLiteral("」に一致する録音はありません"));
    }
    m_noResults->setVisible(nothing);
}

// Brings the view in line with m_selected. The view scrolls when asked to or when the row had to
// be selected anew, so a refresh that leaves the selection in place does not move the list under
// the user.
void Sidebar::selectListed(bool scroll)
{
    const QScopedValueRollback following(m_following, true);
    const int row = m_model->rowOf(m_selected);
    // Only the view is cleared; m_selected keeps the id. A recording hidden by a filter is thus
    // selected again once the filter lets it through.
    if (row < 0) {
        m_list->selectionModel()->clear();
        return;
    }
    const QModelIndex index = m_model->index(row);
    // The current row and the selected row are separate in Qt, so both have to be right before the
    // step is skipped.
    if (m_list->currentIndex() != index || !m_list->selectionModel()->isSelected(index)) {
        m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        scroll = true;
    }
    if (scroll)
        m_list->scrollTo(index);
}

// Does not emit recordingChosen(), as m_following is set while the row changes. An id that is not
// listed is remembered and selected when it appears.
void Sidebar::setSelectedId(const QString &id)
{
    m_selected = id;
    selectListed(true);
}

QStringList Sidebar::listedIds() const
{
    return m_model->ids();
}

QStringList Sidebar::sectionLabels() const
{
    return m_model->sectionLabels();
}

} // namespace vintrel
