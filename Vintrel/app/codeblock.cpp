/*
 * Sets up a read-only text box without scroll bars and keeps its height equal to that of its
 * wrapped text. The height is fitted at construction, when the document's size changes and after
 * each resize, since a new width wraps the lines differently.
 */
#include "codeblock.h"

#include "Vintrel/detail/Components/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>

namespace vintrel {

CodeBlock::CodeBlock(const QString &text, QWidget *parent) : QTextEdit(parent)
{
    setAcceptRichText(false);
    setPlainText(text);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(textStyleFont(TextStyle::Callout).pixelSize());
    document()->setDefaultFont(font);
    document()->setDocumentMargin(8);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("QTextEdit { background: palette(base); border-radius: 6px; }"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setTabChangesFocus(true);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &CodeBlock::fitHeight);
    fitHeight();
}

void CodeBlock::fitHeight()
{
    // Rounded up so the last line is not cut: a document 50.2 high with no frame gives 51.
    setFixedHeight(int(std::ceil(document()->size().height())) + 2 * frameWidth());
}

void CodeBlock::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    // Setting the same height again causes no further resize, so this settles.
    fitHeight();
}

} // namespace vintrel
