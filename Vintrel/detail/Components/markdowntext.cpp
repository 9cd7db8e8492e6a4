#include "markdowntext.h"

#include "theme.h"

#include "Vintrel/platform/urlopener.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>
#include <QVBoxLayout>

namespace vintrel {

namespace {

constexpr int kBaseSize = 14;

QFont sized(QFont font, int pixels, QFont::Weight weight = QFont::Normal)
{
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

void setSecondary(QWidget *widget)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, secondaryText(p));
    widget->setPalette(p);
}

// The bullet's dot, centred on the first line of text beside it.
class BulletDot : public QWidget {
public:
    BulletDot(int lineHeight, QWidget *parent) : QWidget(parent), m_lineHeight(lineHeight)
    {
        setFixedSize(5, lineHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor c = palette().color(QPalette::WindowText);
        c.setAlphaF(0.55f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(c);
        painter.drawEllipse(QRectF(0.25, m_lineHeight / 2.0 - 2.25, 4.5, 4.5));
    }

private:
    int m_lineHeight;
};

} // namespace

MarkdownText::MarkdownText(QWidget *parent) : QWidget(parent)
{
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(7);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

bool MarkdownText::activateLink(const QString &link)
{
    const QUrl url(link, QUrl::StrictMode);
    if (!isOpenableLink(url))
        return false;
    return openUrl(url);
}

QLabel *MarkdownText::inlineLabel(const QString &source, const QFont &font, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    // A "\r" left by "\r\n" line ends belongs to the line ending: shown, it
    // would add an empty line under the text.
    QString shown = source;
    while (shown.endsWith(u'\r'))
        shown.chop(1);
    // Every character of the source is escaped; only our own tags remain.
    label->setText(inlineRunsHtml(inlineRuns(shown)));
    label->setFont(font);
    label->setWordWrap(true);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // Keeps the height-for-width of a wrapping label, so long lines get their rows.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    connect(label, &QLabel::linkActivated, label, [](const QString &link) { activateLink(link); });
    m_labels.append(label);
    return label;
}

void MarkdownText::setText(const QString &text)
{
    if (m_built && text == m_text)
        return;
    m_built = true;
    m_text = text;
    m_lines = markdownLines(text);
    while (QLayoutItem *item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_rows.clear();
    m_labels.clear();

    const QFont base = sized(font(), kBaseSize);
    // The height of a laid-out line of Japanese text (the fallback font's
    // metrics included), so the bullet sits on the middle of the first line.
    int lineHeight = QFontMetrics(base).height();
    {
        QTextLayout probe(QStringLiteral("あA"), base);
        probe.beginLayout();
        const QTextLine line = probe.createLine();
        probe.endLayout();
        if (line.isValid())
            lineHeight = qCeil(line.height());
    }
    for (const MarkdownLine &line : std::as_const(m_lines)) {
        auto *row = new QWidget(this);
        switch (line.kind) {
        case MarkdownLineKind::Heading: {
            auto *box = new QVBoxLayout(row);
            const int above[] = {0, 4, 14, 6};
            box->setContentsMargins(0, above[line.level], 0, 0);
            const QFont font = line.level == 1   ? sized(base, 19, QFont::Bold)
                               : line.level == 2 ? sized(base, 16, QFont::Bold)
                                                 : sized(base, 14, QFont::DemiBold);
            box->addWidget(inlineLabel(line.text, font, row));
            break;
        }
        case MarkdownLineKind::Checkbox: {
            auto *box = new QHBoxLayout(row);
            box->setContentsMargins(line.indent, 0, 0, 0);
            box->setSpacing(7);
            auto *mark = new QLabel(line.checked ? QStringLiteral("☑") : QStringLiteral("☐"), row);
            mark->setFont(base);
            setSecondary(mark);
            box->addWidget(mark, 0, Qt::AlignTop);
            box->addWidget(inlineLabel(line.text, base, row), 1);
            break;
        }
        case MarkdownLineKind::Bullet: {
            auto *box = new QHBoxLayout(row);
            box->setContentsMargins(line.indent, 0, 0, 0);
            box->setSpacing(8);
            box->addWidget(new BulletDot(lineHeight, row), 0, Qt::AlignTop);
            box->addWidget(inlineLabel(line.text, base, row), 1);
            break;
        }
        case MarkdownLineKind::Numbered: {
            auto *box = new QHBoxLayout(row);
            box->setContentsMargins(line.indent, 0, 0, 0);
            box->setSpacing(6);
            auto *marker = new QLabel(row);
            marker->setTextFormat(Qt::PlainText);
            marker->setText(line.marker);
            QFont digits = monospacedDigitsFont(TextStyle::Body);
            digits.setPixelSize(kBaseSize);
            marker->setFont(digits);
            setSecondary(marker);
            box->addWidget(marker, 0, Qt::AlignTop);
            box->addWidget(inlineLabel(line.text, base, row), 1);
            break;
        }
        case MarkdownLineKind::Divider: {
            auto *box = new QVBoxLayout(row);
            box->setContentsMargins(0, 4, 0, 4);
            auto *rule = new QFrame(row);
            rule->setFrameShape(QFrame::HLine);
            rule->setFrameShadow(QFrame::Plain);
            setSecondary(rule);
            box->addWidget(rule);
            m_labels.append(nullptr);
            break;
        }
        case MarkdownLineKind::Paragraph: {
            auto *box = new QVBoxLayout(row);
            box->setContentsMargins(0, 0, 0, 0);
            box->addWidget(inlineLabel(line.text, base, row));
            break;
        }
        case MarkdownLineKind::Spacer:
            row->setFixedHeight(2);
            m_labels.append(nullptr);
            break;
        }
        m_rows.append(row);
        m_column->addWidget(row);
    }
    m_column->addStretch(1);
}

} // namespace vintrel
