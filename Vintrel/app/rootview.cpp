/*
 * Decides what the detail column shows from the recorder, the library and the selection, and turns
 * requests into recordings, imports and sheets. Changes arrive as signals and end in updateDetail
 * or updateBanners, which read the current state afresh instead of being told what changed. A
 * running recording goes before any selection. Saves and imports are counted in PendingWork from
 * before they start until their callback has run. A pane lends its controls to the window's
 * toolbar, so it has to be removed through dropPane, which takes them back.
 */
#include "rootview.h"

#include "detailpane.h"
#include "recordingpanel.h"
#include "sheets.h"
#include "sidebar.h"

#include "Vintrel/app/core/apprules.h"
#include "Vintrel/app/core/commandhub.h"
#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/app/core/recordinglist.h"
#include "Vintrel/detail/Components/buttonstyles.h"
#include "Vintrel/detail/Components/emptycard.h"
#include "Vintrel/detail/Components/focusorder.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/detail/core/recordingjobs.h"
#include "Vintrel/recording/calendarlink.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/recording/screensampler.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/airunners.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QUrl>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

namespace vintrel {

namespace {

constexpr int kBannerMargin = 16;

// Text on a tinted rounded card; the text wraps and is never cut.
class Banner : public QWidget {
public:
    Banner(QColor tint, QWidget *parent = nullptr) : QWidget(parent), m_tint(tint) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_tint);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    QColor m_tint;
};

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

// A label that paints a rounded tint behind its text.
class TintLabel : public QLabel {
public:
    explicit TintLabel(QColor tint, QWidget *parent = nullptr) : QLabel(parent), m_tint(tint)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setMargin(10);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            // The block ends this painter before QLabel opens its own on the same widget; two
            // active at once are not allowed. The tint goes first so that the text lies on it.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(m_tint);
            painter.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        QLabel::paintEvent(event);
    }

private:
    QColor m_tint;
};

// Fills a banner with its wrapping text and a "閉じる" button; returns the text.
template<typename Dismiss>
QLabel *bannerRow(QWidget *banner, const QString &buttonName, Dismiss dismiss)
{
    // Returns the label so that its text can be set later. The banner is the context of the
    // connection, so dismiss is not called once the banner is gone.
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);
    auto *text = new QLabel;
    text->setWordWrap(true);
    // Messages are shown letter for letter; a "<" in one is not taken for markup.
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text, 1);
    auto *close = new QPushButton(QStringLiteral("閉じる"));
    close->setObjectName(buttonName);
    close->setAutoDefault(false);
    row->addWidget(close, 0, Qt::AlignVCenter);
    QObject::connect(close, &QPushButton::clicked, banner, dismiss);
    return text;
}

// The drop overlay: a faint rounded card with the hint in the middle.
class DropOverlay : public QWidget {
public:
    explicit DropOverlay(QWidget *parent) : QWidget(parent)
    {
        // The overlay lies over the whole view, and without this it would take the mouse from the
        // widgets below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *column = new QVBoxLayout(this);
        column->addStretch(1);
        auto *icon = new QLabel;
        const QIcon doc = systemIcon(QStringLiteral("arrow.down.doc"));
        if (!doc.isNull())
            icon->setPixmap(doc.pixmap(32, 32));
        icon->setAlignment(Qt::AlignCenter);
        auto *text = new QLabel(QStringLiteral("ここに離すと取り込みます"));
        QFont font = text->font();
        font.setPixelSize(20);
        text->setFont(font);
        text->setAlignment(Qt::AlignCenter);
        // On the window's own colour, so what lies below never runs through it.
        text->setAutoFillBackground(true);
        text->setMargin(12);
        column->addWidget(icon, 0, Qt::AlignHCenter);
        column->addWidget(text, 0, Qt::AlignHCenter);
        column->addStretch(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = palette().color(QPalette::WindowText);
        painter.setPen(QPen(withAlpha(ink, 0.35), 2));
        painter.setBrush(withAlpha(ink, 0.04));
        // The outline is 2 wide and centred on its path, so the path is moved in by 1 to keep the
        // outer half from being cut at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 16, 16);
    }
};

// Builds the page for an empty library. Its record button triggers the shared action, so it takes
// the same way as the menus and the shortcut; its import button opens the dialog directly.
QWidget *makeWelcome(QAction *toggle, RootView *root)
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(18);
    column->addStretch(1);
    auto *icon = new QLabel;
    icon->setPixmap(symbolPixmap(QStringLiteral("waveform"), 44, secondaryText(page->palette()),
                                 page->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto *title = new QLabel(QStringLiteral("Vintrel へようこそ"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(22);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto *text = new QLabel(QStringLiteral("会議や通話を録ると、このPCの中で文字にして、まとめまで作ります。\n"
                                           "音声はどこにも送りません。"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    QPalette secondary = text->palette();
    secondary.setColor(QPalette::WindowText, secondaryText(text->palette()));
    text->setPalette(secondary);
    column->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto *record = new RecordButton(QStringLiteral("録音を始める"), true);
    record->setObjectName(QStringLiteral("welcomeRecord"));
    record->setIcon(systemIcon(QStringLiteral("record.circle")));
    QFont recordFont = record->font();
    recordFont.setPixelSize(14);
    recordFont.setWeight(QFont::DemiBold);
    record->setFont(recordFont);
    // The action belongs to the window. The QPointer turns a click after its end into nothing.
    QObject::connect(record, &QPushButton::clicked, root, [toggle = QPointer<QAction>(toggle)] {
        if (toggle)
            toggle->trigger();
    });
    auto *import = new QPushButton(systemIcon(QStringLiteral("plus")), QStringLiteral("ファイルを取り込む"));
    import->setObjectName(QStringLiteral("welcomeImport"));
    import->setAutoDefault(false);
    // The pair stands as one row: the same height and type size as the capsule beside it.
    import->setFont(recordFont);
    import->setMinimumHeight(record->sizeHint().height());
    QObject::connect(import, &QPushButton::clicked, root, &RootView::openImportDialog);
    buttons->addWidget(record);
    buttons->addWidget(import);
    buttons->addStretch(1);
    column->addLayout(buttons);
    auto *hint = new QLabel(QStringLiteral("音声・動画ファイルを、この窓にドラッグしても取り込めます"));
    hint->setFont(textStyleFont(TextStyle::Caption));
    hint->setAlignment(Qt::AlignCenter);
    hint->setPalette(secondary);
    column->addWidget(hint);
    column->addStretch(1);
    return page;
}

bool hasLocalFiles(const QMimeData *mime)
{
    if (!mime || !mime->hasUrls())
        return false;
    const QList<QUrl> urls = mime->urls();
    // One local file among the URLs is enough to accept a drag. A drag of web links alone is
    // refused, and so is one without URLs.
    return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

} // namespace

RootView::RootView(Library &library, PendingWork &pending, QAction *toggleAction, QWidget *toolbarSlot,
                   const QStringList &arguments, QWidget *parent)
    : QWidget(parent), m_library(library), m_pending(pending), m_toggle(toggleAction), m_toolbarSlot(toolbarSlot),
      m_arguments(arguments), m_meeting(new MeetingRecorder({}, this)), m_jobs(new RecordingJobs(&library, this)), m_split(new QSplitter(Qt::Horizontal)),
      m_detail(new QStackedWidget)
{
    setAcceptDrops(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_sidebar = new Sidebar(library, m_meeting, toggleAction);
    // Index 0 of the splitter is the sidebar and index 1 the column added below. Their stretch
    // factors 0 and 1 give extra window width to the detail side.
    m_split->addWidget(m_sidebar);
    m_split->setChildrenCollapsible(false);
    m_split->setStretchFactor(0, 0);
    layout->addWidget(m_split);
    connect(m_split, &QSplitter::splitterMoved, this, [this] { layoutOverlays(); });

    m_welcome = makeWelcome(toggleAction, this);
    m_choose = new EmptyCard(QStringLiteral("waveform"), QStringLiteral("録音を選んでください"),
                             QStringLiteral("左の一覧から選ぶか、新しく録音します"));
    auto *chooseHolder = new QWidget;
    auto *chooseLayout = new QVBoxLayout(chooseHolder);
    m_choose->setMinimumWidth(360);
    m_choose->setMaximumWidth(480);
    chooseLayout->addStretch(1);
    chooseLayout->addWidget(m_choose, 0, Qt::AlignHCenter);
    chooseLayout->addStretch(1);
    m_detail->addWidget(m_welcome);
    m_detail->addWidget(chooseHolder);
    // From here on m_choose is the holder, not the card, because the holder is the page in the
    // stack. detailShown and showDetail compare and switch by that page.
    m_choose = chooseHolder;

    // Banners take their own room above and below the detail column, so they
    // never lie over a pane's title or its player.
    auto *column = new QWidget;
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    m_topBanners = new QWidget;
    m_topBanners->setObjectName(QStringLiteral("topBanners"));
    auto *top = new QVBoxLayout(m_topBanners);
    top->setContentsMargins(kBannerMargin, kBannerMargin, kBannerMargin, 0);
    top->setSpacing(8);
    const QColor orange = withAlpha(QColor(255, 149, 0), 0.18);
    m_meetingBanner = new Banner(orange);
    // The button asks the recorder to drop its message and does not hide the banner itself. That
    // follows in updateBanners, which runs on messageChanged.
    m_meetingText = bannerRow(m_meetingBanner, QStringLiteral("dismissMessage"),
                              [this] { m_meeting->dismissMessage(); });
    top->addWidget(m_meetingBanner);
    m_silentBanner = new Banner(orange);
    auto *silentRow = new QHBoxLayout(m_silentBanner);
    silentRow->setContentsMargins(10, 10, 10, 10);
    silentRow->setSpacing(12);
    auto *silentText = new QLabel(QStringLiteral("相手の声（このPCから出る音）が録れていませんでした。"
                                                 "サウンドの設定（pavucontrol など）で、出力のモニターを録れるか確かめてください。"));
    silentText->setWordWrap(true);
    silentText->setTextFormat(Qt::PlainText);
    silentRow->addWidget(silentText, 1);
    auto *openSettings = new QPushButton(QStringLiteral("設定を開く"));
    openSettings->setObjectName(QStringLiteral("openSoundSettings"));
    openSettings->setAutoDefault(false);
    auto *dismiss = new QPushButton(QStringLiteral("閉じる"));
    dismiss->setObjectName(QStringLiteral("dismissSilent"));
    dismiss->setAutoDefault(false);
    silentRow->addWidget(openSettings, 0, Qt::AlignVCenter);
    silentRow->addWidget(dismiss, 0, Qt::AlignVCenter);
    connect(openSettings, &QPushButton::clicked, this, &RootView::openSoundSettingsFromMenu);
    // Clears the recorder's flag, from which updateBanners takes the banner's visibility.
    connect(dismiss, &QPushButton::clicked, this, [this] { m_meeting->setSystemSilent(false); });
    top->addWidget(m_silentBanner);
    m_noteBanner = new Banner(orange);
    // The note has no state besides its label: an empty text means no note, and closing it sets
    // one.
    m_noteText = bannerRow(m_noteBanner, QStringLiteral("dismissNote"), [this] { showNote(QString()); });
    top->addWidget(m_noteBanner);
    columnLayout->addWidget(m_topBanners);
    columnLayout->addWidget(m_detail, 1);

    m_libraryBannerRoom = new QWidget;
    auto *bottom = new QVBoxLayout(m_libraryBannerRoom);
    bottom->setContentsMargins(kBannerMargin, kBannerMargin, kBannerMargin, kBannerMargin);
    // This one has no close button; it stays until the library's message is empty.
    m_libraryBanner = new TintLabel(withAlpha(QColor(255, 59, 48), 0.15));
    bottom->addWidget(m_libraryBanner);
    columnLayout->addWidget(m_libraryBannerRoom);
    m_split->addWidget(column);
    m_split->setStretchFactor(1, 1);
    // The two add up to 1180, the width the main window starts with.
    m_split->setSizes({290, 890});

    m_dropOverlay = new DropOverlay(this);
    m_dropOverlay->hide();

    // The recorder, the library and the sidebar report here, and each slot reads what it needs
    // from its source, so signals arriving in another order lead to the same picture.
    connect(m_meeting, &MeetingRecorder::recordingChanged, this, &RootView::recordingChanged);
    connect(m_meeting, &MeetingRecorder::messageChanged, this, &RootView::updateBanners);
    connect(m_meeting, &MeetingRecorder::systemSilentChanged, this, &RootView::updateBanners);
    connect(&m_library, &Library::messageChanged, this, &RootView::updateBanners);
    connect(&m_library, &Library::itemsChanged, this, &RootView::updateDetail);
    connect(m_sidebar, &Sidebar::recordingChosen, this, &RootView::setSelection);

    // Menu actions reach this view by way of the hub, so the window needs no calls into it for
    // them.
    CommandHub &hub = CommandHub::instance();
    connect(&hub, &CommandHub::importAudio, this, &RootView::openImportDialog);
    connect(&hub, &CommandHub::toggleRecording, this, &RootView::toggleRecording);
    connect(&hub, &CommandHub::showSetup, this, &RootView::openSetupSheet);
    connect(&hub, &CommandHub::showConnect, this, &RootView::openConnectSheet);
    connect(&hub, &CommandHub::showAsk, this, &RootView::openAskSheet);

    connect(&Settings::instance(), &Settings::changed, this, [this](const QString &key) {
        // Turning screen samples on where grabs are impossible: say so now,
        // not only at the next start.
        if (key != u"captureScreen")
            return;
        // The text doubles as the note's identity: switching the setting off clears the note only
        // while it still shows this message, and leaves a different note alone.
        const QString onlyX11 = QStringLiteral("画面の資料は X11 のセッションでだけ残せます");
        if (Settings::boolValue(key) && !ScreenSampler::screenCaptureAllowed())
            showNote(onlyX11);
        else if (m_noteText->text() == onlyX11)
            showNote(QString());
    });

    // Installed on the application because a child that takes drops itself, such as a text editor,
    // would otherwise get the drag before this view. The filter sorts out foreign widgets.
    qApp->installEventFilter(this);
    // The first run fills the column before any signal has come. As long as the library is not
    // loaded this gives the choose page.
    updateDetail();
    updateBanners();
}

RootView::~RootView()
{
    // From here on no drag reaches a view that is being taken apart.
    qApp->removeEventFilter(this);
    // Nothing may reach this view while it goes: the pane's last title edit
    // reloads the library, and a recorder stopped by its own destructor
    // reports the change.
    m_library.disconnect(this);
    m_meeting->disconnect(this);
    dropPane();
    // Before the widgets that watch it (the sidebar, the panel).
    delete m_meeting;
    // Callbacks of a save can still see this view through their QPointer until the base destructor
    // runs. They test m_meeting as well, and this makes that test fail.
    m_meeting = nullptr;
}

void RootView::setSelection(const QString &id)
{
    // Stored before the sidebar is told, so anything that runs in response already reads the new
    // id. An id the library does not hold yet is kept too, and is shown once a reload brings it.
    m_selection = id;
    m_sidebar->setSelectedId(id);
    updateDetail();
}

RootView::Detail RootView::detailShown() const
{
    QWidget *current = m_detail->currentWidget();
    // Compares the page on top with the ones that come and go before the fixed ones. The null
    // checks keep a missing panel or pane from matching an empty stack.
    if (m_panel && current == m_panel)
        return Detail::LivePanel;
    if (m_pane && current == m_pane)
        return Detail::Recording;
    if (current == m_choose)
        return Detail::ChooseRecording;
    return Detail::Welcome;
}

QWidget *RootView::detailPane() const
{
    return m_pane;
}

void RootView::toggleRecording()
{
    if (m_meeting->recording())
        stopRecording();
    else
        m_meeting->start();
}

void RootView::stopRecording()
{
    // Read before stop(), so the title and the saved time do not depend on what the recorder keeps
    // afterwards.
    const QDateTime started = m_meeting->started();
    const std::optional<QString> folder = m_meeting->stop();
    // Without a folder there is nothing to save, and the memo stays in the recorder.
    if (!folder)
        return;
    const QString memo = m_meeting->memo();
    // Emptied once it has been copied, so the next recording does not begin with this one's notes.
    m_meeting->setMemo(QString());
    saveRecording(*folder, started, memo);
}

void RootView::saveRecording(const QString &folder, const QDateTime &started, const QString &memo)
{
    // Counted before the save starts, so there is no moment in which a quit would find nothing to
    // wait for. The callback finishes this number whether the save worked or not.
    const int work = m_pending.begin();
    // The callback may come after this view or the counter has gone, so it holds both through
    // QPointers and tests each on its own.
    QPointer<RootView> self(this);
    QPointer<PendingWork> pending(&m_pending);
    m_library.save(folder, meetingTitle(started), started, memo, [self, pending, work, folder](std::optional<Recording> rec) {
        // Saved, or left in its folder for the next start to try again.
        if (self && self->m_meeting)
            self->m_meeting->releaseCapture(folder);
        if (self && rec)
            self->setSelection(rec->id);
        if (pending)
            pending->finish(work);
    });
}

void RootView::importFiles(const QStringList &paths)
{
    // Chosen files are imported one after another, unlike dropped ones, which all start at once.
    importNext(paths);
}

void RootView::importNext(QStringList paths)
{
    // Ends the chain when the list is used up. Once the app is closing, the files that are left
    // are not started.
    if (paths.isEmpty() || m_pending.closing())
        return;
    const QString path = paths.takeFirst();
    // For files a and b, a is counted as one piece of work. When a is done, the callback starts b
    // and counts it before it finishes a, so the count goes 1, 2, 1, 0 and touches 0 just at the
    // end. A file that fails does not stop those after it.
    const int work = m_pending.begin();
    QPointer<RootView> self(this);
    QPointer<PendingWork> pending(&m_pending);
    m_library.importFile(path, [self, pending, work, paths](std::optional<Recording> rec) {
        if (self && rec)
            self->setSelection(rec->id);
        // The next file starts before this one is counted as done, so that
        // quitting in between waits for the list rather than for nothing.
        if (self)
            self->importNext(paths);
        if (pending)
            pending->finish(work);
    });
}

void RootView::importDropped(const QString &path)
{
    // Has its own number in the counter, so three dropped files are three pieces of work and
    // quitting waits for the slowest.
    const int work = m_pending.begin();
    QPointer<RootView> self(this);
    QPointer<PendingWork> pending(&m_pending);
    m_library.importFile(path, [self, pending, work](std::optional<Recording> rec) {
        if (self && rec)
            self->setSelection(rec->id);
        if (pending)
            pending->finish(work);
    });
}

void RootView::openImportDialog()
{
    auto *dialog = new QFileDialog(window(), QStringLiteral("音声ファイルを取り込む"));
    dialog->setObjectName(QStringLiteral("importDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters({QStringLiteral("音声ファイル (*.m4a *.mp3 *.wav *.aac *.flac *.ogg *.oga *.opus *.aif "
                                           "*.aiff *.caf *.wma *.amr *.3gp *.webm *.mka)")});
    // Sent when the user accepts, with the whole choice in one list; cancelling starts nothing.
    connect(dialog, &QFileDialog::filesSelected, this, &RootView::importFiles);
    // open() returns at once and the window keeps running. The dialog deletes itself when it
    // closes.
    dialog->open();
}

void RootView::startup()
{
    // showEvent may queue this more than once before the first call runs, as when the window is
    // shown, hidden and shown again. The later calls end here.
    if (m_started)
        return;
    m_started = true;
    QPointer<RootView> self(this);
    // The link is shared and can outlive this view, hence the QPointer. The handler is set before
    // start() so that no request finds it missing.
    CalendarLink::shared().onStartRequested = [self](const QString &) {
        if (!self)
            return;
        emit self->frontRequested();
        // A request during a recording brings the window to the front and leaves the recording as
        // it is; toggling here would stop it.
        if (!self->m_meeting->recording())
            self->m_meeting->start();
    };
    // Until the setup is done the link is not started from here and the setup sheet opens instead,
    // except in snapshot mode.
    if (Settings::boolValue(QStringLiteral("setupDone")))
        CalendarLink::shared().start();
    else if (!snapshotMode(m_arguments))
        openSetupSheet();
}

void RootView::openSheet(QDialog *sheet)
{
    // A null sheet is accepted and opens nothing.
    if (!sheet)
        return;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // Blocks just this window and returns at once, so a recording goes on being served while the
    // sheet is open.
    sheet->open();
}

void RootView::openSetupSheet()
{
    // The callback has to close a sheet that does not exist until makeSetupSheet returns. Both
    // sides share this holder, which is filled right after. The QPointer inside empties itself
    // when the sheet is deleted, so a late call writes the setting and closes nothing.
    auto holder = std::make_shared<QPointer<QDialog>>();
    QDialog *sheet = makeSetupSheet(window(), [holder] {
        Settings::setValue(QStringLiteral("setupDone"), true);
        if (*holder)
            (*holder)->close();
    });
    *holder = sheet;
    openSheet(sheet);
}

void RootView::openConnectSheet()
{
    openSheet(makeConnectSheet(window()));
}

void RootView::openAskSheet()
{
    // Asking needs at least one of the two runners; with neither found the command does nothing.
    if (!findClaude() && !findCodex())
        return;
    openSheet(makeAskSheet(window()));
}

void RootView::recordingChanged()
{
    const bool recording = m_meeting->recording();
    // Told before the column changes, so code run by the steps below already sees the new state.
    setRecordingInProgress(recording);
    // The pane's player must not go on playing into the other side's track.
    if (recording)
        dropPane();
    // With a recording running, showDetail returns after putting the panel up and does not touch a
    // pane, which is why the pane is dropped before this call.
    updateDetail();
}

void RootView::dropPane()
{
    if (!m_pane)
        return;
    DetailPane *pane = m_pane;
    // Cleared before leave(), which may store edits, reload the library and lead back here. A
    // nested call then finds no pane and returns.
    m_pane = nullptr;
    pane->leave();
    // The controls sit in the toolbar slot, outside the pane. Back under the pane they vanish from
    // the toolbar and are deleted with it.
    if (QWidget *controls = pane->toolbarControls())
        controls->setParent(pane);
    // Takes the page out of the stack but does not delete it.
    m_detail->removeWidget(pane);
    pane->hide();
    // Later: the pane may be the one that asked for this (a trash reloads the list).
    pane->deleteLater();
}

void RootView::updateDetail()
{
    // Dropping a pane stores its edits, which reloads the library and asks
    // for this again: that request is served by one more pass here, never by
    // a second pane built in the middle of the first pass.
    if (m_updatingDetail) {
        m_detailAgain = true;
        return;
    }
    m_updatingDetail = true;
    do {
        // Reset before the pass, so a request that comes in during it is seen by the loop.
        // Selecting B while A has an unsaved title gives two passes: the first stores A and shows
        // B, the second finds B's pane and hands it the reloaded copy.
        m_detailAgain = false;
        showDetail();
    } while (m_detailAgain);
    m_updatingDetail = false;
    // A new pane's controls and the tool bar's are chained in the order they are shown.
    QTimer::singleShot(0, this, [this] { followScreenOrder(window()); });
}

void RootView::showDetail()
{
    if (m_meeting->recording()) {
        // The panel is built once for a recording and reused when this runs again, so a library
        // reload does not disturb the memo being typed.
        if (!m_panel) {
            m_panel = new RecordingPanel(m_meeting, m_toggle);
            m_detail->addWidget(m_panel);
        }
        m_detail->setCurrentWidget(m_panel);
        return;
    }
    if (m_panel) {
        RecordingPanel *panel = m_panel;
        // Forgotten first and deleted later, since the stop that led here may have come from the
        // panel's own button, whose click is still being handled.
        m_panel = nullptr;
        m_detail->removeWidget(panel);
        panel->deleteLater();
    }
    const QList<Recording> &items = m_library.items();
    // An empty selection matches nothing, even if a recording had an empty id.
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const Recording &r) { return !m_selection.isEmpty() && r.id == m_selection; });
    if (found != items.end()) {
        // The same recording keeps its pane and just receives the new data. Building a new one at
        // each reload would lose whatever the user is doing in it.
        if (m_pane && m_pane->recordingId() == found->id) {
            m_pane->setRecording(*found);
        } else {
            // Dropping the old pane stores its edits, which changes the list
            // `found` points into.
            const Recording chosen = *found;
            dropPane();
            auto *pane = new DetailPane(m_library, *m_jobs, chosen);
            connect(pane, &DetailPane::askRequested, this, [] { CommandHub::instance().post(Command::ShowAsk); });
            // Set after dropPane has cleared the old one and before the page is shown.
            m_pane = pane;
            m_detail->addWidget(pane);
            // A pane may have no controls and the view may have been given no slot; the pane is
            // shown all the same.
            if (QWidget *controls = pane->toolbarControls(); controls && m_toolbarSlot && m_toolbarSlot->layout()) {
                m_toolbarSlot->layout()->addWidget(controls);
                controls->show();
            }
        }
        m_detail->setCurrentWidget(m_pane);
        return;
    }
    // Reached with nothing selected or with a selection the library no longer holds, such as a
    // deleted recording.
    dropPane();
    // Until the folder is read, an empty list says nothing: no welcome yet.
    m_detail->setCurrentWidget(items.isEmpty() && m_library.loaded() ? m_welcome : m_choose);
}

void RootView::prepareToQuit()
{
    // The window calls this before its children go. The destructor's own dropPane then has nothing
    // left to do.
    dropPane();
}

void RootView::openSoundSettingsFromMenu()
{
    // A failure (no settings program installed) lands in the recorder's banner.
    openScreenRecordingSettings(m_meeting);
}

void RootView::showNote(const QString &text)
{
    // The label is the note's only store, so the text has to be set before updateBanners reads it.
    m_noteText->setText(text);
    updateBanners();
}

void RootView::updateBanners()
{
    m_meetingText->setText(m_meeting->message());
    m_meetingBanner->setVisible(!m_meeting->message().isEmpty());
    m_silentBanner->setVisible(m_meeting->systemSilent());
    m_noteBanner->setVisible(!m_noteText->text().isEmpty());
    // Asks isHidden(), not isVisible(). The latter is false for a child of a hidden parent, so
    // once this room was closed its banners would count as invisible and it could not open again.
    m_topBanners->setVisible(!m_meetingBanner->isHidden() || !m_silentBanner->isHidden()
                             || !m_noteBanner->isHidden());
    m_libraryBanner->setText(m_library.message());
    // The room is hidden along with its label, as its margins alone would leave an empty strip of
    // 32 pixels.
    m_libraryBannerRoom->setVisible(!m_library.message().isEmpty());
}

void RootView::layoutOverlays()
{
    // Leaves 12 free on each side: a view of 900 by 600 gives an overlay of 876 by 576. It is in
    // no layout, so its place is set by hand on each resize.
    m_dropOverlay->setGeometry(rect().adjusted(12, 12, -12, -12));
    if (m_dropOverlay->isVisible())
        m_dropOverlay->raise();
}

void RootView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutOverlays();
}

void RootView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    layoutOverlays();
    // Runs from the event loop, after the widgets have been laid out by the show. With this view
    // as context it is dropped if the view goes first.
    QTimer::singleShot(0, this, [this] { followScreenOrder(window()); });
    if (!m_started)
        QMetaObject::invokeMethod(this, &RootView::startup, Qt::QueuedConnection);
}

void RootView::setDropping(bool dropping)
{
    // Shown before layoutOverlays, which raises the overlay only when it is visible.
    m_dropOverlay->setVisible(dropping);
    if (dropping)
        layoutOverlays();
}

bool RootView::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // The filter sees the events of the whole application, so the cheap test on the type comes
    // first and lets nearly everything pass.
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave && type != QEvent::Drop)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    // Objects that are not widgets pass untouched. isAncestorOf() stays within one window, so
    // drags over a sheet or a dialog pass too.
    if (!widget || (widget != this && !isAncestorOf(widget)))
        return false;
    switch (type) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (!hasLocalFiles(drag->mimeData()))
            return false;
        drag->acceptProposedAction();
        setDropping(true);
        // Ends the event here, so the widget under the pointer does not take the files as text.
        return true;
    }
    case QEvent::DragLeave:
        setDropping(false);
        // Passed on, so that a child can clear its own drop mark.
        return false;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        // The overlay goes first, whatever was dropped; a drop is not followed by a leave event.
        setDropping(false);
        if (!hasLocalFiles(drop->mimeData()))
            return false;
        drop->acceptProposedAction();
        // Each file on its own: imports may overlap, the last to finish is selected.
        for (const QUrl &url : drop->mimeData()->urls())
            if (url.isLocalFile())
                importDropped(url.toLocalFile());
        // Two files and a web link dropped together give two imports, and the link is left out.
        return true;
    }
    default:
        return false;
    }
}

} // namespace vintrel
