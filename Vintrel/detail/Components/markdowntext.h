#pragma once
// A summary or an AI answer in the small Markdown dialect of AI engines:
// headings, checkboxes, bullets, numbered items, dividers and paragraphs,
// with emphasis, code and links inside. AI text is untrusted: its markup is
// never rendered as HTML, and only http(s) links open.
#include "Vintrel/detail/core/markdownlines.h"

#include <QList>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace vintrel {

class MarkdownText : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownText(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);

    QList<MarkdownLine> lines() const { return m_lines; }
    // The row widget of each line, in order.
    QList<QWidget *> rows() const { return m_rows; }
    // The text label of each line that has text (null for dividers and spacers).
    QList<QLabel *> textLabels() const { return m_labels; }

    // What a click on a link does: opens http(s) links in the browser and
    // ignores every other kind. True when the link was handed on.
    static bool activateLink(const QString &link);

private:
    QLabel *inlineLabel(const QString &source, const QFont &font, QWidget *parent);

    QString m_text;
    bool m_built = false;
    QVBoxLayout *m_column;
    QList<MarkdownLine> m_lines;
    QList<QWidget *> m_rows;
    QList<QLabel *> m_labels;
};

} // namespace vintrel
