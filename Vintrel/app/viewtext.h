#pragma once
// Labels the app's sheets and settings share: plain text (never rich text),
// wrapping, in a text style and, for notes, the secondary colour.
#include "Vintrel/detail/Components/theme.h"

#include <QLabel>

namespace vintrel {

QLabel *plainLabel(const QString &text, TextStyle style = TextStyle::Body, QWidget *parent = nullptr);
QLabel *secondaryLabel(const QString &text, TextStyle style = TextStyle::Body, QWidget *parent = nullptr);
// A title in the application font, at a pixel size, bold.
QLabel *titleLabel(const QString &text, int pixelSize, QWidget *parent = nullptr);
// The size of a sheet's title line, on the scale of the text styles.
inline constexpr int kTitle2PixelSize = 17;
// Colours a label's text.
void setTextColor(QLabel *label, const QColor &color);

// A wrapping plain-text label whose lines come out of even length, so the
// last line is never one lone character. Takes as many lines as QLabel would.
class BalancedLabel : public QLabel {
public:
    explicit BalancedLabel(const QString &text = {}, QWidget *parent = nullptr);
    // The width the lines are wrapped at within `width`.
    int balancedWidth(int width) const;
    // The text as laid out within `width`: two lines break after a
    // punctuation mark ("、", "」", ...) near the middle when both halves fit.
    QString shownText(int width) const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace vintrel
