/*
 * Builds the first-run sheet and keeps its rows in step with the system. The constructor lays out
 * five rows, then starts a one-time search for the command-line tools and a repeating read of the
 * permissions. Those slow questions run on a worker pool, and their answers come back through
 * future watchers to the UI thread, where the widgets are changed. The whisper row follows the
 * downloader's signals instead. A change of text is followed by fitHeight where it may wrap onto
 * more lines.
 */
#include "setupview.h"

#include "viewtext.h"
#include "Vintrel/detail/Components/buttonstyles.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whispermodeldownloader.h"
#include "Vintrel/shared/workpools.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtConcurrent>
#include <cmath>

namespace vintrel {

namespace {
// The rows sit on a faint rounded panel.
class RoundedPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        // The fill is worked out from the palette at each paint, so a changed palette shows at the
        // next repaint.
        painter.fillPath(path, subtleFill(palette()));
    }
};

// A symbol in one colour. Symbolic theme icons are drawn to be recoloured; a
// full-colour stand-in is recoloured only when `always` (its shape alone reads).
QLabel *symbolLabel(const QString &symbol, int size, const QColor &color, bool always)
{
    auto *label = new QLabel;
    const QIcon icon = systemIcon(symbol);
    // An unknown symbol leaves the label empty but still returns one, so callers can place it
    // without a null check.
    if (!icon.isNull()) {
        QPixmap pixmap = icon.pixmap(QSize(size, size), label->devicePixelRatioF());
        if (!always && !icon.name().endsWith(QStringLiteral("-symbolic"))) {
            label->setPixmap(pixmap);
            return label;
        }
        QPainter painter(&pixmap);
        // SourceIn keeps the alpha of what is already drawn and takes the new colour, so the fill
        // recolours the shape and leaves the transparent parts transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        // Painting must end before the label takes its copy of the pixmap.
        painter.end();
        label->setPixmap(pixmap);
    }
    return label;
}

QLabel *iconLabel(const QString &symbol, int size)
{
    QLabel *label = symbolLabel(symbol, size, secondaryText(QPalette()), false);
    // One width for every row icon keeps the titles aligned, even where a symbol is narrow or
    // absent.
    label->setFixedWidth(24);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// "済み" with a check mark, both in green.
QWidget *grantedLabel()
{
    const QColor green(0x28, 0xa7, 0x45);
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    const QFont font = textStyleFont(TextStyle::Callout);
    // The mark is sized from the font's line height so that it matches the text beside it.
    layout->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"), QFontMetrics(font).height(), green, true));
    QLabel *text = plainLabel(QStringLiteral("済み"), TextStyle::Callout);
    text->setWordWrap(false);
    setTextColor(text, green);
    layout->addWidget(text);
    return holder;
}

QLabel *badge(const QString &text)
{
    QLabel *label = secondaryLabel(text, TextStyle::Caption);
    label->setWordWrap(false);
    QColor outline = label->palette().color(QPalette::WindowText);
    outline.setAlphaF(0.15);
    // The colour must be written as HexArgb to carry its alpha into the style sheet: 0.15 becomes
    // 26 in hex, so a black text colour gives #26000000.
    label->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; border-radius: 8px; padding: 1px 5px; }")
                             .arg(outline.name(QColor::HexArgb)));
    return label;
}
} // namespace

QString SetupView::percentText(double progress)
{
    // Truncating keeps 100% back until the progress is complete: 0.427 gives 42% and 0.999 gives
    // 99%. NaN passes through clamp unchanged and cannot be converted to int, so a value that is
    // not finite shows as 0%.
    const double percent = std::isfinite(progress) ? std::trunc(std::clamp(progress, 0.0, 1.0) * 100.0) : 0.0;
    return QString::number(int(percent)) + QStringLiteral("%");
}

QString SetupView::toolsText(bool claude, bool codex)
{
    QStringList names;
    if (claude)
        names << QStringLiteral("Claude Code");
    if (codex)
        names << QStringLiteral("Codex");
    // The empty text is also a signal: the constructor hides the tools line when it gets one.
    if (names.isEmpty())
        return {};
    return names.join(QStringLiteral("・")) + QStringLiteral(" が見つかりました。まとめや質問に使えます。");
}

// The downloader is kept by reference and must outlive the sheet. The rows have to exist before
// the signals are connected and the first states are shown, because the refresh methods use the
// row pointers without checking them.
SetupView::SetupView(SetupChecks checks, WhisperModelDownloader &downloader, std::function<void()> done,
                     QWidget *parent)
    : QDialog(parent), m_checks(std::move(checks)), m_downloader(downloader), m_done(std::move(done))
{
    setWindowTitle(QStringLiteral("はじめの設定"));
    setWindowModality(Qt::WindowModal);
    // With the width fixed, the wrapped texts need one definite height, which fitHeight works out.
    setFixedWidth(600);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(18);

    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(titleLabel(QStringLiteral("はじめの設定"), 22));
    header->addWidget(secondaryLabel(
        QStringLiteral("録音はこのPCの中だけで文字にし、まとめます。使う前に、次の許可をしてください。")));
    layout->addLayout(header);

    auto *panel = new RoundedPanel;
    auto *rows = new QVBoxLayout(panel);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    m_rows[Microphone] = makeRow(rows, QStringLiteral("mic"), QStringLiteral("マイク"), true,
                                 QStringLiteral("自分の声を録ります"), QStringLiteral("許可する"));
    m_rows[SystemAudio] = makeRow(
        rows, QStringLiteral("speaker.wave.2"), QStringLiteral("相手の声（このPCから出る音）"), true,
        QStringLiteral("オンライン会議の相手の声を録ります。サウンドの設定（pavucontrol など）で、出力のモニターを録れるか確かめてください"),
        QStringLiteral("設定を開く"));
    m_rows[Calendar] = makeRow(rows, QStringLiteral("calendar"), QStringLiteral("カレンダー"), false,
                               QStringLiteral("会議の名前と参加者を録音に付け、会議の前に知らせます"),
                               QStringLiteral("許可する"));
    m_rows[Screen] = makeRow(rows, QStringLiteral("rectangle.on.rectangle"), QStringLiteral("画面の資料"), false,
                             QStringLiteral("会議で共有されたスライドを残して、まとめに使います"), QStringLiteral("許可する"));
    m_rows[Whisper] = makeRow(rows, QStringLiteral("text.badge.checkmark"), QStringLiteral("whisper（正確な文字起こし）"),
                              false,
                              QStringLiteral("聞き違いが少なく、句読点も付きます。") + QStringLiteral("約1.6GB")
                                  + QStringLiteral("をダウンロードします"),
                              QStringLiteral("入れる"));
    layout->addWidget(panel);

    // The whisper row's download progress.
    Row &whisper = m_rows[Whisper];
    whisper.progressRow = new QWidget;
    auto *progress = new QHBoxLayout(whisper.progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    whisper.progress = new QProgressBar;
    // The bar counts in thousandths, finer than the whole percent written beside it.
    whisper.progress->setRange(0, 1000);
    whisper.progress->setTextVisible(false);
    whisper.progress->setFixedWidth(90);
    whisper.percent = new QLabel;
    whisper.percent->setFont(monospacedDigitsFont(TextStyle::Caption));
    progress->addWidget(whisper.progress);
    progress->addWidget(whisper.percent);
    whisper.widget->layout()->addWidget(whisper.progressRow);

    auto *tools = new QWidget;
    auto *toolsRow = new QHBoxLayout(tools);
    toolsRow->setContentsMargins(0, 0, 0, 0);
    toolsRow->addWidget(iconLabel(QStringLiteral("checkmark.circle"), 14));
    m_tools = secondaryLabel(QString(), TextStyle::Callout);
    toolsRow->addWidget(m_tools, 1);
    // Hidden until the search below has found at least one tool.
    tools->hide();
    layout->addWidget(tools);

    auto *footer = new QHBoxLayout;
    footer->addWidget(secondaryLabel(QStringLiteral("あとから、メニューの「はじめの設定…」で開けます"), TextStyle::Caption), 1);
    m_start = new InkButton(QStringLiteral("始める"));
    m_start->setAutoDefault(true);
    m_start->setDefault(true);
    footer->addWidget(m_start);
    layout->addLayout(footer);

    // The sheet does not close itself; that is left to m_done. The calendar link is started first,
    // while the sheet is certain to exist.
    connect(m_start, &QPushButton::clicked, this, [this] {
        // Access granted before the sheet opened offers no button to start the
        // link with, so the start of the app's first session does it here.
        if (m_checks.startCalendarLink)
            m_checks.startCalendarLink();
        if (m_done)
            m_done();
    });
    connect(m_rows[Microphone].action, &QPushButton::clicked, this, [this] { openSoundSettings(Microphone); });
    connect(m_rows[SystemAudio].action, &QPushButton::clicked, this, [this] { openSoundSettings(SystemAudio); });
    connect(m_rows[Calendar].action, &QPushButton::clicked, this, [this] {
        if (m_checks.requestCalendar)
            m_checks.requestCalendar();
        // Checked again at once, so that the row changes on the click and not at the next timer
        // tick.
        showGranted(Calendar, m_checks.calendar && m_checks.calendar());
    });
    connect(m_rows[Screen].action, &QPushButton::clicked, this, [this] {
        // Nothing can grant it here: say where samples are possible.
        m_rows[Screen].detail->setText(QStringLiteral("画面の資料は X11 のセッションでだけ残せます"));
        fitHeight();
    });
    connect(m_rows[Whisper].action, &QPushButton::clicked, this, [this] { m_downloader.start(); });
    // Both signals lead to the same slot, which reads the whole state again and so does not depend
    // on the order they arrive in. With this as the receiver, the connections end with the sheet.
    connect(&m_downloader, &WhisperModelDownloader::installedChanged, this, &SetupView::refreshWhisper);
    connect(&m_downloader, &WhisperModelDownloader::progressChanged, this, &SetupView::refreshWhisper);

    // No check exists for the system's own sound, so this row is set once here and keeps its
    // button for good.
    showGranted(SystemAudio, false);
    m_rows[SystemAudio].action->show();
    refreshWhisper();
    // Until the first read comes back, these rows count as not granted and offer their buttons.
    for (RowId id : {Microphone, Calendar, Screen})
        showGranted(id, false);

    auto *found = new QFutureWatcher<std::pair<bool, bool>>(this);
    // Connected before setFuture, so that a search that ends quickly cannot finish unnoticed.
    connect(found, &QFutureWatcher<std::pair<bool, bool>>::finished, this, [this, found, tools] {
        // Deletion waits for the event loop, so the result can still be read below.
        found->deleteLater();
        const auto [claude, codex] = found->result();
        m_tools->setText(toolsText(claude, codex));
        tools->setVisible(!m_tools->text().isEmpty());
        fitHeight();
    });
    found->setFuture(QtConcurrent::run(pools::files(), [] { return std::pair{bool(findClaude()), bool(findCodex())}; }));

    m_tick = new QTimer(this);
    m_tick->setInterval(1500);
    // A hidden sheet asks nothing of the system; the timer keeps running and reads resume once it
    // is visible.
    connect(m_tick, &QTimer::timeout, this, [this] {
        if (isVisible())
            refreshPermissions();
    });
    m_tick->start();
    refreshPermissions();
}

// Adds one row to the panel and returns pointers to the parts that change later. The widgets
// belong to the panel through its layout, so a Row owns nothing and can be copied. The progress
// members stay null; the constructor fills them for the whisper row.
SetupView::Row SetupView::makeRow(QVBoxLayout *rows, const QString &image, const QString &title, bool required,
                                  const QString &detail, const QString &action)
{
    // The layout is empty just for the first row, so dividers fall between rows: five rows get
    // four.
    if (rows->count() > 0) {
        auto *divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Plain);
        QPalette palette = divider->palette();
        QColor line = palette.color(QPalette::WindowText);
        // A plain frame line is drawn in the WindowText colour, so fading that colour fades the
        // divider.
        line.setAlphaF(0.12);
        palette.setColor(QPalette::WindowText, line);
        divider->setPalette(palette);
        rows->addWidget(divider);
    }
    Row row;
    row.widget = new QWidget;
    auto *layout = new QHBoxLayout(row.widget);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(14);
    layout->addWidget(iconLabel(image, 16));
    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    QLabel *name = plainLabel(title);
    QFont bold = name->font();
    bold.setPixelSize(13);
    bold.setWeight(QFont::DemiBold);
    name->setFont(bold);
    name->setWordWrap(false);
    titleLine->addWidget(name);
    titleLine->addWidget(badge(required ? QStringLiteral("必要") : QStringLiteral("任意")));
    titleLine->addStretch();
    text->addLayout(titleLine);
    row.detail = secondaryLabel(detail, TextStyle::Caption);
    text->addWidget(row.detail);
    layout->addLayout(text, 1);

    // The mark and the button are both added here; showGranted or refreshWhisper then decides
    // which of them is seen.
    row.granted = grantedLabel();
    layout->addWidget(row.granted);
    row.action = new QPushButton(action);
    // Only 始める answers Return.
    row.action->setAutoDefault(false);
    layout->addWidget(row.action);
    rows->addWidget(row.widget);
    return row;
}

void SetupView::showGranted(RowId id, bool granted)
{
    Row &row = m_rows[id];
    row.granted->setVisible(granted);
    // isVisibleTo asks whether the progress would show if the sheet did, which gives the right
    // answer before the sheet is first opened. Rows without a progress part simply show the button
    // when not granted.
    row.action->setVisible(!granted && !(row.progressRow && row.progressRow->isVisibleTo(this)));
}

// Shows one of three things: the granted mark once installed, the progress while a download runs,
// or the button otherwise. Being installed wins over any progress still reported.
void SetupView::refreshWhisper()
{
    Row &row = m_rows[Whisper];
    if (!whisperBuiltIn()) {
        // Nothing to download for: a model could not be used.
        row.detail->setText(withoutWhisperText());
        row.granted->setVisible(false);
        row.action->setVisible(false);
        row.progressRow->setVisible(false);
        return;
    }
    const bool installed = m_downloader.installed();
    const auto progress = m_downloader.progress();
    row.granted->setVisible(installed);
    row.action->setVisible(!installed && !progress);
    row.progressRow->setVisible(!installed && bool(progress));
    if (progress) {
        // The bar and the text come from the same value: 0.4275 sets the bar to 427 of 1000 and
        // the text to 42%.
        row.progress->setValue(int(std::clamp(*progress, 0.0, 1.0) * 1000));
        row.percent->setText(percentText(*progress));
    }
}

// Starts one read at a time. A check may take longer than the 1.5 s between ticks, and without the
// guard slow reads would pile up in the pool.
void SetupView::refreshPermissions()
{
    if (m_reading)
        return; // the last read is still asking
    auto *watcher = new QFutureWatcher<States>(this);
    // Nothing resets this by hand: it is a QPointer and turns null when the finished watcher is
    // deleted, which opens the way for the next read.
    m_reading = watcher;
    connect(watcher, &QFutureWatcher<States>::finished, this, [this, watcher] {
        watcher->deleteLater();
        apply(watcher->result());
        emit refreshed();
    });
    // The worker gets its own copy of the checks and never touches the sheet, which may be closed
    // and destroyed while a check is still asking. A check that was not supplied counts as not
    // granted.
    watcher->setFuture(QtConcurrent::run(pools::files(), [checks = m_checks] {
        States states;
        states.microphone = checks.microphone && checks.microphone();
        states.screen = checks.screen && checks.screen();
        states.calendar = checks.calendar && checks.calendar();
        return states;
    }));
}

// Shared by the microphone and system sound rows; the id decides which row shows the failure. An
// empty result means that the settings were opened.
void SetupView::openSoundSettings(RowId id)
{
    if (!m_checks.openSoundSettings)
        return;
    const std::optional<QString> failed = m_checks.openSoundSettings();
    if (!failed)
        return;
    // No settings program: the row says what to install, as the main window does.
    QLabel *detail = m_rows[id].detail;
    detail->setText(QStringLiteral("⚠ ") + *failed);
    QPalette red = detail->palette();
    red.setColor(QPalette::WindowText, failureText(red));
    detail->setPalette(red);
    fitHeight();
}

void SetupView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Repeated at each showing, after the base class has handled the event.
    fitHeight();
}

void SetupView::fitHeight()
{
    // A window is not sized by the height its wrapped labels need at its
    // width; without this the longer rows show half of their second line.
    QLayout *column = layout();
    if (!column)
        return;
    // A text that has just changed leaves the layout's cached sizes stale, so they are worked out
    // anew before being asked for.
    column->activate();
    const int needed = column->hasHeightForWidth() ? column->totalHeightForWidth(width()) : sizeHint().height();
    setMinimumHeight(needed);
    // The window only grows here: if shorter text needs less, the minimum drops but the present
    // height stays.
    if (height() < needed)
        resize(width(), needed);
}

// Covers the three permissions that are read in the background; the whisper row has its own
// refresh.
void SetupView::apply(const States &states)
{
    showGranted(Microphone, states.microphone);
    showGranted(Screen, states.screen);
    showGranted(Calendar, states.calendar);
}

} // namespace vintrel
