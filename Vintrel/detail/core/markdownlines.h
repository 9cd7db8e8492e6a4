#pragma once
// The small Markdown dialect of AI summaries and answers, read one line at a
// time: a few block forms recognised by their first characters, and inline
// runs (emphasis, strong, code, strikethrough, links) inside each line.
// AI text is untrusted: nothing here ever yields markup taken from the text.
#include <QList>
#include <QString>
#include <QUrl>

namespace vintrel {

enum class MarkdownLineKind { Heading, Checkbox, Bullet, Numbered, Divider, Paragraph, Spacer };

struct MarkdownLine {
    MarkdownLineKind kind = MarkdownLineKind::Spacer;
    int level = 0; // Heading: 1 to 3
    bool checked = false; // Checkbox
    QString marker; // Numbered: the digits and "." or ")"
    QString text; // inline Markdown still to be parsed
    int indent = 0; // leading inset in points (checkboxes, bullets, numbered items)

    bool operator==(const MarkdownLine &) const = default;
};

// One row per line of the text ("\n" only separates lines; a "\r" stays
// part of its line). An empty text is one empty line.
QList<MarkdownLine> markdownLines(const QString &text);
MarkdownLine markdownLine(const QString &line);

struct InlineRun {
    QString text;
    bool strong = false;
    bool emphasis = false;
    bool code = false;
    bool strike = false;
    QString link; // the destination as written; empty when not a link

    bool operator==(const InlineRun &) const = default;
};

// Styled pieces of one line; neighbours with the same style are merged.
// Raw HTML is kept as literal text.
QList<InlineRun> inlineRuns(const QString &text);

// Only web links may be opened from AI text.
bool isOpenableLink(const QUrl &url);

// The runs as rich text for a label: every character escaped, white space
// kept, and an anchor only for http(s) links (other links show as text).
QString inlineRunsHtml(const QList<InlineRun> &runs);

} // namespace vintrel
