#pragma once
// Push buttons drawn as capsules: the red record button and the ink button
// (black on white in a dark palette, white on near-black in a light one).
// A StyledButton can switch between these and the platform's own look at run
// time, as the summary buttons of the detail pane do.
#include <QColor>
#include <QMargins>
#include <QPushButton>
#include <QToolButton>

namespace vintrel {

enum class ButtonStyle { Platform, Ink, Record, RecordLarge };

// A tool button that opens a menu, with the menu's arrow right after its label
// (the style would put it in the far corner of the button).
class MenuToolButton : public QToolButton {
    Q_OBJECT
public:
    using QToolButton::QToolButton;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
};

struct CapsuleColors {
    QColor text;
    QColor fill;
};
// Colours of a capsule style in a state; Platform has none (invalid colours).
CapsuleColors capsuleColors(ButtonStyle style, bool dark, bool pressed, bool enabled);
// Space between the label and the capsule's edge.
QMargins capsuleInsets(ButtonStyle style);

class StyledButton : public QPushButton {
    Q_OBJECT
public:
    explicit StyledButton(const QString &text, ButtonStyle style = ButtonStyle::Platform, QWidget *parent = nullptr);

    ButtonStyle buttonStyle() const { return m_style; }
    void setButtonStyle(ButtonStyle style);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Digits of one width in the label: a ticking time keeps its place.
    void setMonospacedDigits(bool on);
    bool monospacedDigits() const { return m_monospacedDigits; }

protected:
    void paintEvent(QPaintEvent *event) override;
    // Only the capsule answers clicks, not the corners around it.
    bool hitButton(const QPoint &pos) const override;

private:
    QFont labelFont() const;
    int labelWidth(const QFontMetrics &metrics) const;
    void drawLabel(QPainter &painter, const QRect &rect) const;
    ButtonStyle m_style;
    bool m_monospacedDigits = false;
};

class RecordButton : public StyledButton {
    Q_OBJECT
public:
    explicit RecordButton(const QString &text, bool large = false, QWidget *parent = nullptr)
        : StyledButton(text, large ? ButtonStyle::RecordLarge : ButtonStyle::Record, parent)
    {
    }
};

class InkButton : public StyledButton {
    Q_OBJECT
public:
    explicit InkButton(const QString &text, QWidget *parent = nullptr) : StyledButton(text, ButtonStyle::Ink, parent) {}
};

} // namespace vintrel
