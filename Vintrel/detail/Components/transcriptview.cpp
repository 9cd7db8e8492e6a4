/*
 * Draws a transcript as one tall widget of turns and handles its selection, copying and seeking by
 * time. setText turns the text into rows with estimated heights, and the width from a resize or
 * show starts the real text layout. The turns on screen are laid out at once, the others in short
 * timer slices, each result replacing an estimate in its row. Painting, hit tests and scrolling
 * take their positions from the running tops in m_tops, which are summed again whenever a height
 * has changed. Mouse and keyboard move m_anchor and m_cursor, and painting and copying read the
 * selection between them.
 */
#include "transcriptview.h"

#include "formatting.h"
#include "theme.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextBoundaryFinder>
#include <QToolTip>
#include <cmath>

namespace vintrel {

namespace {
// Added after every turn when tops are summed and taken off once at the end, so the view has no
// empty strip under its last turn.
constexpr int kTurnSpacing = 14;
constexpr int kHeaderSpacing = 3; // between a speaker's header and text
constexpr int kNameGap = 8; // between the name and the time
constexpr int kTimeColumn = 40; // the time's column beside untimed speakers' text
constexpr int kTimeGap = 12;
// Layout work per slice while idle, well inside one frame.
constexpr qint64 kSliceNanoseconds = 4'000'000;
// Laid-out turns kept for painting: a few screens.
constexpr int kKeptLayouts = 400;

// The probe holds a kana and a Latin letter, so the result covers both fonts. It is rounded up to
// whole pixels, which keeps later sums of line heights from cutting a line short.
int lineHeightOf(const QFont &font)
{
    // Japanese text is drawn in a fallback font with its own metrics.
    QTextLayout probe(QStringLiteral("あA"), font);
    probe.beginLayout();
    QTextLine line = probe.createLine();
    line.setLineWidth(1000);
    probe.endLayout();
    return qMax(QFontMetrics(font).height(), int(std::ceil(line.height())));
}

// Tells full-width from narrow text for the height estimate only. It looks at UTF-16 units:
// everything from 0x2E80 up is wide except the half-width forms 0xFF61 to 0xFFDC, and each half of
// a surrogate pair counts as one wide unit.
bool isWide(QChar c)
{
    const char16_t u = c.unicode();
    return u >= 0x2E80 && !(u >= 0xFF61 && u <= 0xFFDC);
}
} // namespace

TranscriptView::TranscriptView(QWidget *parent) : QWidget(parent), m_layouts(kKeptLayouts)
{
    setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred));
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAccessibleName(QStringLiteral("文字起こし"));
    // With an interval of zero the timer fires once the event loop gets round to it. It is
    // single-shot, so each slice has to ask for the next through scheduleLayout, and the work
    // stops by itself when every height is exact.
    m_layoutTimer.setSingleShot(true);
    m_layoutTimer.setInterval(0);
    connect(&m_layoutTimer, &QTimer::timeout, this, &TranscriptView::layOutSlice);
    measureFonts();
}

TranscriptView::~TranscriptView() = default;

// Must run before rows are built: setText measures names and times with these fonts and estimates
// heights from the two advances. Both fonts have fixed pixel sizes and take only the family and
// other traits from the widget's font.
void TranscriptView::measureFonts()
{
    m_textFont = font();
    m_textFont.setPixelSize(14);
    m_nameFont = font();
    m_nameFont.setPixelSize(12);
    m_nameFont.setWeight(QFont::DemiBold);
    m_timeFont = monospacedDigitsFont(TextStyle::Caption);
    m_lineHeight = lineHeightOf(m_textFont);
    const QFontMetrics text(m_textFont);
    m_cjkAdvance = text.horizontalAdvance(QStringLiteral("あ"));
    m_latinAdvance = qMax(1, text.averageCharWidth());
    m_timeHeight = QFontMetrics(m_timeFont).height();
    m_headerHeight = qMax(lineHeightOf(m_nameFont), m_timeHeight);
}

void TranscriptView::setText(const QString &text)
{
    // Setting the same text again keeps the selection, the focus and all finished layouts.
    // changeEvent clears m_set to get past this test when the text is the same but the fonts are
    // not.
    if (m_set && text == m_text)
        return;
    m_set = true;
    m_text = text;
    m_turns = transcriptTurns(text);
    m_anchor = m_cursor = Position{};
    m_selecting = false;
    m_pressedTime = -1;
    m_focusTime = -1;

    const QFontMetrics names(m_nameFont);
    const QFontMetrics times(m_timeFont);
    QHash<QString, int> nameWidths;
    m_rows.assign(size_t(m_turns.size()), Row{});
    for (qsizetype i = 0; i < m_turns.size(); ++i) {
        const TranscriptTurn &turn = m_turns.at(i);
        Row &row = m_rows[size_t(i)];
        // A speaker header needs both a time and a name. A turn with a time alone gets the time
        // column, and one without a time is plain even if it has a name, which is then not drawn.
        row.kind = turn.sec && turn.who ? Kind::Speaker : turn.sec ? Kind::Timed : Kind::Plain;
        if (turn.sec) {
            row.time = timecode(*turn.sec);
            row.timeWidth = times.horizontalAdvance(row.time);
        }
        // A transcript repeats few names over many turns, so each distinct name is measured once
        // and looked up afterwards.
        if (turn.who) {
            auto known = nameWidths.constFind(*turn.who);
            if (known == nameWidths.cend())
                known = nameWidths.insert(*turn.who, names.horizontalAdvance(*turn.who));
            row.nameWidth = *known;
        }
        // The width the text would take on a single endless line. It does not depend on the view's
        // width, so any later width can be estimated by one division without walking the text
        // again.
        double advance = 0;
        for (const QChar c : turn.text)
            advance += isWide(c) ? m_cjkAdvance : m_latinAdvance;
        row.estimatedAdvance = advance;
    }
    m_layouts.clear();
    m_exactCount = 0;
    m_nextToLayOut = 0;
    m_topsDirty = true;
    m_hfwWidth = -1;
    // Laid out once the view has its width; until then heights are asked for by width.
    const int width = m_width;
    // setLayoutWidth returns early for the width it already has. The new rows have no heights yet,
    // so the width is forgotten first and then set again.
    m_width = -1;
    if (width > 0)
        setLayoutWidth(width);
    if (isVisible())
        layOutVisible();
    updateGeometry();
    update();
}

// ---- Geometry of one turn ---------------------------------------------------

int TranscriptView::textLeft(int turn) const
{
    const Row &row = m_rows[size_t(turn)];
    // A time wider than the column pushes out the text of its own turn only. A time 34 pixels wide
    // gives max(40, 34) + 12 = 52, and one of 52 pixels gives 64.
    return row.kind == Kind::Timed ? qMax(kTimeColumn, row.timeWidth) + kTimeGap : 0;
}

int TranscriptView::textTop(int turn) const
{
    return m_rows[size_t(turn)].kind == Kind::Speaker ? m_headerHeight + kHeaderSpacing : 0;
}

int TranscriptView::lineSpacing(int turn) const
{
    return m_rows[size_t(turn)].kind == Kind::Speaker ? 3 : 4;
}

int TranscriptView::textWidthOf(int turn, int width) const
{
    // Never below 1, because estimatedHeight divides by it and a view narrower than the time
    // column would otherwise give zero or less.
    return qMax(1, width - textLeft(turn));
}

int TranscriptView::heightFor(int turn, int textHeight) const
{
    // A speaker's header stands above the text, so the heights add up. A plain time stands beside
    // the text, so the taller of the two counts.
    const Row &row = m_rows[size_t(turn)];
    switch (row.kind) {
    case Kind::Speaker:
        return m_headerHeight + kHeaderSpacing + textHeight;
    case Kind::Timed:
        return qMax(m_timeHeight, textHeight);
    case Kind::Plain:
        break;
    }
    return textHeight;
}

int TranscriptView::estimatedHeight(int turn, int width) const
{
    // An advance of 1000 in a width of 300 gives ceil(3.33) = 4 lines; with a line height of 20
    // and spacing of 4 that is 4 * 20 + 3 * 4 = 92 pixels. Empty text still takes one line.
    const int lines = qMax(1, int(std::ceil(m_rows[size_t(turn)].estimatedAdvance / textWidthOf(turn, width))));
    return heightFor(turn, lines * m_lineHeight + (lines - 1) * lineSpacing(turn));
}

int TranscriptView::heightAt(int turn, int width) const
{
    // Answers for any width without laying out text: the exact height at the current width, else
    // the one remembered from an earlier width, else the estimate.
    const Row &row = m_rows[size_t(turn)];
    if (row.exactWidth == width)
        return row.height;
    if (row.otherWidth == width)
        return row.otherHeight;
    return estimatedHeight(turn, width);
}

// Breaks the text into lines and returns its height without the spacing after the last line. Three
// lines of 18 with m_lineHeight 20 and spacing 4 end at y = 72 and return 68, the same as the
// estimate for three lines, so a turn whose line count was guessed right does not move the turns
// below it.
int TranscriptView::layOut(QTextLayout &layout, int turn, int width) const
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setFont(m_textFont);
    layout.setCacheEnabled(true);
    const int lineWidth = textWidthOf(turn, width);
    const int spacing = lineSpacing(turn);
    qreal y = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(lineWidth);
        line.setPosition(QPointF(0, y));
        y += qMax<qreal>(line.height(), m_lineHeight) + spacing;
    }
    layout.endLayout();
    return layout.lineCount() == 0 ? m_lineHeight : int(std::ceil(y)) - spacing;
}

// Kept layouts always fit m_width, because setLayoutWidth empties the cache when the width
// changes. The cache owns the layout and may drop it when another is inserted, so use the pointer
// before asking for the next turn and do not store it.
QTextLayout *TranscriptView::layoutOf(int turn) const
{
    if (QTextLayout *known = m_layouts.object(turn))
        return known;
    auto *layout = new QTextLayout(m_turns.at(turn).text);
    layOut(*layout, turn, m_width);
    m_layouts.insert(turn, layout);
    return layout;
}

// Replaces a turn's estimate by its measured height and returns true only if the height changed,
// which tells callers whether anything below has moved. The early return also keeps m_exactCount
// right, as a row is counted once for each width.
bool TranscriptView::makeExact(int turn)
{
    Row &row = m_rows[size_t(turn)];
    if (row.exactWidth == m_width)
        return false;
    int textHeight = 0;
    if (QTextLayout *kept = m_layouts.object(turn)) {
        textHeight = layOut(*kept, turn, m_width);
    } else {
        // A turn not in the cache is measured with a temporary layout, so that the idle work
        // running through a long transcript does not push out the layouts kept for painting.
        QTextLayout layout(m_turns.at(turn).text);
        textHeight = layOut(layout, turn, m_width);
    }
    const int height = heightFor(turn, textHeight);
    const bool changed = height != row.height;
    row.height = height;
    row.exactWidth = m_width;
    ++m_exactCount;
    if (changed)
        m_topsDirty = true;
    return changed;
}

// Fills one entry more than there are turns; the last is the end of the column, trailing spacing
// included. Heights of 20 and 50 give tops 0, 34 and 98, and totalHeight returns 98 - 14 = 84.
// Code that reads m_tops directly has to call this first.
void TranscriptView::updateTops() const
{
    if (!m_topsDirty)
        return;
    m_tops.resize(m_rows.size() + 1);
    int y = 0;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        m_tops[i] = y;
        y += m_rows[i].height + kTurnSpacing;
    }
    m_tops[m_rows.size()] = y;
    m_topsDirty = false;
}

int TranscriptView::top(int turn) const
{
    updateTops();
    return m_tops[size_t(turn)];
}

int TranscriptView::totalHeight() const
{
    updateTops();
    return m_rows.empty() ? 0 : m_tops.back() - kTurnSpacing;
}

int TranscriptView::heightForWidth(int width) const
{
    // The current width is answered from the tops. For other widths one answer is kept, since
    // layouts tend to ask the same question repeatedly and each fresh answer walks all rows.
    // Whoever changes heights must reset m_hfwWidth to -1.
    if (width == m_width)
        return totalHeight();
    if (width == m_hfwWidth)
        return m_hfwHeight;
    int total = 0;
    for (size_t i = 0; i < m_rows.size(); ++i)
        total += heightAt(int(i), width) + kTurnSpacing;
    m_hfwWidth = width;
    m_hfwHeight = m_rows.empty() ? 0 : total - kTurnSpacing;
    return m_hfwHeight;
}

QSize TranscriptView::sizeHint() const
{
    const int width = m_width > 0 ? m_width : 600;
    return QSize(width, heightForWidth(width));
}

QSize TranscriptView::minimumSizeHint() const
{
    return QSize(kTimeColumn + kTimeGap + 40, 0);
}

QRect TranscriptView::turnRect(int turn) const
{
    if (turn < 0 || turn >= int(m_rows.size()))
        return {};
    return QRect(0, top(turn), width(), m_rows[size_t(turn)].height);
}

QRect TranscriptView::timeRect(int turn) const
{
    if (turn < 0 || turn >= int(m_rows.size()))
        return {};
    // This rectangle serves painting, clicks, the tooltip and the focus frame, so they cannot
    // drift apart. A speaker's time follows the name and is centred in the header; a time beside
    // text is centred on the first line.
    const Row &row = m_rows[size_t(turn)];
    const int y = top(turn);
    switch (row.kind) {
    case Kind::Speaker:
        return QRect(row.nameWidth + kNameGap, y + (m_headerHeight - m_timeHeight) / 2, row.timeWidth, m_timeHeight);
    case Kind::Timed:
        return QRect(0, y + qMax(0, (m_lineHeight - m_timeHeight) / 2), row.timeWidth, m_timeHeight);
    case Kind::Plain:
        break;
    }
    return {};
}

QRect TranscriptView::nameRect(int turn) const
{
    if (turn < 0 || turn >= int(m_rows.size()) || m_rows[size_t(turn)].kind != Kind::Speaker)
        return {};
    return QRect(0, top(turn), m_rows[size_t(turn)].nameWidth, m_headerHeight);
}

QRect TranscriptView::textRect(int turn) const
{
    if (turn < 0 || turn >= int(m_rows.size()))
        return {};
    const int left = textLeft(turn);
    const int y = top(turn) + textTop(turn);
    return QRect(left, y, width() - left, top(turn) + m_rows[size_t(turn)].height - y);
}

QString TranscriptView::timeText(int turn) const
{
    return turn >= 0 && turn < int(m_rows.size()) ? m_rows[size_t(turn)].time : QString();
}

QColor TranscriptView::nameColor(int turn) const
{
    if (turn < 0 || turn >= m_turns.size() || !m_turns.at(turn).who)
        return {};
    // The user's own turns, named 自分, take the normal text colour and every other speaker the
    // recording red.
    return *m_turns.at(turn).who == QStringLiteral("自分") ? palette().color(QPalette::WindowText) : recordingRed();
}

int TranscriptView::turnAt(const QPoint &point) const
{
    if (m_rows.empty() || point.y() < 0)
        return -1;
    updateTops();
    // The last entry is the end of the column and is left out of the search. With tops 0, 34, 98
    // and heights 20 and 50, y = 40 finds turn 1, while y = 25 finds turn 0 but lies below its 20
    // pixels, in the gap, and gives -1.
    const auto after = std::upper_bound(m_tops.begin(), m_tops.end() - 1, point.y());
    const int turn = int(after - m_tops.begin()) - 1;
    if (turn < 0 || point.y() >= m_tops[size_t(turn)] + m_rows[size_t(turn)].height)
        return -1;
    return turn;
}

// ---- Width, visible turns and the idle layout ---------------------------------

void TranscriptView::setLayoutWidth(int width)
{
    if (width == m_width)
        return;
    m_width = width;
    m_layouts.clear();
    m_exactCount = 0;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        Row &row = m_rows[i];
        if (row.exactWidth == width) {
            ++m_exactCount;
            continue;
        }
        // The height at the width before is kept, for a window widened back.
        if (row.otherWidth == width) {
            // A window narrowed from 500 to 400 and widened again finds its heights for 500 here
            // and needs no new layout. The swap also keeps the heights for 400, ready for the next
            // change back.
            std::swap(row.exactWidth, row.otherWidth);
            std::swap(row.height, row.otherHeight);
            ++m_exactCount;
            continue;
        }
        // Only measured heights are put aside. A row the idle layout had not reached holds an
        // estimate, which must not overwrite a real height remembered from before.
        if (row.exactWidth >= 0) {
            row.otherWidth = row.exactWidth;
            row.otherHeight = row.height;
        }
        row.exactWidth = -1;
        row.height = estimatedHeight(int(i), width);
    }
    m_topsDirty = true;
    m_hfwWidth = -1;
    m_nextToLayOut = 0;
    scheduleLayout();
}

QRect TranscriptView::visibleArea() const
{
    // The part of this view showing through the viewport, in the view's own coordinates. Outside a
    // scroll area the whole view counts as visible.
    if (m_scrollArea && m_scrollArea->viewport()->isAncestorOf(this)) {
        QWidget *viewport = m_scrollArea->viewport();
        return QRect(mapFrom(viewport, QPoint(0, 0)), viewport->size()).intersected(rect());
    }
    return rect();
}

// The turns on screen get their exact heights before they are painted.
void TranscriptView::layOutVisible()
{
    if (m_rows.empty() || m_width <= 0)
        return;
    // Exact heights can pull further turns into view or push some out, so the visible range is
    // worked out again after each change. Three passes bound the work if it does not settle
    // sooner.
    for (int pass = 0; pass < 3; ++pass) {
        const QRect area = visibleArea();
        if (area.isEmpty())
            return;
        int first = turnAt(QPoint(0, area.top()));
        // The top edge lies in the gap between two turns or below the last one. The turn above it
        // is taken; turnAt has just brought m_tops up to date.
        if (first < 0)
            first = int(std::upper_bound(m_tops.begin(), m_tops.end() - 1, area.top()) - m_tops.begin()) - 1;
        first = qBound(0, first, int(m_rows.size()) - 1);
        bool changed = false;
        // The top is asked for again at each step, so turns that grow push later ones past the
        // bottom edge and end the loop early.
        for (int i = first; i < int(m_rows.size()) && top(i) <= area.bottom(); ++i)
            changed = makeExact(i) || changed;
        if (!changed)
            return;
        m_hfwWidth = -1;
        updateGeometry();
        update();
    }
}

void TranscriptView::scheduleLayout()
{
    if (m_exactCount < int(m_rows.size()) && !m_layoutTimer.isActive())
        m_layoutTimer.start();
}

void TranscriptView::layOutSlice()
{
    // A hidden view waits: showing it schedules the rest.
    if (m_rows.empty() || m_width <= 0 || m_exactCount >= int(m_rows.size()) || !isVisible())
        return;
    // The turn at the top edge and its position are noted before any height changes; afterwards
    // the difference between old and new top tells how far to scroll.
    const QRect area = visibleArea();
    const int anchorTurn = area.isEmpty() ? -1 : turnAt(QPoint(0, area.top()));
    const int anchorTop = anchorTurn >= 0 ? top(anchorTurn) : 0;
    QElapsedTimer timer;
    timer.start();
    bool changed = false;
    const int count = int(m_rows.size());
    // The clock is read between turns, so a slice ends with a whole turn done and the next slice
    // goes on from m_nextToLayOut. Turns that are already exact cost almost nothing here.
    while (m_nextToLayOut < count && timer.nsecsElapsed() < kSliceNanoseconds) {
        changed = makeExact(m_nextToLayOut) || changed;
        ++m_nextToLayOut;
    }
    if (changed)
        afterHeightsChanged(anchorTurn, anchorTop);
    scheduleLayout();
}

// Heights of turns changed: the enclosing layout learns the new height, and
// the turn at the top of the scroll area stays where it was on screen.
void TranscriptView::afterHeightsChanged(int anchorTurn, int anchorTop)
{
    m_hfwWidth = -1;
    updateGeometry();
    update();
    if (!m_scrollArea || anchorTurn < 0 || m_adjusting)
        return;
    // If turns above grew and the anchor moved from 1200 to 1230, the bar goes down by 30 and the
    // text on screen stays still. Changes below the anchor give 0 and need no scrolling.
    const int delta = top(anchorTurn) - anchorTop;
    if (delta == 0)
        return;
    // The scroll range must include the new height before the bar moves.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Moving the bar emits valueChanged, and the flag keeps that handler from starting another
    // layout in the middle of this correction.
    m_adjusting = true;
    QScrollBar *bar = m_scrollArea->verticalScrollBar();
    bar->setValue(bar->value() + delta);
    m_adjusting = false;
}

void TranscriptView::watchScrollArea()
{
    // Climbs the parents to the nearest widget that is the viewport of a scroll area. This is
    // repeated at every show, since the view may have been moved to another parent; the old bar is
    // disconnected before the new one is watched.
    QAbstractScrollArea *found = nullptr;
    for (QWidget *w = parentWidget(); w && !found; w = w->parentWidget())
        if (auto *area = qobject_cast<QAbstractScrollArea *>(w->parentWidget()); area && area->viewport() == w)
            found = area;
    if (found == m_scrollArea)
        return;
    if (m_scrollArea)
        disconnect(m_scrollArea->verticalScrollBar(), nullptr, this, nullptr);
    m_scrollArea = found;
    if (found) {
        connect(found->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
            if (!m_adjusting)
                layOutVisible();
        });
    }
}

// ---- Events -------------------------------------------------------------------

void TranscriptView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The scroll area must be known first, because layOutVisible would otherwise take the whole
    // view as visible and lay out every turn at once.
    watchScrollArea();
    layOutVisible();
    scheduleLayout();
}

void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    setLayoutWidth(qMax(1, width()));
    layOutVisible();
}

void TranscriptView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange && m_set) {
        measureFonts();
        // New fonts make all widths and heights stale, so the rows are rebuilt from the same text.
        // The selection and the focused time are reset along with them.
        const QString text = m_text;
        m_set = false;
        setText(text);
    }
}

void TranscriptView::paintEvent(QPaintEvent *event)
{
    if (m_rows.empty() || m_width <= 0)
        return;
    QPainter painter(this);
    const QRect clip = event->rect();
    const QColor secondary = secondaryText(palette());
    const Position start = qMin(m_anchor, m_cursor);
    const Position end = qMax(m_anchor, m_cursor);
    updateTops();
    // The last turn starting at or above the clip's top edge, even if only the gap under it needs
    // painting. For a clip above the first turn the search gives -1, hence the bound below.
    int first = int(std::upper_bound(m_tops.begin(), m_tops.end() - 1, clip.top()) - m_tops.begin()) - 1;
    first = qMax(0, first);
    bool grown = false;
    for (int i = first; i < int(m_rows.size()); ++i) {
        // A turn painted before the idle layout reached it is laid out now;
        // the turns under it move with it in this same paint.
        grown = makeExact(i) || grown;
        const int y = top(i);
        if (y > clip.bottom())
            break;
        const Row &row = m_rows[size_t(i)];
        if (row.kind == Kind::Speaker) {
            painter.setFont(m_nameFont);
            painter.setPen(nameColor(i));
            painter.drawText(nameRect(i), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, *m_turns.at(i).who);
        }
        if (row.kind != Kind::Plain) {
            const QRect time = timeRect(i);
            painter.setFont(m_timeFont);
            painter.setPen(secondary);
            painter.drawText(time, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, row.time);
            if (hasFocus() && m_focusTime == i) {
                QStyleOptionFocusRect option;
                option.initFrom(this);
                option.rect = time.adjusted(-2, -1, 2, 1);
                style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
            }
        }
        QTextLayout *layout = layoutOf(i);
        QList<QTextLayout::FormatRange> selections;
        // The first selected turn is marked from the start position, the last up to the end
        // position, and those between in full. A turn where nothing is left to mark gets no range.
        if (start.turn >= 0 && !(start == end) && start.turn <= i && i <= end.turn) {
            const int from = i == start.turn ? start.pos : 0;
            const int to = i == end.turn ? end.pos : int(m_turns.at(i).text.size());
            if (to > from) {
                QTextLayout::FormatRange range;
                range.start = from;
                range.length = to - from;
                range.format.setBackground(palette().brush(QPalette::Highlight));
                range.format.setForeground(palette().brush(QPalette::HighlightedText));
                selections.append(range);
            }
        }
        painter.setPen(palette().color(QPalette::WindowText));
        layout->draw(&painter, QPointF(textLeft(i), y + textTop(i)), selections);
    }
    if (grown) {
        // The new height is announced after painting has finished, since asking for a layout and
        // repaint from inside the paint would feed back into it. The call is dropped if the view
        // is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_hfwWidth = -1;
                updateGeometry();
                update();
            },
            Qt::QueuedConnection);
    }
}

// Unlike turnAt this finds a position for any point while there are turns, so a drag may leave the
// text. Above the first turn it gives the very start, on a speaker's header the start of that
// turn, and in the gap below a turn the end of its text.
TranscriptView::Position TranscriptView::positionAt(const QPoint &point) const
{
    if (m_rows.empty())
        return {};
    updateTops();
    int turn = int(std::upper_bound(m_tops.begin(), m_tops.end() - 1, point.y()) - m_tops.begin()) - 1;
    if (turn < 0)
        return {0, 0};
    turn = qMin(turn, int(m_rows.size()) - 1);
    const int length = int(m_turns.at(turn).text.size());
    const QPoint local = point - QPoint(textLeft(turn), top(turn) + textTop(turn));
    if (local.y() < 0)
        return {turn, 0};
    QTextLayout *layout = layoutOf(turn);
    for (int l = 0; l < layout->lineCount(); ++l) {
        const QTextLine line = layout->lineAt(l);
        // The spacing under a line belongs to that line, so no height between two lines is left
        // without an answer.
        if (local.y() < line.y() + line.height() + lineSpacing(turn))
            return {turn, line.xToCursor(local.x())};
    }
    return {turn, length};
}

void TranscriptView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    const int turn = turnAt(point);
    // A press on a time only remembers the turn; the seek follows on release if the pointer is
    // still on that time, as with a button. The selection stays as it was.
    if (turn >= 0 && timeRect(turn).contains(point)) {
        m_pressedTime = turn;
        return;
    }
    m_focusTime = -1;
    const Position at = positionAt(point);
    // A shift-click keeps the anchor and moves only the cursor, which extends or shrinks the
    // existing selection.
    if (event->modifiers() & Qt::ShiftModifier && m_anchor.turn >= 0)
        m_cursor = at;
    else
        m_anchor = m_cursor = at;
    m_selecting = true;
    update();
}

void TranscriptView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        const Position at = positionAt(point);
        if (!(at == m_cursor)) {
            m_cursor = at;
            update();
        }
        return;
    }
    const int turn = turnAt(point);
    if (turn >= 0 && timeRect(turn).contains(point))
        setCursor(Qt::PointingHandCursor);
    else if (turn >= 0 && textRect(turn).contains(point))
        setCursor(Qt::IBeamCursor);
    else
        unsetCursor();
}

void TranscriptView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    if (m_pressedTime >= 0) {
        const int pressed = m_pressedTime;
        m_pressedTime = -1;
        if (timeRect(pressed).contains(point) && m_turns.at(pressed).sec)
            emit seekRequested(*m_turns.at(pressed).sec);
        return;
    }
    if (m_selecting) {
        m_selecting = false;
        copySelection(false);
    }
}

void TranscriptView::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    const int turn = turnAt(point);
    if (event->button() != Qt::LeftButton || turn < 0 || !textRect(turn).contains(point)) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // The word under the pointer, as a label selects it.
    const Position at = positionAt(point);
    const QString &text = m_turns.at(at.turn).text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(qMin(at.pos, int(text.size())));
    // In "foo bar" with boundaries 0, 3, 4 and 7, position 5 goes back to 4 and on to 7. Position
    // 4 is itself a boundary and stays. At the end of the text, position 7 steps back to 4 so that
    // the last word is selected.
    int from = finder.isAtBoundary() && at.pos < text.size() ? at.pos : int(finder.toPreviousBoundary());
    finder.setPosition(qMin(at.pos, int(text.size())));
    int to = int(finder.toNextBoundary());
    if (from < 0)
        from = 0;
    if (to < 0)
        to = int(text.size());
    m_anchor = {at.turn, from};
    m_cursor = {at.turn, to};
    // The release that follows the double click then neither copies again nor lets a small
    // movement change the selected word.
    m_selecting = false;
    update();
    copySelection(false);
}

void TranscriptView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copySelection(true);
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (m_focusTime >= 0 && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return
                             || event->key() == Qt::Key_Enter)) {
        if (m_turns.at(m_focusTime).sec)
            emit seekRequested(*m_turns.at(m_focusTime).sec);
        return;
    }
    QWidget::keyPressEvent(event);
}

void TranscriptView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    // The menu writes to the clipboard, whereas selecting with the mouse fills only the primary
    // selection on platforms that have one.
    QAction *copy = menu.addAction(QStringLiteral("コピー"), this, [this] { copySelection(true); });
    copy->setEnabled(!selectedText().isEmpty());
    menu.addAction(QStringLiteral("すべて選択"), this, &TranscriptView::selectAll);
    menu.exec(event->globalPos());
}

bool TranscriptView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int turn = turnAt(help->pos());
        if (turn >= 0 && timeRect(turn).contains(help->pos())) {
            QToolTip::showText(help->globalPos(), QStringLiteral("ここから聞く"), this, timeRect(turn));
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

// The times take the keyboard focus one after another, as buttons would.
void TranscriptView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // Only focus that comes by Tab picks a time: the first going forward, the last going back. If
    // no turn has a time, found stays -1 and the view holds the focus as a whole.
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
        const bool forward = event->reason() == Qt::TabFocusReason;
        const int count = int(m_rows.size());
        int found = -1;
        for (int k = 0; k < count && found < 0; ++k) {
            const int i = forward ? k : count - 1 - k;
            if (m_rows[size_t(i)].kind != Kind::Plain)
                found = i;
        }
        moveTimeFocus(found);
    }
}

void TranscriptView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

bool TranscriptView::focusNextPrevChild(bool next)
{
    // Steps to the next or previous turn with a time and keeps the focus in this view. Past the
    // last one the time focus is cleared and the base class passes the focus on to the
    // neighbouring widget.
    if (hasFocus() && m_focusTime >= 0) {
        for (int i = m_focusTime + (next ? 1 : -1); i >= 0 && i < int(m_rows.size()); i += next ? 1 : -1) {
            if (m_rows[size_t(i)].kind != Kind::Plain) {
                moveTimeFocus(i);
                return true;
            }
        }
        m_focusTime = -1;
        update();
    }
    return QWidget::focusNextPrevChild(next);
}

void TranscriptView::moveTimeFocus(int turn)
{
    m_focusTime = turn;
    if (turn >= 0) {
        // The turn is measured before scrolling so that its rectangle is not based on an estimate
        // of its own height. The scroll then keeps a margin of 50 pixels around the time.
        makeExact(turn);
        auto *area = qobject_cast<QScrollArea *>(m_scrollArea.data());
        if (area && area->widget() && area->widget()->isAncestorOf(this)) {
            const QPoint centre = mapTo(area->widget(), timeRect(turn).center());
            area->ensureVisible(centre.x(), centre.y(), 50, 50);
        }
    }
    update();
}

// ---- Selection ------------------------------------------------------------------

QString TranscriptView::turnText(int turn) const
{
    return m_turns.at(turn).text;
}

QString TranscriptView::selectedText() const
{
    const Position start = qMin(m_anchor, m_cursor);
    const Position end = qMax(m_anchor, m_cursor);
    if (start.turn < 0 || start == end)
        return {};
    // Only spoken text is collected, one line for each turn, without names or times. A selection
    // from position 2 of "abcd" to position 1 of a following "efgh" gives "cd" and "e" on two
    // lines.
    QStringList parts;
    for (int i = start.turn; i <= end.turn && i < m_turns.size(); ++i) {
        const QString &text = m_turns.at(i).text;
        const int from = i == start.turn ? start.pos : 0;
        const int to = i == end.turn ? end.pos : int(text.size());
        parts.append(text.mid(from, qMax(0, to - from)));
    }
    return parts.join(u'\n');
}

void TranscriptView::selectAll()
{
    if (m_turns.isEmpty())
        return;
    // The cursor goes to the end of the last turn's text. What follows fills the primary selection
    // and leaves the clipboard alone until the user copies.
    m_anchor = {0, 0};
    m_cursor = {int(m_turns.size()) - 1, int(m_turns.last().text.size())};
    update();
    copySelection(false);
}

void TranscriptView::copySelection(bool toClipboard) const
{
    // An empty selection returns here, so a plain click or a copy with nothing selected does not
    // wipe what was copied before.
    const QString text = selectedText();
    if (text.isEmpty())
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (toClipboard)
        clipboard->setText(text, QClipboard::Clipboard);
    else if (clipboard->supportsSelection())
        clipboard->setText(text, QClipboard::Selection);
}

} // namespace vintrel
