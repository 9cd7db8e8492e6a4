#pragma once
// A transcript as turns: the speaker in colour with a time button that plays
// from there, a time button beside untimed speakers' text, or short
// paragraphs for text without times. All text is shown as plain text.
#include "Vintrel/detail/core/transcriptturns.h"

#include <QList>
#include <QWidget>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace vintrel {

class TranscriptView : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptView(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    // Rebuilds the turns (nothing happens when the text is the same).
    void setText(const QString &text);
    QList<TranscriptTurn> turns() const { return m_turns; }

    // One per timed turn, in order.
    QList<QToolButton *> timeButtons() const { return m_timeButtons; }
    // One per speaker turn, in order.
    QList<QLabel *> nameLabels() const { return m_names; }
    // The text of every turn, in order.
    QList<QLabel *> textLabels() const { return m_texts; }

signals:
    // A time button was pressed: play from these seconds.
    void seekRequested(double seconds);

private:
    QToolButton *timeButton(double seconds);
    QLabel *textLabel(const QString &text);

    QString m_text;
    bool m_built = false;
    QList<TranscriptTurn> m_turns;
    QVBoxLayout *m_column;
    QList<QToolButton *> m_timeButtons;
    QList<QLabel *> m_names;
    QList<QLabel *> m_texts;
};

} // namespace vintrel
