/*
 * Shows one recording in a pane with summary, transcript, memo and slide tabs, and turns clicks
 * into calls on its job, which does the work and may outlive the pane. The constructor takes the
 * job, builds the widgets, loads the files and then connects signals. From there changes come back
 * as job, settings or download signals, which update the copies in Parts and call the refresh
 * functions; just the page of the shown tab is filled. Rebuilds that could delete the control
 * being clicked wait for the event loop. Leaving stops playback and saves an edited title.
 */
#include "detailview.h"

#include "Components/buttonstyles.h"
#include "Components/chip.h"
#include "Components/emptycard.h"
#include "Components/flowlayout.h"
#include "Components/focusorder.h"
#include "Components/formatting.h"
#include "Components/markdowntext.h"
#include "Components/tabstrip.h"
#include "Components/slideimage.h"
#include "Components/theme.h"
#include "Components/transcriptview.h"
#include "core/recordingjobs.h"
#include "core/statustext.h"

#include "Vintrel/delivery/mail.h"
#include "Vintrel/delivery/slackminutes.h"
#include "Vintrel/delivery/views/automationconfirmview.h"
#include "Vintrel/delivery/views/sharemenu.h"
#include "Vintrel/delivery/views/slackconfirmview.h"
#include "Vintrel/platform/filemanager.h"
#include "Vintrel/platform/urlopener.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/player.h"
#include "Vintrel/recording/views/playerbar.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/ondevicesummarizer.h"
#include "Vintrel/transcription/summarytemplates.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whispermodeldownloader.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextLayout>
#include <QtMath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <cmath>

namespace vintrel {

namespace {

// "&" would turn into a mnemonic in button and menu texts.
QString actionText(const QString &text)
{
    // "R&D" becomes "R&&D", which Qt draws as "R&D"; left alone, it would be drawn as "RD" with D
    // as its shortcut.
    QString out = text;
    out.replace(u'&', QStringLiteral("&&"));
    return out;
}

// A tooltip that shows its lines as written, whatever characters they hold.
QString plainToolTip(const QString &text)
{
    // Wrapping the text in a tag makes Qt treat it as rich text in every case, so escaping has one
    // known effect. The escape must come before the line breaks are replaced, or the "<br>" itself
    // would be escaped: "a<b", a line break and "c" give "a&lt;b<br>c".
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"))
           + QStringLiteral("</p>");
}

void setSecondary(QWidget *widget)
{
    // Labels draw with WindowText and tool buttons with ButtonText, so both roles are set and one
    // helper serves both kinds of widget. The colour is worked out once, from the palette the
    // widget has at this call.
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, secondaryText(p));
    p.setColor(QPalette::ButtonText, secondaryText(p));
    widget->setPalette(p);
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    // A QLabel guesses the format of its text by default. Titles, slide texts and error messages
    // come from outside the program's own strings, so the format is fixed before the text is set
    // and something like "<b>" is shown as typed.
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// A toolbar button without a frame: its label, with the symbol beside it when there is one.
QToolButton *dressed(QToolButton *button, const QString &text, const QString &systemImage)
{
    const Label label = makeLabel(text, systemImage);
    button->setText(actionText(label.text));
    // Without an icon the button keeps its default style and shows the text alone, so no gap is
    // left where a symbol would be.
    if (!label.icon.isNull()) {
        button->setIcon(label.icon);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    button->setAutoRaise(true);
    return button;
}

QToolButton *borderlessButton(const QString &text, const QString &systemImage, QWidget *parent)
{
    return dressed(new QToolButton(parent), text, systemImage);
}

QToolButton *menuButton(const QString &text, const QString &systemImage, QMenu *menu, QWidget *parent)
{
    QToolButton *button = dressed(new MenuToolButton(parent), text, systemImage);
    button->setMenu(menu);
    // InstantPopup makes a press anywhere on the button open the menu; the button has no action of
    // its own. The menus are mostly filled in aboutToShow, just before they appear.
    button->setPopupMode(QToolButton::InstantPopup);
    return button;
}

// Deletes what a layout holds, later, so a button whose click caused the
// rebuild is not deleted under its own signal.
void clearLayout(QLayout *layout)
{
    // takeAt hands each item over to the caller, so the item must be deleted here, while its
    // widget is a separate object that has to be dealt with first. The loop ends when takeAt
    // returns null on an empty layout.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deletion waits for the event loop, so the widget is hidden and unparented now;
            // otherwise the old row would still be seen, and still be found among the parent's
            // children, until then.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            // For a nested layout the item is the layout itself. Emptying it first gets its
            // widgets deleted too, since a layout does not own the widgets it arranges; the delete
            // below then removes the layout.
            clearLayout(inner);
        }
        delete item;
    }
}

// The height of a line that holds Japanese text in `font` (from the fallback
// font when the font itself has no Japanese).
int japaneseLineHeight(const QFont &font)
{
    // The sample mixes a Latin and a Japanese letter, so the laid-out line takes the taller of the
    // main and the fallback font. Font metrics alone would describe just the main font and cut
    // Japanese lines short.
    QTextLayout probe(QStringLiteral("あg"), font);
    probe.beginLayout();
    const QTextLine line = probe.createLine();
    probe.endLayout();
    return std::max(qCeil(line.height()), QFontMetrics(font).lineSpacing());
}

// The title field: grows from one to three lines; Return commits instead of
// breaking the line, and pasted line breaks become spaces.
class TitleEdit : public QPlainTextEdit {
public:
    explicit TitleEdit(QWidget *parent) : QPlainTextEdit(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setTabChangesFocus(true);
        QPalette p = palette();
        p.setColor(QPalette::Base, Qt::transparent);
        setPalette(p);
        viewport()->setAutoFillBackground(false);
        // fitHeight() adds up line heights and frame, with no term for a document margin, so the
        // margin has to be zero for the sum to match what is drawn.
        document()->setDocumentMargin(0);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Typing can add or remove a wrapped line, so the height follows each text change. load()
        // fills the field with signals blocked, and then the height comes from resizeEvent()
        // instead.
        connect(this, &QPlainTextEdit::textChanged, this, &TitleEdit::fitHeight);
    }
    std::function<void()> onReturn;

    // Sets the widget's fixed height from the text as laid out at the current width. It walks all
    // blocks to count every visual line, but adds up the height of just the first three.
    void fitHeight()
    {
        // The laid-out lines decide the height: one to three of them.
        qreal height = 0;
        int lines = 0;
        int allLines = 0;
        for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
            // The bounding rect lays the block out at the current width first,
            // so the line count below is never one of an older width.
            const qreal blockHeight = blockBoundingRect(b).height();
            const int count = qMax(1, b.layout() ? b.layout()->lineCount() : 1);
            allLines += count;
            for (int i = 0; i < count && lines < 3; ++i, ++lines)
                height += blockHeight / count;
        }
        // Up to three lines the box fits them and needs no scroll bar (one
        // would narrow the text, wrap it again and grow the box for nothing).
        setVerticalScrollBarPolicy(allLines > 3 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        if (lines == 0)
            height = fontMetrics().lineSpacing();
        const QMargins m = contentsMargins();
        setFixedHeight(int(std::ceil(height)) + m.top() + m.bottom() + 2 * frameWidth() + 2);
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Both Return keys are swallowed here whatever modifiers are held, so no key press of
        // theirs can put a line break into the title. Without a handler in onReturn the key does
        // nothing.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            if (onReturn)
                onReturn();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
    void insertFromMimeData(const QMimeData *source) override
    {
        QString text = source->text();
        // The pair "\r\n" is replaced first so that it becomes one space; handled one character at
        // a time, a Windows line break would leave two. Dropped text takes this path as well as
        // pasted text.
        text.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(u'\n', u' ').replace(u'\r', u' ');
        insertPlainText(text);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QPlainTextEdit::resizeEvent(event);
        // Just a new width can change the wrapping, so a change of height alone does not measure
        // at once. This also keeps fitHeight(), which sets the height itself, from calling
        // straight back into itself.
        if (event->size().width() != event->oldSize().width())
            fitHeight();
        // Measures once more after pending layout work is done. This settles by itself: when the
        // height comes out the same, setFixedHeight changes nothing and no further resize event
        // follows.
        QTimer::singleShot(0, this, &TitleEdit::fitHeight);
    }
};

// A faint rounded background behind a row (the status line).
class RoundedPanel : public QWidget {
public:
    RoundedPanel(qreal radius, QWidget *parent) : QWidget(parent), m_radius(radius) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(subtleFill(palette()));
        painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
    }

private:
    qreal m_radius;
};

// A chip-looking button that opens a menu (the folder chip). The menu pops
// up on a click instead of being attached, so no room is kept for an arrow.
class ChipMenuButton : public QToolButton {
public:
    explicit ChipMenuButton(QMenu *menu, QWidget *parent) : QToolButton(parent)
    {
        // The menu opens with its top left corner at the button's bottom left. The button does not
        // own the menu through this connection; refreshChips() makes the menu a child of the
        // button so that both go together.
        connect(this, &QToolButton::clicked, this,
                [this, menu] { menu->popup(mapToGlobal(QPoint(0, height()))); });
        setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        setFont(textStyleFont(TextStyle::Caption));
        setIconSize(QSize(10, 10));
        setAutoRaise(true);
        setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 3px 8px; }"));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            // This painter lives in its own block so that it is finished before the base class
            // paints, since a widget takes one active painter at a time. The fill goes under the
            // text, and the focus ring is drawn afterwards on top of it. A radius of half the
            // height gives round ends.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(subtleFill(palette()));
            const QRectF r = QRectF(rect());
            painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        }
        QToolButton::paintEvent(event);
        if (hasFocus()) {
            QPainter painter(this);
            const QRectF r = QRectF(rect());
            drawFocusRing(painter, r, r.height() / 2, palette());
        }
    }
};

struct AvailableEngines {
    bool claude = false;
    bool codex = false;
    bool onDevice = false;
};

// Looks the engines up anew at each call, so a tool installed while the program runs appears the
// next time a menu opens or the summary card is rebuilt. Nothing is kept between calls.
AvailableEngines availableEngines()
{
    return {findClaude().has_value(), findCodex().has_value(), !onDeviceAIUnavailableMessage().has_value()};
}

} // namespace

// The pane's private state and widgets. DetailView creates it in its constructor and deletes it by
// hand at the very end of its destructor, because lambdas connected to the child widgets reach
// into it through a captured pointer.
struct DetailView::Parts {
    DetailView *q;
    Library &library;
    // Owned by the registry, not by the pane. It is a QPointer because the job can be gone first,
    // for example at quit, so the handlers test it before use.
    QPointer<RecordingJob> job;
    Recording rec;

    // Pane state; the job holds what outlives the pane.
    QString tpl;
    // An empty string stands for "no transcript yet", and the same holds for the summary. The
    // refresh functions choose between the text and an empty card by this alone.
    QString transcript;
    bool transcriptCut = false; // the file holds more than the pane shows
    // The summary for the template named in tpl, not whichever was made last. It has to be read
    // again whenever tpl changes.
    QString summary;
    bool summaryCut = false;
    // The title as edited, possibly not saved yet; the job holds the stored one. leave() compares
    // the two to decide whether there is anything to save.
    QString title;
    QString group;
    QStringList tags;
    QList<Slide> slides;
    int tab = 0;
    bool shareBusy = false;
    // Set by the first show, so that later shows do not start the work of appear() again.
    bool appeared = false;
    // Set once leave() has run or the recording was put in the trash. The destructor then does not
    // call leave() again.
    bool left = false;
    bool tabOrderPending = false;
    // Controls built again (chips, tabs, slides) would otherwise be reached last.
    void scheduleTabOrder()
    {
        // Several refreshes often run in one turn of the event loop. The first one schedules the
        // pass and the rest return here, so the order is worked out once, after the last rebuild.
        // The flag is cleared before the pass so that a rebuild during it can schedule another.
        if (tabOrderPending)
            return;
        tabOrderPending = true;
        QTimer::singleShot(0, q, [this] {
            tabOrderPending = false;
            followScreenOrder(q->window());
        });
    }

    Player *player = nullptr;

    // Widgets.
    QScrollArea *scroll = nullptr;
    QWidget *column = nullptr;
    TitleEdit *titleEdit = nullptr;
    QHBoxLayout *metaLayout = nullptr;
    FlowLayout *chipsLayout = nullptr;
    QWidget *chipsHost = nullptr;
    QLineEdit *tagField = nullptr;
    QWidget *statusSlot = nullptr;
    RoundedPanel *statusLine = nullptr;
    bool statusFailed = false;
    QProgressBar *busyIndicator = nullptr;
    QLabel *statusIcon = nullptr;
    QLabel *statusLabel = nullptr;
    QToolButton *statusClose = nullptr;
    TabStrip *tabs = nullptr;
    // The items last given to the strip, kept so that refreshTabs() can tell whether the titles
    // really changed.
    TabStrip::Items tabItems;
    // The index is the tab id: 0 summary, 1 transcript, 2 memo, 3 slides. refreshTabs() and the
    // job's tabRequested signal rely on this order.
    QWidget *pages[4] = {};
    // Summary tab.
    QToolButton *templateButton = nullptr;
    QToolButton *copySummaryButton = nullptr;
    QToolButton *resummarizeButton = nullptr;
    QVBoxLayout *summaryBody = nullptr;
    MarkdownText *markdown = nullptr;
    // Transcript tab.
    QLabel *hint = nullptr;
    QToolButton *copyTranscriptButton = nullptr;
    QToolButton *retranscribeButton = nullptr;
    QWidget *downloadRow = nullptr;
    QProgressBar *downloadBar = nullptr;
    QLabel *downloadText = nullptr;
    QWidget *downloadErrorRow = nullptr;
    QLabel *downloadErrorIcon = nullptr;
    QLabel *downloadError = nullptr;
    QVBoxLayout *transcriptBody = nullptr;
    TranscriptView *transcriptView = nullptr;
    // Memo tab.
    QPlainTextEdit *memoEdit = nullptr;
    QLabel *memoMessage = nullptr;
    QLabel *transcriptCutNote = nullptr;
    QLabel *summaryCutNote = nullptr;
    // Slides tab.
    QGridLayout *slidesGrid = nullptr;
    QList<QWidget *> slideCards;
    // The column count the cards are now laid out in. Zero means "not laid out", which no real
    // count equals, so it forces the next layoutSlides() to place the cards.
    int slideColumns = 0;
    // Toolbar.
    // Sits in the window's toolbar, which may go first at quit.
    QPointer<QWidget> toolbar;
    QToolButton *askButton = nullptr;
    QToolButton *shareButton = nullptr;
    ShareMenu *shareMenu = nullptr;
    QToolButton *moreButton = nullptr;
    QAction *tagAction = nullptr;

    Parts(DetailView *view, Library &lib) : q(view), library(lib) {}

    // Joins the job's work with what the share menu is doing. Both disable the same buttons, so
    // neither a summary nor a transcription can be started from them while the share menu is busy.
    bool busy() const { return (job && job->busy()) || shareBusy; }
    QString status() const { return job ? job->status() : QString(); }
    void setStatus(const QString &text)
    {
        // Goes to the job and does not touch the label; the line on screen follows from the job's
        // statusChanged signal. Any other pane on the same recording, which shares the job, gets
        // the same text.
        if (job)
            job->setStatus(text);
    }

    void build();
    QWidget *buildHeader();
    QWidget *buildStatusLine();
    QWidget *buildSummaryPage();
    QWidget *buildTranscriptPage();
    QWidget *buildMemoPage();
    QWidget *buildSlidesPage();
    void buildToolbar();

    void load();
    void appear();
    void refresh();
    void refreshMeta();
    void refreshChips();
    void refreshStatus();
    void refreshTabs();
    void refreshSummary();
    void refreshTranscript();
    void refreshDownload();
    void refreshSlides();
    void refreshShare();
    void layoutSlides();

    void fillFolderMenu(QMenu *menu);
    void fillTemplateMenu(QMenu *menu);
    void fillResummarizeMenu(QMenu *menu);
    void fillRetranscribeMenu(QMenu *menu);
    QWidget *summarizeButtons();
    QWidget *ownAIRow();

    void commitTitle();
    void addTag();
    void removeTag(const QString &tag);
    void chooseFolder(const QString &name);
    void askNewFolder();
    void askTrash();
    void copyText(const QString &text);
    void openInOwnAI(const AIApp &app);
    void showPendingConfirmation();
};

// ---- Building ---------------------------------------------------------------

void DetailView::Parts::build()
{
    auto *outer = new QVBoxLayout(q);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    scroll = new QScrollArea(q);
    scroll->setObjectName(QStringLiteral("detailScroll"));
    scroll->setAccessibleName(QStringLiteral("録音の中身"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar is always there so that its coming and going cannot change the width of the column,
    // which would wrap the title and texts anew.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *canvas = new QWidget;
    auto *centre = new QHBoxLayout(canvas);
    centre->setContentsMargins(0, 0, 0, 0);
    column = new QWidget(canvas);
    // The column takes all the width up to 880, and the stretches on both sides share what is
    // left. With the 36 margins below, the pages are at most 808 wide, which layoutSlides() builds
    // on.
    column->setMaximumWidth(880);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centre->addStretch(0);
    centre->addWidget(column, 1);
    centre->addStretch(0);
    auto *rows = new QVBoxLayout(column);
    rows->setContentsMargins(36, 26, 36, 40);
    rows->setSpacing(20);
    rows->addWidget(buildHeader());
    rows->addWidget(buildStatusLine());
    tabs = new TabStrip({}, column);
    tabs->setObjectName(QStringLiteral("tabs"));
    rows->addWidget(tabs);
    pages[0] = buildSummaryPage();
    pages[1] = buildTranscriptPage();
    pages[2] = buildMemoPage();
    pages[3] = buildSlidesPage();
    // The build functions return pages without a parent. They are all added to the same column
    // here, and refreshTabs() shows one at a time, so the scroll area is as tall as the page in
    // view needs.
    for (QWidget *page : pages) {
        page->setParent(column);
        rows->addWidget(page);
    }
    rows->addStretch(1);
    scroll->setWidget(canvas);
    outer->addWidget(scroll, 1);

    player = new Player(q);
    auto *bar = new PlayerBar(player, q);
    bar->setObjectName(QStringLiteral("playerBar"));
    outer->addWidget(bar);

    // Stores the tab before refreshing, since refreshTabs() reads it from the state and not from
    // the strip.
    QObject::connect(tabs, &TabStrip::tabChanged, q, [this](int t) {
        tab = t;
        refreshTabs();
    });
    buildToolbar();
}

QWidget *DetailView::Parts::buildHeader()
{
    auto *header = new QWidget(column);
    auto *stack = new QVBoxLayout(header);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    titleEdit = new TitleEdit(header);
    titleEdit->setObjectName(QStringLiteral("titleEdit"));
    QFont titleFont = titleEdit->font();
    titleFont.setPixelSize(26);
    titleFont.setBold(true);
    titleEdit->setFont(titleFont);
    titleEdit->setPlaceholderText(QStringLiteral("題名"));
    titleEdit->setAccessibleName(QStringLiteral("題名"));
    // Return saves at once through the job. A title left without Return is saved later by leave().
    titleEdit->onReturn = [this] { commitTitle(); };
    // Keeps the state in step with the field. This connection is made before the one in the
    // constructor that refreshes the share menu; Qt runs them in that order, so the share menu
    // gets the new title and not the previous one.
    QObject::connect(titleEdit, &QPlainTextEdit::textChanged, q, [this] { title = titleEdit->toPlainText(); });
    stack->addWidget(titleEdit);

    auto *meta = new QWidget(header);
    meta->setObjectName(QStringLiteral("metaRow"));
    metaLayout = new QHBoxLayout(meta);
    metaLayout->setContentsMargins(0, 0, 0, 0);
    metaLayout->setSpacing(16);
    stack->addWidget(meta);

    chipsHost = new QWidget(header);
    chipsHost->setObjectName(QStringLiteral("chipsRow"));
    chipsLayout = new FlowLayout(6, chipsHost);
    chipsLayout->setContentsMargins(0, 2, 0, 0);
    stack->addWidget(chipsHost);

    // Made without a parent because it is not placed yet: refreshChips() puts it behind the last
    // tag, and takes it out and puts it back at each rebuild.
    tagField = new QLineEdit;
    tagField->setObjectName(QStringLiteral("tagField"));
    tagField->setPlaceholderText(QStringLiteral("タグを足す"));
    tagField->setAccessibleName(QStringLiteral("タグを足す"));
    tagField->setFont(textStyleFont(TextStyle::Caption));
    // 90 for the text plus the 8 pixels of padding that the style sheet below puts on either side.
    tagField->setFixedWidth(90 + 16);
    tagField->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid rgba(128,128,128,0.35);"
                                           " border-radius: 9px; padding: 2px 8px; background: transparent; }"));
    QObject::connect(tagField, &QLineEdit::returnPressed, q, [this] { addTag(); });
    return header;
}

QWidget *DetailView::Parts::buildStatusLine()
{
    // The line comes and goes with the work; the room it took stays, so the
    // tabs and buttons under it never move away from the pointer.
    statusSlot = new QWidget(column);
    statusSlot->setObjectName(QStringLiteral("statusSlot"));
    auto *slotLayout = new QVBoxLayout(statusSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slotLayout->setAlignment(Qt::AlignTop);
    statusLine = new RoundedPanel(10, statusSlot);
    statusLine->setObjectName(QStringLiteral("statusLine"));
    slotLayout->addWidget(statusLine);
    // Hidden until there is a first line to show, so a recording that never had one keeps no empty
    // gap. After that refreshStatus() hides just the inner panel and the slot keeps its room.
    statusSlot->hide();
    auto *row = new QHBoxLayout(statusLine);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    busyIndicator = new QProgressBar(statusLine);
    // A range from 0 to 0 makes Qt show a moving bar without a value, as the job reports that it
    // is busy but not how far it is.
    busyIndicator->setRange(0, 0);
    busyIndicator->setTextVisible(false);
    busyIndicator->setFixedSize(40, 8);
    row->addWidget(busyIndicator, 0, Qt::AlignVCenter);
    statusIcon = new QLabel(statusLine);
    statusIcon->setObjectName(QStringLiteral("statusIcon"));
    row->addWidget(statusIcon, 0, Qt::AlignVCenter);
    statusLabel = plainLabel(QString(), statusLine);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setFont(textStyleFont(TextStyle::Callout));
    statusLabel->setWordWrap(true);
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(statusLabel, 1);
    statusClose = new QToolButton(statusLine);
    statusClose->setObjectName(QStringLiteral("statusClose"));
    statusClose->setAutoRaise(true);
    statusClose->setIcon(systemIcon(QStringLiteral("xmark")));
    if (statusClose->icon().isNull())
        statusClose->setText(QStringLiteral("×"));
    statusClose->setToolTip(QStringLiteral("閉じる"));
    statusClose->setAccessibleName(QStringLiteral("閉じる"));
    // An empty status is what hides the line, provided nothing is running. The button itself is
    // hidden during work, so a progress text cannot be dismissed.
    QObject::connect(statusClose, &QToolButton::clicked, q, [this] { setStatus(QString()); });
    row->addWidget(statusClose, 0, Qt::AlignVCenter);
    return statusSlot;
}

QWidget *DetailView::Parts::buildSummaryPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("summaryPage"));
    auto *stack = new QVBoxLayout(page);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    auto *templateMenu = new QMenu(page);
    // The text is empty here because the template is not loaded yet; refreshSummary() sets it to
    // the current name.
    templateButton = menuButton(QString(), QStringLiteral("doc.text"), templateMenu, page);
    templateButton->setObjectName(QStringLiteral("templateButton"));
    templateButton->setToolTip(QStringLiteral("まとめ方を選ぶ"));
    templateButton->setFont(textStyleFont(TextStyle::Callout));
    // Filled each time it opens, so the marks for the selected template and for summaries already
    // made are those of this moment.
    QObject::connect(templateMenu, &QMenu::aboutToShow, q, [this, templateMenu] { fillTemplateMenu(templateMenu); });
    header->addWidget(templateButton);
    header->addStretch(1);
    copySummaryButton = borderlessButton(QStringLiteral("コピー"), QStringLiteral("doc.on.doc"), page);
    copySummaryButton->setObjectName(QStringLiteral("copySummaryButton"));
    copySummaryButton->setToolTip(QStringLiteral("まとめをコピー"));
    copySummaryButton->setFont(textStyleFont(TextStyle::Callout));
    QObject::connect(copySummaryButton, &QToolButton::clicked, q, [this] {
        // The share menu is made later, in buildToolbar(), so its pointer is read at the click and
        // not captured here. Without it the raw text is copied.
        if (shareMenu)
            shareMenu->copySummary();
        else
            copyText(summary);
    });
    header->addWidget(copySummaryButton);
    auto *resummarizeMenu = new QMenu(page);
    resummarizeButton = menuButton(QStringLiteral("まとめ直す"), QStringLiteral("sparkles"), resummarizeMenu, page);
    resummarizeButton->setObjectName(QStringLiteral("resummarizeButton"));
    resummarizeButton->setFont(textStyleFont(TextStyle::Callout));
    QObject::connect(resummarizeMenu, &QMenu::aboutToShow, q,
                     [this, resummarizeMenu] { fillResummarizeMenu(resummarizeMenu); });
    header->addWidget(resummarizeButton);
    stack->addLayout(header);

    summaryCutNote = plainLabel(cutTextNote(), page);
    summaryCutNote->setObjectName(QStringLiteral("summaryCutNote"));
    summaryCutNote->setFont(textStyleFont(TextStyle::Callout));
    summaryCutNote->setWordWrap(true);
    setSecondary(summaryCutNote);
    summaryCutNote->hide();
    stack->addWidget(summaryCutNote);

    // Holds the card shown while there is no summary and is emptied at each refresh. The markdown
    // widget stays outside this layout so that it is kept and just hidden.
    summaryBody = new QVBoxLayout;
    summaryBody->setContentsMargins(0, 0, 0, 0);
    stack->addLayout(summaryBody);
    markdown = new MarkdownText(page);
    markdown->setObjectName(QStringLiteral("summaryMarkdown"));
    stack->addWidget(markdown);
    return page;
}

QWidget *DetailView::Parts::buildTranscriptPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("transcriptPage"));
    auto *stack = new QVBoxLayout(page);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    hint = plainLabel(QStringLiteral("時刻を押すと、そこから聞けます"), page);
    hint->setObjectName(QStringLiteral("transcriptHint"));
    hint->setFont(textStyleFont(TextStyle::Callout));
    setSecondary(hint);
    header->addWidget(hint);
    header->addStretch(1);
    copyTranscriptButton = borderlessButton(QStringLiteral("コピー"), QStringLiteral("doc.on.doc"), page);
    copyTranscriptButton->setObjectName(QStringLiteral("copyTranscriptButton"));
    copyTranscriptButton->setFont(textStyleFont(TextStyle::Callout));
    QObject::connect(copyTranscriptButton, &QToolButton::clicked, q, [this] {
        if (shareMenu)
            shareMenu->copyTranscript();
        else
            copyText(transcript);
    });
    header->addWidget(copyTranscriptButton);
    auto *menu = new QMenu(page);
    // The text comes from refreshTranscript(), which says either "transcribe" or "transcribe
    // again" depending on whether there is a transcript.
    retranscribeButton = menuButton(QString(), QStringLiteral("text.badge.checkmark"), menu, page);
    retranscribeButton->setObjectName(QStringLiteral("retranscribeButton"));
    retranscribeButton->setFont(textStyleFont(TextStyle::Callout));
    QObject::connect(menu, &QMenu::aboutToShow, q, [this, menu] { fillRetranscribeMenu(menu); });
    header->addWidget(retranscribeButton);
    stack->addLayout(header);

    downloadRow = new QWidget(page);
    downloadRow->setObjectName(QStringLiteral("downloadRow"));
    auto *dl = new QHBoxLayout(downloadRow);
    dl->setContentsMargins(0, 0, 0, 0);
    dl->setSpacing(10);
    downloadBar = new QProgressBar(downloadRow);
    // Steps of a thousandth: refreshDownload() multiplies a fraction by 1000, so the bar moves
    // more smoothly than the whole percent written beside it.
    downloadBar->setRange(0, 1000);
    downloadBar->setTextVisible(false);
    downloadBar->setMaximumWidth(240);
    dl->addWidget(downloadBar, 1);
    downloadText = plainLabel(QString(), downloadRow);
    downloadText->setObjectName(QStringLiteral("downloadText"));
    downloadText->setFont(textStyleFont(TextStyle::Caption));
    setSecondary(downloadText);
    dl->addWidget(downloadText);
    auto *cancel = new QPushButton(QStringLiteral("やめる"), downloadRow);
    cancel->setObjectName(QStringLiteral("downloadCancel"));
    // The downloader is shared by the whole program, so this stops the one download there is,
    // whichever pane started it.
    QObject::connect(cancel, &QPushButton::clicked, q, [] { WhisperModelDownloader::shared().cancel(); });
    dl->addWidget(cancel);
    dl->addStretch(1);
    stack->addWidget(downloadRow);
    downloadErrorRow = new QWidget(page);
    auto *errorRow = new QHBoxLayout(downloadErrorRow);
    errorRow->setContentsMargins(0, 0, 0, 0);
    errorRow->setSpacing(6);
    downloadErrorIcon = new QLabel(downloadErrorRow);
    downloadErrorIcon->setAccessibleName(QStringLiteral("失敗"));
    errorRow->addWidget(downloadErrorIcon, 0, Qt::AlignTop);
    downloadError = plainLabel(QString(), downloadErrorRow);
    downloadError->setObjectName(QStringLiteral("downloadError"));
    downloadError->setFont(textStyleFont(TextStyle::Caption));
    downloadError->setWordWrap(true);
    downloadError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette red = downloadError->palette();
    red.setColor(QPalette::WindowText, failureText(red));
    downloadError->setPalette(red);
    downloadErrorIcon->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle"), 12, failureText(red),
                                              downloadErrorRow->devicePixelRatioF()));
    errorRow->addWidget(downloadError, 1);
    stack->addWidget(downloadErrorRow);

    transcriptCutNote = plainLabel(cutTextNote(), page);
    transcriptCutNote->setObjectName(QStringLiteral("transcriptCutNote"));
    transcriptCutNote->setFont(textStyleFont(TextStyle::Callout));
    transcriptCutNote->setWordWrap(true);
    setSecondary(transcriptCutNote);
    transcriptCutNote->hide();
    stack->addWidget(transcriptCutNote);

    transcriptBody = new QVBoxLayout;
    transcriptBody->setContentsMargins(0, 0, 0, 0);
    stack->addLayout(transcriptBody);
    transcriptView = new TranscriptView(page);
    transcriptView->setObjectName(QStringLiteral("transcriptView"));
    transcriptView->setAccessibleName(QStringLiteral("文字起こし"));
    QObject::connect(transcriptView, &TranscriptView::seekRequested, q,
                     [this](double seconds) { player->seek(seconds, true); });
    stack->addWidget(transcriptView);

    auto &dlr = WhisperModelDownloader::shared();
    // The four signals have the same signature, which is what lets one loop connect them all. The
    // slot reads everything from the downloader again, so it does not matter which signal came.
    // The downloader outlives the pane, and the destructor cuts these connections.
    for (auto signal : {&WhisperModelDownloader::progressChanged, &WhisperModelDownloader::errorChanged,
                        &WhisperModelDownloader::installedChanged, &WhisperModelDownloader::downloadingChanged})
        QObject::connect(&dlr, signal, q, [this] { refreshDownload(); });
    return page;
}

QWidget *DetailView::Parts::buildMemoPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("memoPage"));
    auto *stack = new QVBoxLayout(page);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto *caption = plainLabel(QStringLiteral("自分のメモ。まとめるときに一緒に渡し、文字起こしより優先して使います。"), page);
    caption->setFont(textStyleFont(TextStyle::Callout));
    caption->setWordWrap(true);
    setSecondary(caption);
    stack->addWidget(caption);
    memoMessage = plainLabel(QString(), page);
    memoMessage->setObjectName(QStringLiteral("memoMessage"));
    memoMessage->setFont(textStyleFont(TextStyle::Callout));
    memoMessage->setWordWrap(true);
    QPalette red = memoMessage->palette();
    red.setColor(QPalette::WindowText, recordingRed());
    memoMessage->setPalette(red);
    memoMessage->hide();
    stack->addWidget(memoMessage);

    auto *panel = new RoundedPanel(10, page);
    auto *inset = new QVBoxLayout(panel);
    inset->setContentsMargins(10, 10, 10, 10);
    memoEdit = new QPlainTextEdit(panel);
    memoEdit->setObjectName(QStringLiteral("memoEdit"));
    memoEdit->setAccessibleName(QStringLiteral("自分のメモ"));
    memoEdit->setFrameShape(QFrame::NoFrame);
    QFont font = memoEdit->font();
    font.setPixelSize(14);
    memoEdit->setFont(font);
    QPalette clear = memoEdit->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    memoEdit->setPalette(clear);
    memoEdit->viewport()->setAutoFillBackground(false);
    // The panel adds an inset of 10 above and 10 below, so the box as a whole is at least 320
    // high.
    memoEdit->setMinimumHeight(320 - 20);
    inset->addWidget(memoEdit);
    stack->addWidget(panel);
    QObject::connect(memoEdit, &QPlainTextEdit::textChanged, q, [this] {
        // Each change is passed to the job at once, so leave() has no memo to save. A read-only
        // memo is not the user's edit and must not be written back. load() blocks signals while it
        // fills the field for the same reason.
        if (job && !memoEdit->isReadOnly())
            job->saveMemo(memoEdit->toPlainText());
    });
    return page;
}

QWidget *DetailView::Parts::buildSlidesPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("slidesPage"));
    slidesGrid = new QGridLayout(page);
    slidesGrid->setContentsMargins(0, 0, 0, 0);
    slidesGrid->setHorizontalSpacing(16);
    slidesGrid->setVerticalSpacing(16);
    return page;
}

void DetailView::Parts::buildToolbar()
{
    // Has no parent at first: toolbarControls() hands it out for the window to place. The pane
    // still deletes it in its destructor, and the QPointer turns null if the window deleted it
    // earlier.
    toolbar = new QWidget;
    toolbar->setObjectName(QStringLiteral("detailToolbar"));
    auto *row = new QHBoxLayout(toolbar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);

    shareMenu = new ShareMenu(q);
    // Given as a function so that the context is built when it is needed, from the memo and record
    // of that time and not from those at construction.
    shareMenu->setSummaryContext([this] { return job ? job->summaryContext() : QString(); });
    QObject::connect(shareMenu, &ShareMenu::statusChanged, q, [this](const QString &text) { setStatus(text); });
    // Work in the share menu counts as busy for the whole pane, so all of it is refreshed,
    // including the buttons that must be disabled meanwhile.
    QObject::connect(shareMenu, &ShareMenu::busyChanged, q, [this](bool b) {
        shareBusy = b;
        refresh();
    });
    // A Slack post still ends in the job's status line when this pane is gone.
    if (job) {
        // The lambda captures the job and not the pane, so it does not depend on a pane that may
        // be closed while the post is under way. This needs the job to be set before build() is
        // called.
        RecordingJob *target = job;
        shareMenu->setSlackResultTarget(target, [target](const QString &line) { target->setStatus(line); });
    }
    // The Gmail draft runs in the recording's job: its busy state is the
    // job's, and its result still lands when this pane is gone.
    if (QAction *gmail = shareMenu->gmailAction()) {
        // Takes the menu's own handler off the action before adding the job's. With both
        // connected, one click would make two drafts.
        QObject::disconnect(gmail, &QAction::triggered, shareMenu, nullptr);
        QObject::connect(gmail, &QAction::triggered, q, [this] {
            if (job)
                job->draftThankYouInGmail(summary);
        });
    }
    askButton = shareMenu->makeAskToolButton(toolbar);
    askButton->setObjectName(QStringLiteral("askButton"));
    QObject::connect(shareMenu, &ShareMenu::askRequested, q, &DetailView::askRequested);
    row->addWidget(askButton);
    shareButton = shareMenu->makeToolButton(toolbar);
    shareButton->setObjectName(QStringLiteral("shareButton"));
    row->addWidget(shareButton);

    auto *more = new QMenu(toolbar);
    more->setObjectName(QStringLiteral("moreMenu"));
    QAction *reveal = more->addAction(QStringLiteral("ファイルマネージャで表示"));
    QObject::connect(reveal, &QAction::triggered, q, [this] {
        const QString audio = rec.filePath(rec.audioName);
        if (!audio.isEmpty())
            revealInFileManager(audio);
    });
    tagAction = more->addAction(QStringLiteral("AIでタグを付ける"));
    QObject::connect(tagAction, &QAction::triggered, q, [this] {
        if (job)
            job->autoTag(true);
    });
    more->addSeparator();
    QAction *trash = more->addAction(QStringLiteral("ゴミ箱に入れる…"));
    trash->setObjectName(QStringLiteral("trashAction"));
    QObject::connect(trash, &QAction::triggered, q, [this] { askTrash(); });
    // Checked when the menu opens: tagging needs a summary to read, the on-device model, and no
    // other work running. The state can change between openings without any refresh of this menu.
    QObject::connect(more, &QMenu::aboutToShow, q, [this] {
        tagAction->setEnabled(!busy() && !summary.isEmpty() && !onDeviceAIUnavailableMessage());
    });
    moreButton = menuButton(QStringLiteral("その他"), QStringLiteral("ellipsis.circle"), more, toolbar);
    moreButton->setObjectName(QStringLiteral("moreButton"));
    row->addWidget(moreButton);
}

// ---- Loading and appearing ----------------------------------------------------

void DetailView::Parts::load()
{
    // Read first because loadFiles() needs it to choose which summary to load.
    tpl = Settings::stringValue(QStringLiteral("tpl"));
    title = rec.title;
    group = rec.group.value_or(QString());
    tags = rec.tags.value_or(QStringList());
    // One call gives slides, transcript, summary and memo together with the marks for texts that
    // were cut. load() runs once, in the constructor; later changes come in by signals.
    const RecordingFiles files = job->loadFiles(tpl);
    slides = files.slides;
    transcript = files.transcript;
    transcriptCut = files.transcriptCut;
    summary = files.summary;
    summaryCut = files.summaryCut;
    {
        const QSignalBlocker block(titleEdit);
        // The stored title stays as it is unless an edit saves the field.
        titleEdit->setPlainText(shownText(title));
    }
    {
        // Showing the memo must not save it.
        const QSignalBlocker block(memoEdit);
        memoEdit->setPlainText(files.memo.text);
    }
    // Set from what loading the memo reported. The textChanged handler looks at this flag, so it
    // decides whether typing can reach the job at all.
    memoEdit->setReadOnly(files.memo.readOnly);
    memoMessage->setText(files.memo.message);
    memoMessage->setVisible(files.memo.readOnly && !files.memo.message.isEmpty());
    player->load(rec.filePath(rec.audioName));
}

void DetailView::Parts::appear()
{
    // Qt sends a show event each time the pane becomes visible again, but the work below belongs
    // to the first one.
    if (appeared)
        return;
    appeared = true;
    // Nothing keeps the keyboard focus when a pane is first shown.
    QTimer::singleShot(0, q, [this] {
        // Runs after the show is over, when Qt has given out the focus. Focus outside the pane, in
        // a list or search field for instance, is left where it is.
        if (QWidget *focus = QApplication::focusWidget(); focus && q->isAncestorOf(focus))
            focus->clearFocus();
    });
    if (job) {
        job->transcribeIfMissing();
        // A job can have rules waiting from a time when no pane was open to ask about them. The
        // question is put off until the show event is finished, and showPendingConfirmation()
        // checks again then.
        if (job->hasPendingConfirmation())
            QTimer::singleShot(0, q, [this] { showPendingConfirmation(); });
    }
}

// ---- Refreshing ---------------------------------------------------------------

// What busy state, texts and tabs change; the header is rebuilt only when
// the record, its tags or its folder change.
void DetailView::Parts::refresh()
{
    // The status comes first, then the tabs with the page in view, then the share menu. Each reads
    // the state afresh, so the state must be updated before this is called.
    refreshStatus();
    refreshTabs();
    refreshShare();
}

void DetailView::Parts::refreshMeta()
{
    // The row is built again from nothing, as the number of its parts depends on the recording.
    // Calling this twice therefore leaves no doubles.
    clearLayout(metaLayout);
    auto add = [&](const QString &icon, const QString &text, const QString &tip = QString()) {
        auto *item = new QWidget;
        auto *row = new QHBoxLayout(item);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        const QIcon symbol = systemIcon(icon);
        if (!symbol.isNull()) {
            auto *image = new QLabel(item);
            // The Disabled mode gives the dimmed form of the icon, which matches the secondary
            // colour of the text beside it.
            image->setPixmap(symbol.pixmap(12, 12, QIcon::Disabled));
            row->addWidget(image);
        }
        QLabel *label = plainLabel(text, item);
        label->setFont(textStyleFont(TextStyle::Callout));
        setSecondary(label);
        row->addWidget(label);
        if (!tip.isEmpty())
            item->setToolTip(plainToolTip(tip));
        item->setObjectName(QStringLiteral("meta-") + icon);
        metaLayout->addWidget(item);
    };
    // The locale's own hour ("j"): 14:05 in Japanese, as in the export and the Slack text.
    add(QStringLiteral("calendar"), japaneseDate(rec.dateTime(), QStringLiteral("yMMMdEjm")));
    add(QStringLiteral("clock"), durationText(rec.duration));
    if (rec.attendees && !rec.attendees->isEmpty()) {
        // One attendee is shown by name, several as a count: three give "3人", and the names go to
        // the tooltip.
        const QString text = rec.attendees->size() == 1 ? rec.partnerName()
                                                        : QString::number(rec.attendees->size()) + QStringLiteral("人");
        QStringList names;
        for (const QString &name : std::as_const(*rec.attendees).mid(0, 50))
            names << shownText(name);
        // The tooltip stops at 50 names. With 60 attendees it shows 50 and then "…"; with exactly
        // 50 there is no such line.
        if (rec.attendees->size() > 50)
            names << QStringLiteral("…");
        add(QStringLiteral("person.2"), shownText(text, kShortTextLimit), names.join(u'\n'));
    }
    if (rec.tracks)
        add(QStringLiteral("video"), QStringLiteral("オンライン会議"));
    // Takes up the rest of the row so that the items stay together on the left. clearLayout()
    // removes it with the others at the next rebuild.
    metaLayout->addStretch(1);
}

void DetailView::Parts::refreshChips()
{
    // The tag field survives the rebuild (it may hold typing and the focus).
    chipsLayout->removeWidget(tagField);
    clearLayout(chipsLayout);

    auto *menu = new QMenu(chipsHost);
    menu->setObjectName(QStringLiteral("folderMenu"));
    auto *folder = new ChipMenuButton(menu, chipsHost);
    // The menu goes to the chip so that it is deleted with it at the next rebuild. The window
    // flags must be passed along: setParent() without them would turn the popup into an ordinary
    // child widget inside the chip.
    menu->setParent(folder, menu->windowFlags());
    folder->setObjectName(QStringLiteral("folderChip"));
    folder->setText(actionText(group.isEmpty() ? QStringLiteral("フォルダなし") : shownText(group, kShortTextLimit)));
    folder->setIcon(systemIcon(QStringLiteral("folder")));
    folder->setAccessibleName(QStringLiteral("フォルダ：") + (group.isEmpty() ? QStringLiteral("フォルダなし") : group));
    fillFolderMenu(menu);
    // Filled again at each opening, since folders can be added elsewhere while this chip stands.
    // The chip is the context, so the connection ends with it.
    QObject::connect(menu, &QMenu::aboutToShow, folder, [this, menu] { fillFolderMenu(menu); });
    chipsLayout->addWidget(folder);

    for (const QString &tag : std::as_const(tags)) {
        // The chip shows a shortened tag, but the lambda keeps the full one. Removing by the shown
        // text would miss a long tag.
        auto *chip = new Chip(QStringLiteral("#") + shownText(tag, kShortTextLimit), QString(), [this, tag] { removeTag(tag); }, chipsHost);
        chip->setObjectName(QStringLiteral("tagChip"));
        chipsLayout->addWidget(chip);
    }
    tagField->setParent(chipsHost);
    chipsLayout->addWidget(tagField);
    tagField->show();
    scheduleTabOrder();
}

void DetailView::Parts::refreshStatus()
{
    const bool isBusy = busy();
    const QString text = status();
    const bool shown = isBusy || !text.isEmpty();
    // While work runs the line is there even without a text. When it ends, the line stays just as
    // long as there is a result to read.
    statusLine->setVisible(shown);
    busyIndicator->setVisible(isBusy);
    statusIcon->setVisible(!isBusy);
    statusClose->setVisible(!isBusy);
    statusLabel->setText(text);
    // A failure says so by its symbol too, not by the words alone.
    statusFailed = isFailureText(text);
    const QColor ink = statusFailed ? failureText(statusLine->palette()) : secondaryText(statusLine->palette());
    statusIcon->setPixmap(symbolPixmap(statusFailed ? QStringLiteral("exclamationmark.triangle")
                                                    : QStringLiteral("checkmark.circle"),
                                       14, ink, statusLine->devicePixelRatioF()));
    statusIcon->setAccessibleName(statusFailed ? QStringLiteral("失敗") : QStringLiteral("済み"));
    if (shown) {
        statusSlot->show();
        // The height the line takes at the slot's width (its size hint guesses
        // a narrower one, and so more lines).
        const int width = statusSlot->width();
        // The label wraps, so the height depends on the width. Before the first layout the slot
        // has no width yet, and the size hint has to do.
        const int needed = width > 0 && statusLine->hasHeightForWidth() ? statusLine->heightForWidth(width)
                                                                         : statusLine->sizeHint().height();
        // The slot can grow but not shrink. If one line needs 38 and the next 74, the slot stays
        // at 74 when a short text follows, and also when the line is hidden.
        statusSlot->setMinimumHeight(std::max(statusSlot->minimumHeight(), needed));
    }
}

void DetailView::Parts::refreshTabs()
{
    TabStrip::Items items{{0, QStringLiteral("まとめ")}, {1, QStringLiteral("文字起こし")}, {2, QStringLiteral("メモ")}};
    // The slides tab exists just for recordings with slides. It is last, so the ids of the other
    // tabs are the same with and without it.
    if (!slides.isEmpty())
        items.append({3, QStringLiteral("画面の資料 ") + QString::number(slides.size())});
    // Rebuilding the strip deletes its buttons: only when the titles change,
    // never under the click that selected a tab.
    if (items != tabItems) {
        tabItems = items;
        tabs->setItems(items);
    }
    {
        // Without the blocker, setting the tab could emit tabChanged, whose handler calls this
        // function again.
        const QSignalBlocker block(tabs);
        tabs->setTab(tab);
    }
    // An id with no page, such as 7, shows the summary. Exactly one page is visible after the
    // loop.
    const int shown = (tab == 1 || tab == 2 || tab == 3) ? tab : 0;
    for (int i = 0; i < 4; ++i)
        pages[i]->setVisible(i == shown);
    // Hidden pages are not refreshed and may hold old content. That does no harm, because choosing
    // a tab comes through here again before the user sees the page. The memo page needs nothing,
    // as its editor holds its own text.
    if (shown == 0)
        refreshSummary();
    else if (shown == 1)
        refreshTranscript();
    else if (shown == 3)
        refreshSlides();
    scheduleTabOrder();
}

void DetailView::Parts::refreshSummary()
{
    const bool isBusy = busy();
    templateButton->setText(actionText(tpl));
    copySummaryButton->setVisible(!summary.isEmpty());
    resummarizeButton->setVisible(!summary.isEmpty());
    // Summarizing again needs the transcript. A recording can have a summary but no transcript;
    // the button is then visible but disabled.
    resummarizeButton->setEnabled(!isBusy && !transcript.isEmpty());

    summaryCutNote->setVisible(summaryCut && !summary.isEmpty());
    clearLayout(summaryBody);
    markdown->setVisible(!summary.isEmpty());
    if (!summary.isEmpty()) {
        // The text is tidied just for display. The summary in the state stays as it was read, and
        // that is what refreshShare() passes on.
        markdown->setText(cleanSummary(summary, tpl));
        return;
    }
    EmptyCard *card;
    // Three cases without a summary: with a transcript the card offers the engines, whose buttons
    // are disabled during work; without one it says either that transcription is running or that
    // it has yet to be started from the other tab.
    if (!transcript.isEmpty()) {
        auto *actions = new QWidget;
        auto *stack = new QVBoxLayout(actions);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(10);
        stack->addWidget(summarizeButtons(), 0, Qt::AlignHCenter);
        stack->addWidget(ownAIRow(), 0, Qt::AlignHCenter);
        card = new EmptyCard(QStringLiteral("sparkles"), QStringLiteral("まだまとめていません"),
                             QStringLiteral("「") + tpl + QStringLiteral("」の形でまとめます。"), actions);
    } else if (isBusy) {
        card = new EmptyCard(QStringLiteral("waveform"), QStringLiteral("文字にしています"),
                             QStringLiteral("終わったら、そのまままとめます。"));
    } else {
        card = new EmptyCard(QStringLiteral("waveform"), QStringLiteral("まだ文字にしていません"),
                             QStringLiteral("文字起こしのタブから文字にできます。"));
    }
    card->setObjectName(QStringLiteral("summaryCard"));
    summaryBody->addWidget(card);
}

QWidget *DetailView::Parts::summarizeButtons()
{
    // Asked at each rebuild, so the row has a button for each engine that can be used now. With
    // none it is empty, and the row with the user's own AI apps below it is what remains.
    const AvailableEngines engines = availableEngines();
    const bool isBusy = busy();
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("summarizeButtons"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto add = [&](const QString &text, ButtonStyle style, RecordingJob::Engine engine, const char *name) {
        auto *button = new StyledButton(text, style, row);
        button->setObjectName(QString::fromLatin1(name));
        button->setEnabled(!isBusy);
        QObject::connect(button, &QPushButton::clicked, q, [this, engine] {
            if (job)
                job->summarize(engine);
        });
        layout->addWidget(button);
    };
    if (engines.claude)
        add(QStringLiteral("Claudeでまとめる"), ButtonStyle::Ink, RecordingJob::Engine::Claude, "summarizeClaude");
    // One button at most gets the strong Ink style: Claude's if it is there, otherwise Codex's.
    // The on-device button keeps the plain style even when it stands alone.
    if (engines.codex)
        add(QStringLiteral("Codexでまとめる"), engines.claude ? ButtonStyle::Platform : ButtonStyle::Ink,
            RecordingJob::Engine::Codex, "summarizeCodex");
    if (engines.onDevice)
        add(QStringLiteral("このPCでまとめる"), ButtonStyle::Platform, RecordingJob::Engine::OnDevice, "summarizeOnDevice");
    // One height for the row: a bordered button beside the capsule is its equal, not a smaller one.
    int tallest = 0;
    // The tallest size hint has to be known before any button is set, hence two loops over the
    // same buttons.
    for (auto *button : row->findChildren<QPushButton *>())
        tallest = std::max(tallest, button->sizeHint().height());
    for (auto *button : row->findChildren<QPushButton *>())
        button->setMinimumHeight(tallest);
    return row;
}

QWidget *DetailView::Parts::ownAIRow()
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("ownAIRow"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    QLabel *lead = plainLabel(QStringLiteral("自分のAIで："), row);
    lead->setFont(textStyleFont(TextStyle::Callout));
    setSecondary(lead);
    layout->addWidget(lead);
    for (const AIApp &app : aiApps()) {
        auto *link = new QToolButton(row);
        link->setText(actionText(app.name));
        link->setAutoRaise(true);
        QFont font = textStyleFont(TextStyle::Callout);
        font.setUnderline(true);
        link->setFont(font);
        link->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0 3px; }"));
        link->setCursor(Qt::PointingHandCursor);
        // The app is captured by value because the loop variable is gone by the time of the click.
        QObject::connect(link, &QToolButton::clicked, q, [this, app] { openInOwnAI(app); });
        layout->addWidget(link);
    }
    return row;
}

void DetailView::Parts::refreshTranscript()
{
    const bool isBusy = busy();
    // Timed lines begin with a bracket, as in "[03:25]". Text without times has nothing to press,
    // so the hint about pressing a time would be wrong there.
    hint->setVisible(transcript.startsWith(u'['));
    copyTranscriptButton->setVisible(!transcript.isEmpty());
    retranscribeButton->setText(transcript.isEmpty() ? QStringLiteral("文字にする") : QStringLiteral("文字にし直す"));
    retranscribeButton->setEnabled(!isBusy);
    // The error row depends on whether the pane is busy, which the downloader's signals do not
    // announce, so it is brought up to date here as well.
    refreshDownload();

    transcriptCutNote->setVisible(transcriptCut && !transcript.isEmpty());
    // Removes the card of the last refresh before deciding whether a new one is needed. Leaving
    // this out would stack a further card at every refresh.
    clearLayout(transcriptBody);
    transcriptView->setVisible(!transcript.isEmpty());
    if (!transcript.isEmpty()) {
        transcriptView->setText(transcript);
        return;
    }
    QWidget *actions = nullptr;
    // During work the card has no button, so a second transcription cannot be started from it.
    if (!isBusy) {
        auto *button = new QPushButton(QStringLiteral("文字にする"));
        button->setObjectName(QStringLiteral("transcribeButton"));
        QObject::connect(button, &QPushButton::clicked, q, [this] {
            if (job)
                job->transcribe(false);
        });
        actions = button;
    }
    auto *card = new EmptyCard(QStringLiteral("text.alignleft"),
                               isBusy ? QStringLiteral("文字にしています") : QStringLiteral("まだ文字にしていません"),
                               QStringLiteral("録音はこのPCの中だけで文字にします。"), actions);
    card->setObjectName(QStringLiteral("transcriptCard"));
    transcriptBody->addWidget(card);
}

void DetailView::Parts::refreshDownload()
{
    const auto &dlr = WhisperModelDownloader::shared();
    const std::optional<double> progress = dlr.progress();
    // A progress value exists just while a download runs, so its presence also serves as the sign
    // for showing the row.
    downloadRow->setVisible(progress.has_value());
    if (progress) {
        // Both values are cut to whole numbers, not rounded: 0.456 sets the bar to 456 and the
        // text to 45%. 100% therefore appears when the fraction has reached 1 and not before.
        downloadBar->setValue(int(*progress * 1000));
        downloadText->setText(QStringLiteral("whisper を入れています ") + QString::number(int(*progress * 100))
                              + QStringLiteral("%"));
    }
    // While a transcription runs, an older download failure is not what is happening now.
    downloadErrorRow->setVisible(dlr.error().has_value() && !busy());
    downloadError->setText(dlr.error().value_or(QString()));
}

void DetailView::Parts::layoutSlides()
{
    const int width = qMax(1, pages[3]->width());
    // n cards of 240 with gaps of 16 need n × 256 − 16, so n is (width + 16) / 256 rounded down.
    // At 752 that is 768 / 256 = 3 columns; at 751 it is 2. A narrow page still gets one.
    const int columns = qMax(1, (width + 16) / (240 + 16));
    // Resizing calls this very often, and most steps do not change the count. The cards are then
    // left alone and the grid just stretches them.
    if (columns == slideColumns)
        return;
    slideColumns = columns;
    for (QWidget *card : std::as_const(slideCards))
        slidesGrid->removeWidget(card);
    // Fills row by row: with three columns, the card at index 4 goes to row 1, column 1.
    for (int i = 0; i < slideCards.size(); ++i)
        slidesGrid->addWidget(slideCards.at(i), i / columns, i % columns);
    // Columns no longer used must go back to 0, or the grid would keep giving width to empty ones
    // after the pane got narrower. The pages are at most 808 wide, which makes three columns, so
    // eight covers every case.
    for (int c = 0; c < 8; ++c)
        slidesGrid->setColumnStretch(c, c < columns ? 1 : 0);
}

void DetailView::Parts::refreshSlides()
{
    // The slides are set once, in load(), so an equal count means the cards are already built.
    // Later refreshes just check the column count and do not load the pictures again.
    if (slideCards.size() == slides.size() && !slideCards.isEmpty()) {
        layoutSlides();
        return;
    }
    for (QWidget *card : std::as_const(slideCards))
        card->deleteLater();
    slideCards.clear();
    // The new cards are not in the grid yet. Without this reset layoutSlides() would find the same
    // column count as before and return without placing them.
    slideColumns = 0;
    for (const Slide &slide : std::as_const(slides)) {
        auto *card = new QWidget(pages[3]);
        card->setObjectName(QStringLiteral("slideCard"));
        card->setMinimumWidth(240);
        auto *stack = new QVBoxLayout(card);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        // A stored name that is not a plain file name gives no path: no
        // picture is read and nothing can be opened.
        const QString path = slideImagePath(rec, slide);
        if (!path.isEmpty()) {
            // Read when it comes on screen, off the UI thread.
            auto *picture = new SlideImage(path, card);
            picture->setObjectName(QStringLiteral("slideImage"));
            stack->addWidget(picture);
        }
        auto *time = new QToolButton(card);
        time->setObjectName(QStringLiteral("slideTime"));
        time->setAutoRaise(true);
        time->setText(timecode(double(slide.second)));
        time->setFont(monospacedDigitsFont(TextStyle::Caption));
        time->setToolTip(QStringLiteral("このときの声を聞く"));
        setSecondary(time);
        const double second = double(slide.second);
        // Jumps to the time the slide belongs to. The second is copied out of the slide, so the
        // lambda does not depend on the list.
        QObject::connect(time, &QToolButton::clicked, q, [this, second] { player->seek(second, true); });
        stack->addWidget(time, 0, Qt::AlignLeft);
        QLabel *text = plainLabel(slide.text, card);
        text->setFont(textStyleFont(TextStyle::Caption));
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Three lines of Japanese: its fallback font has a taller line than the Latin one.
        text->setMaximumHeight(japaneseLineHeight(text->font()) * 3 + 2);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setSecondary(text);
        stack->addWidget(text);
        stack->addStretch(1); // a short card keeps its rows at the top of a tall grid row
        slideCards.append(card);
    }
    layoutSlides();
}

void DetailView::Parts::refreshShare()
{
    ShareContent content;
    // The record is the job's stored one, while the title is the one being edited. Sharing thus
    // uses what is on screen even before the title is saved. This has to be called after any
    // change to these values, as the menu is handed a filled copy.
    content.rec = job ? job->recording() : rec;
    content.title = title;
    content.summary = summary;
    content.transcript = transcript;
    content.tpl = tpl;
    shareMenu->setContent(content);
}

// ---- Menus --------------------------------------------------------------------

void DetailView::Parts::fillFolderMenu(QMenu *menu)
{
    // Clearing deletes the old actions, which belong to the menu, along with their connections, so
    // filling at each opening does not add up.
    menu->clear();
    const QStringList groups = library.groups();
    for (const QString &name : groups) {
        QAction *action = menu->addAction(actionText(shownText(name, kShortTextLimit)));
        // Compares and later passes on the full name; just the label is shortened. Two long names
        // that look alike in the menu are still told apart.
        if (name == group) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        QObject::connect(action, &QAction::triggered, q, [this, name] { chooseFolder(name); });
    }
    if (!groups.isEmpty())
        menu->addSeparator();
    QAction *create = menu->addAction(QStringLiteral("新しいフォルダ…"));
    create->setObjectName(QStringLiteral("newFolderAction"));
    QObject::connect(create, &QAction::triggered, q, [this] { askNewFolder(); });
    if (!group.isEmpty()) {
        QAction *out = menu->addAction(QStringLiteral("フォルダから外す"));
        out->setObjectName(QStringLiteral("leaveFolderAction"));
        // An empty name means "in no folder", so leaving a folder takes the same path as choosing
        // one. The entry is offered when there is a folder to leave.
        QObject::connect(out, &QAction::triggered, q, [this] { chooseFolder(QString()); });
    }
}

void DetailView::Parts::fillTemplateMenu(QMenu *menu)
{
    menu->clear();
    const QStringList saved = savedSummaryNames(job ? job->recording() : rec);
    for (const SummaryTemplate &t : summaryTemplates()) {
        QString text = t.name;
        const bool selected = t.name == tpl;
        // The note marks templates for which a summary is already saved. The selected one carries
        // a check mark instead.
        if (!selected && saved.contains(t.name))
            text += QStringLiteral("（作成済み）");
        QAction *action = menu->addAction(actionText(text));
        if (selected) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        const QString name = t.name;
        // Writes just the setting. The pane learns of it through Settings::changed, connected in
        // the constructor, which reads the matching summary and refreshes; other open panes follow
        // in the same way.
        QObject::connect(action, &QAction::triggered, q, [name] { Settings::setValue(QStringLiteral("tpl"), name); });
    }
}

void DetailView::Parts::fillResummarizeMenu(QMenu *menu)
{
    menu->clear();
    const AvailableEngines engines = availableEngines();
    auto add = [&](const QString &text, RecordingJob::Engine engine) {
        QAction *action = menu->addAction(text);
        QObject::connect(action, &QAction::triggered, q, [this, engine] {
            if (job)
                job->summarize(engine);
        });
    };
    if (engines.claude)
        add(QStringLiteral("Claudeでまとめる"), RecordingJob::Engine::Claude);
    if (engines.codex)
        add(QStringLiteral("Codex（ChatGPT）でまとめる"), RecordingJob::Engine::Codex);
    if (engines.onDevice)
        add(QStringLiteral("このPCでまとめる"), RecordingJob::Engine::OnDevice);
    // Reading mail goes through Claude Code and needs addresses to search for, so the choice
    // appears when both are there.
    if (engines.claude && !participantEmails(job ? job->recording() : rec).isEmpty()) {
        QAction *mail = menu->addAction(QStringLiteral("参加者とのメールも読む（Gmail）"));
        mail->setCheckable(true);
        // Checked before toggled is connected, so opening the menu does not write the setting.
        // Just a click by the user does.
        mail->setChecked(Settings::boolValue(QStringLiteral("useMail")));
        QObject::connect(mail, &QAction::toggled, q,
                         [](bool on) { Settings::setValue(QStringLiteral("useMail"), on); });
    }
    addMenuSection(menu, QStringLiteral("自分のAIでまとめる（コピーして開く）"));
    for (const AIApp &app : aiApps()) {
        QAction *action = menu->addAction(actionText(app.name));
        QObject::connect(action, &QAction::triggered, q, [this, app] { openInOwnAI(app); });
    }
}

void DetailView::Parts::fillRetranscribeMenu(QMenu *menu)
{
    menu->clear();
    auto add = [&](const QString &text, const QString &method) {
        QAction *action = menu->addAction(text);
        QObject::connect(action, &QAction::triggered, q, [this, method] {
            if (job)
                job->retranscribe(method);
        });
    };
    add(QStringLiteral("標準で（速い）"), QStringLiteral("apple"));
    const auto &dlr = WhisperModelDownloader::shared();
    if (!whisperBuiltIn()) {
        // No model could help a build without whisper.cpp.
    } else if (dlr.installed()) {
        // With whisper built in there are three states: a model that is installed offers the
        // method, a missing one offers the download, and while a download runs neither entry
        // appears, so it cannot be started twice.
        add(QStringLiteral("whisperで（正確・時間がかかる）"), QStringLiteral("whisper"));
    } else if (!dlr.progress()) {
        QAction *get = menu->addAction(QStringLiteral("whisper を入れる（約1.6GB）"));
        QObject::connect(get, &QAction::triggered, q, [] { WhisperModelDownloader::shared().start(); });
    }
}

// ---- Actions --------------------------------------------------------------------

void DetailView::Parts::commitTitle()
{
    if (job)
        job->commitTitle(title);
}

void DetailView::Parts::addTag()
{
    // The text is taken before the field is cleared. The field is cleared even if the job then
    // refuses the tag.
    const QString typed = tagField->text();
    tagField->clear();
    // A refused tag changes nothing on screen. After an accepted one the focus goes back to the
    // field, so several tags can be typed in a row.
    if (job && job->addTag(typed)) {
        tags = job->tags();
        refreshChips();
        tagField->setFocus();
    }
}

void DetailView::Parts::removeTag(const QString &tag)
{
    if (!job)
        return;
    job->removeTag(tag);
    // Read back from the job and not edited here, so the pane shows what the job really holds.
    tags = job->tags();
    // Deferred: the chip whose button was pressed goes away with the rebuild.
    QTimer::singleShot(0, q, [this] { refreshChips(); });
}

void DetailView::Parts::chooseFolder(const QString &name)
{
    // The pane's copy is set first, so the chips rebuilt later show the new folder. The rebuild
    // has to wait, because the menu entry just chosen belongs to the chip it replaces.
    group = name;
    if (job)
        job->setGroup(name);
    QTimer::singleShot(0, q, [this] { refreshChips(); });
}

void DetailView::Parts::askNewFolder()
{
    auto *dialog = new QDialog(q);
    dialog->setObjectName(QStringLiteral("newFolderDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("新しいフォルダ"));
    dialog->setWindowModality(Qt::WindowModal);
    // Wide enough for the window manager to show the title whole.
    dialog->setMinimumWidth(380);
    auto *stack = new QVBoxLayout(dialog);
    stack->setContentsMargins(20, 18, 20, 16);
    stack->setSpacing(12);
    QLabel *heading = plainLabel(QStringLiteral("新しいフォルダ"), dialog);
    heading->setFont(textStyleFont(TextStyle::Headline));
    stack->addWidget(heading);
    auto *field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("newFolderName"));
    field->setPlaceholderText(QStringLiteral("フォルダの名前"));
    stack->addWidget(field);
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *cancel = buttons->addButton(QStringLiteral("やめる"), QDialogButtonBox::RejectRole);
    QPushButton *make = buttons->addButton(QStringLiteral("作る"), QDialogButtonBox::AcceptRole);
    // Return in the name field presses the default button, which is to be the one that makes the
    // folder. Without this, the cancel button could take over as default when it has the focus.
    cancel->setAutoDefault(false);
    make->setDefault(true);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    make->setObjectName(QStringLiteral("makeButton"));
    stack->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // The field belongs to the dialog, but it can still be read here: the dialog is deleted on
    // close through the event loop, after this signal.
    QObject::connect(dialog, &QDialog::accepted, q, [this, field] {
        // A name of nothing but blanks closes the dialog and changes nothing. An empty name must
        // not go on, since chooseFolder() would take it as leaving the folder.
        const QString name = trimBlanks(field->text());
        if (!name.isEmpty())
            chooseFolder(name);
    });
    dialog->open();
}

void DetailView::Parts::askTrash()
{
    // Names the recording by its stored title, not by an edit that may still be unsaved.
    const Recording stored = job ? job->recording() : rec;
    auto *box = new QMessageBox(q);
    box->setObjectName(QStringLiteral("trashDialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    // A title may contain characters that look like markup; as plain text they are shown as they
    // are.
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("「") + stored.title + QStringLiteral("」をゴミ箱に入れますか？"));
    box->setInformativeText(QStringLiteral("ゴミ箱から戻せます。"));
    QPushButton *trash = box->addButton(QStringLiteral("ゴミ箱に入れる"), QMessageBox::DestructiveRole);
    trash->setObjectName(QStringLiteral("trashButton"));
    QPushButton *cancel = box->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    // Return and Escape both lead to cancel, so the recording is not put in the trash by a stray
    // key.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QObject::connect(trash, &QPushButton::clicked, q, [this] {
        player->stop();
        // The recording is gone: a pending title edit has nowhere to go.
        left = true;
        library.trash(job ? job->recording() : rec);
    });
    box->open();
}

void DetailView::Parts::copyText(const QString &text)
{
    QApplication::clipboard()->setText(text);
    setStatus(QStringLiteral("コピーしました"));
}

void DetailView::Parts::openInOwnAI(const AIApp &app)
{
    shareMenu->openInOwnAI(app);
}

void DetailView::Parts::showPendingConfirmation()
{
    // A hidden pane returns before taking anything, so the question stays with the job and the
    // next pane to appear can ask it.
    if (!job || !q->isVisible())
        return;
    // Taking removes the question from the job, so two panes on one recording do not both ask.
    // From here on this pane has to present it.
    const std::optional<PendingConfirmation> pending = job->takePendingConfirmation();
    if (!pending || pending->rules.isEmpty())
        return;
    // The result lines go to the job: they still reach the status line when
    // this pane is gone by the time the rules have run.
    QPointer<RecordingJob> target = job;
    AutomationConfirmView::present(q, pending->rules, pending->recording, pending->summary, job,
                                   [target](const QString &text) {
                                       if (target)
                                           target->setStatus(text);
                                   });
}

// ---- DetailView ---------------------------------------------------------------

DetailView::DetailView(Library &library, RecordingJobs &jobs, const Recording &recording, QWidget *parent)
    : QWidget(parent), d(new Parts(this, library))
{
    d->rec = recording;
    // Passing the pane as holder keeps the job while the pane lives; the registry lets go when the
    // pane's destroyed signal comes. The job must be there before build(), whose toolbar captures
    // it, and before load(), which reads through it.
    d->job = jobs.job(recording, this);
    d->build();
    d->load();

    RecordingJob *job = d->job;
    connect(job, &RecordingJob::busyChanged, this, [this] { d->refresh(); });
    connect(job, &RecordingJob::statusChanged, this, [this] { d->refreshStatus(); });
    connect(job, &RecordingJob::transcriptStored, this, [this](const QString &text) {
        // A stored transcript comes without a mark for cut text, so it is treated as whole and the
        // note about cutting goes. The loaded signal below brings its own mark.
        d->transcript = text;
        d->transcriptCut = false;
        d->refresh();
    });
    connect(job, &RecordingJob::transcriptLoaded, this, [this](const QString &text, bool cut) {
        d->transcript = text;
        d->transcriptCut = cut;
        d->refresh();
    });
    connect(job, &RecordingJob::summaryStored, this, [this](const QString &name, const QString &text) {
        // The user may have switched templates while the summary was being made. A result for
        // another template is then not shown in place of the current one, but the refresh still
        // runs for the buttons.
        if (name == d->tpl) {
            d->summary = text;
            d->summaryCut = false;
        }
        d->refresh();
    });
    connect(job, &RecordingJob::tabRequested, this, [this](int tab) {
        d->tab = tab;
        d->refreshTabs();
    });
    connect(job, &RecordingJob::recordingChanged, this, [this] {
        // The state is updated at once and the chips a turn later, since the change may have come
        // from a chip or menu that the rebuild deletes. The date and attendee row is not touched
        // here; setRecording() takes care of it.
        d->tags = d->job->tags();
        d->group = d->job->recording().group.value_or(QString());
        QTimer::singleShot(0, this, [this] {
            d->refreshChips();
            d->refreshShare();
        });
    });
    connect(job, &RecordingJob::confirmationPending, this, [this] { d->showPendingConfirmation(); });
    // "このPCでまとめる" and "AIでタグを付ける" follow the local model's answers.
    onOnDeviceAIAvailabilityChanged(this, [this] { d->refresh(); });
    connect(&Settings::instance(), &Settings::changed, this, [this](const QString &key) {
        if (key == QLatin1String("tpl")) {
            d->tpl = Settings::stringValue(key);
            bool cut = false;
            // Reads the saved summary of the new template. When there is none the text is empty,
            // and refreshSummary() shows the card with the engine buttons.
            d->summary = d->job ? readSummary(d->job->recording(), d->tpl, &cut) : QString();
            d->summaryCut = cut;
            d->refresh();
        }
    });
    // Keeps the title in the share menu up to date while it is being typed.
    connect(d->titleEdit, &QPlainTextEdit::textChanged, this, [this] { d->refreshShare(); });
    // The three together draw the whole pane for the first time. refresh() does not include the
    // first two, which replace their widgets.
    d->refreshMeta();
    d->refreshChips();
    d->refresh();
}

DetailView::~DetailView()
{
    // An edited title is never lost, even when the window forgot to leave.
    if (!d->left)
        leave();
    // Qt would cut these connections itself, but not before the base class destructor, when the
    // state their lambdas use is already deleted. The job, the settings and the downloader all can
    // emit after this point, so they are cut by hand.
    if (d->job)
        d->job->disconnect(this);
    Settings::instance().disconnect(this);
    WhisperModelDownloader::shared().disconnect(this);
    // Not a child of the pane once the window has placed it, so it needs its own delete. If the
    // window went first the pointer is null and this does nothing.
    delete d->toolbar;
    // The widgets go before the state their signals reach.
    qDeleteAll(findChildren<QObject *>(QString(), Qt::FindDirectChildrenOnly));
    delete d;
}

QString DetailView::recordingId() const
{
    return d->rec.id;
}

Recording DetailView::recording() const
{
    return d->rec;
}

void DetailView::setRecording(const Recording &recording)
{
    // A record of another recording is ignored: the pane, its job and its loaded files stay bound
    // to the id given to the constructor.
    if (recording.id != d->rec.id)
        return;
    d->rec = recording;
    d->refreshMeta();
    d->refreshShare();
}

void DetailView::leave()
{
    // Set first, so the destructor does not do the same work a second time.
    d->left = true;
    d->player->stop();
    // The status line ends with the pane: a recording opened again must not
    // show an old result beside what is true now. Work still running keeps
    // its text, so the next pane shows its progress and how it ends.
    if (d->job && !d->job->busy())
        d->job->setStatus(QString());
    const Recording stored = d->job ? d->job->recording() : d->rec;
    // Compares the title itself and not the text in the field. load() fills the field with signals
    // blocked, so a title that is shown shortened or altered still equals the stored one and is
    // not written back unless the user edits it.
    if (d->title != stored.title)
        d->commitTitle();
}

QWidget *DetailView::toolbarControls() const
{
    return d->toolbar;
}

void DetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    d->appear();
}

void DetailView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Waits one turn so that the layout has given the page its new width, which layoutSlides()
    // reads. With another tab in view nothing is needed, as refreshSlides() lays the cards out
    // again when the slides are chosen.
    if (d->tab == 3)
        QTimer::singleShot(0, this, [this] { d->layoutSlides(); });
}

} // namespace vintrel
