#include "viewtext.h"

namespace vintrel {

QLabel *plainLabel(const QString &text, TextStyle style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(textStyleFont(style));
    return label;
}

QLabel *secondaryLabel(const QString &text, TextStyle style, QWidget *parent)
{
    QLabel *label = plainLabel(text, style, parent);
    setTextColor(label, secondaryText(label->palette()));
    return label;
}

QLabel *titleLabel(const QString &text, int pixelSize, QWidget *parent)
{
    QLabel *label = plainLabel(text, TextStyle::Body, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(true);
    label->setFont(font);
    return label;
}

void setTextColor(QLabel *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace vintrel
