#pragma once
// A transcript as turns: the speaker in colour with a time that plays from
// there, a time beside untimed speakers' text, or short paragraphs for text
// without times. All text is shown as plain text and can be selected across
// turns and copied.
//
// A long meeting has thousands of turns, so the view is one widget that
// paints only the turns on screen. Each turn's height at the current width is
// known exactly once its text has been laid out, and estimated from its
// length until then: the turns on screen are laid out at once, the others in
// short slices while the event loop is idle, so neither a scroll step nor a
// change of width waits for the whole transcript. While the slices run, the
// turn at the top of the enclosing scroll area stays where it is.
#include "Vintrel/detail/core/transcriptturns.h"

#include <QCache>
#include <QFont>
#include <QList>
#include <QPointer>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>
#include <vector>

class QAbstractScrollArea;

namespace vintrel {

class TranscriptView : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptView(QWidget *parent = nullptr);
    ~TranscriptView() override;

    QString text() const { return m_text; }
    // Reads the turns anew (nothing happens when the text is the same).
    void setText(const QString &text);
    QList<TranscriptTurn> turns() const { return m_turns; }

    // Where a turn is drawn, in the view's coordinates: the whole turn, its
    // time (empty for untimed text), its speaker's name (empty without one)
    // and its text.
    QRect turnRect(int turn) const;
    QRect timeRect(int turn) const;
    QRect nameRect(int turn) const;
    QRect textRect(int turn) const;
    // The time's label ("3:07"), "" for untimed text.
    QString timeText(int turn) const;
    // The colour the speaker's name is drawn in.
    QColor nameColor(int turn) const;
    // The turn at a point of the view, or -1.
    int turnAt(const QPoint &point) const;

    // The selected text, turns joined by line breaks.
    QString selectedText() const;
    void selectAll();
    // Turns laid out exactly at the current width (the rest are estimated).
    int laidOutTurns() const { return m_exactCount; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // A time was pressed: play from these seconds.
    void seekRequested(double seconds);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    enum class Kind { Speaker, Timed, Plain };
    struct Row {
        Kind kind = Kind::Plain;
        QString time; // the time's label
        int timeWidth = 0;
        int nameWidth = 0;
        double estimatedAdvance = 0; // the text's width on one line, estimated
        int height = 0; // at the current width, exact when exactWidth is it
        int exactWidth = -1;
        int otherWidth = -1; // the exact height at the width before
        int otherHeight = 0;
    };
    struct Position {
        int turn = -1;
        int pos = 0;
        bool operator<(const Position &o) const { return turn < o.turn || (turn == o.turn && pos < o.pos); }
        bool operator==(const Position &o) const = default;
    };

    void measureFonts();
    int textWidthOf(int turn, int width) const;
    int textLeft(int turn) const;
    int textTop(int turn) const;
    int lineSpacing(int turn) const;
    int heightFor(int turn, int textHeight) const;
    int estimatedHeight(int turn, int width) const;
    int heightAt(int turn, int width) const;
    QTextLayout *layoutOf(int turn) const;
    int layOut(QTextLayout &layout, int turn, int width) const;
    bool makeExact(int turn);
    int top(int turn) const;
    void updateTops() const;
    int totalHeight() const;
    void setLayoutWidth(int width);
    QRect visibleArea() const;
    void layOutVisible();
    void scheduleLayout();
    void layOutSlice();
    void watchScrollArea();
    void afterHeightsChanged(int anchorTurn, int anchorTop);
    Position positionAt(const QPoint &point) const;
    QString turnText(int turn) const;
    void copySelection(bool toClipboard) const;
    void moveTimeFocus(int turn);

    QString m_text;
    bool m_set = false;
    QList<TranscriptTurn> m_turns;
    std::vector<Row> m_rows;
    mutable std::vector<int> m_tops; // m_tops[i] = y of turn i; one more for the end
    mutable bool m_topsDirty = true;
    mutable int m_hfwWidth = -1;
    mutable int m_hfwHeight = 0;
    int m_width = -1;
    int m_exactCount = 0;
    int m_nextToLayOut = 0;
    QTimer m_layoutTimer;
    mutable QCache<int, QTextLayout> m_layouts;
    QPointer<QAbstractScrollArea> m_scrollArea;
    bool m_adjusting = false;

    QFont m_textFont, m_nameFont, m_timeFont;
    int m_lineHeight = 0;
    int m_cjkAdvance = 0;
    int m_latinAdvance = 0;
    int m_headerHeight = 0;
    int m_timeHeight = 0;

    Position m_anchor, m_cursor;
    bool m_selecting = false;
    int m_pressedTime = -1;
    int m_focusTime = -1;
};

} // namespace vintrel
