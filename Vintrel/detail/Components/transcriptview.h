#pragma once
// A transcript as turns: the speaker in colour with a time button that plays
// from there, a time button beside untimed speakers' text, or short
// paragraphs for text without times. All text is shown as plain text.
//
// A long meeting has thousands of turns, so rows are made in small batches as
// the enclosing scroll area comes near them; outside a scroll area every row
// is made once the view is shown.
#include "Vintrel/detail/core/transcriptturns.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class QAbstractScrollArea;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace vintrel {

class TranscriptView : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptView(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    // Reads the turns anew and makes the first rows (nothing happens when the
    // text is the same).
    void setText(const QString &text);
    QList<TranscriptTurn> turns() const { return m_turns; }
    // How many turns have their rows made so far, from the first on.
    int builtTurns() const { return m_builtTurns; }

    // The rows made so far: one per timed turn, in order.
    QList<QToolButton *> timeButtons() const { return m_timeButtons; }
    // One per speaker turn, in order.
    QList<QLabel *> nameLabels() const { return m_names; }
    // The text of every turn, in order.
    QList<QLabel *> textLabels() const { return m_texts; }

signals:
    // A time button was pressed: play from these seconds.
    void seekRequested(double seconds);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QToolButton *timeButton(double seconds, QWidget *row);
    QLabel *textLabel(const QString &text, QWidget *row);
    void buildRows(int count);
    void watchScrollArea();
    void scheduleFill();
    void fill();

    QString m_text;
    bool m_built = false;
    QList<TranscriptTurn> m_turns;
    int m_builtTurns = 0;
    bool m_fillPending = false;
    QPointer<QAbstractScrollArea> m_scrollArea;
    QVBoxLayout *m_column;
    QList<QToolButton *> m_timeButtons;
    QList<QLabel *> m_names;
    QList<QLabel *> m_texts;
};

} // namespace vintrel
