/*
 * Turns Markdown text into styled pieces in stages that each work on the result of the one before.
 * Splitting gives a row per line, whose kind is chosen by its first characters and whose text
 * still holds inline markers. The inline parser walks such text from left to right, collects plain
 * characters in a buffer, and parses the inside of a styled span or link by calling itself with
 * the enclosing style extended. It asks a scanner for the matching end of each marker, and the
 * scanner remembers its answers for the piece of text it was made for. The finished runs can then
 * be escaped and wrapped in tags.
 */
#include "markdownlines.h"

#include "Vintrel/shared/text.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace vintrel {

// ---- Lines ----------------------------------------------------------------

MarkdownLine markdownLine(const QString &line)
{
    qsizetype spaces = 0;
    while (spaces < line.size() && line.at(spaces) == u' ')
        ++spaces;
    // Leading spaces count in pairs and an odd one is dropped: 5 spaces give 5 / 2 = 2 steps, so
    // an inset of 32. A tab ends the count.
    const int indent = int(spaces / 2) * 16;
    const QString t = trimBlanks(line);

    MarkdownLine row;
    // Fills the shared row and returns a copy of it. The inset is left at 0, so a heading written
    // after leading spaces still starts at the edge.
    auto heading = [&](int level, qsizetype cut) {
        row.kind = MarkdownLineKind::Heading;
        row.level = level;
        row.text = t.mid(cut);
        return row;
    };
    // The blank belongs to the marker. "#### x" therefore matches none of the three tests, since
    // its fourth character is "#", and ends up as a paragraph.
    if (t.startsWith(QLatin1String("### ")))
        return heading(3, 4);
    if (t.startsWith(QLatin1String("## ")))
        return heading(2, 3);
    if (t.startsWith(QLatin1String("# ")))
        return heading(1, 2);
    // Must be tested before the bullets, because "- [ ] " also starts with "- " and would
    // otherwise become a bullet with the text "[ ] ...".
    if (t.startsWith(QLatin1String("- [ ] ")) || t.startsWith(QLatin1String("- [x] "))
        || t.startsWith(QLatin1String("- [X] "))) {
        row.kind = MarkdownLineKind::Checkbox;
        row.checked = !t.startsWith(QLatin1String("- [ ] "));
        row.text = t.mid(6);
        row.indent = indent;
        return row;
    }
    if (t.startsWith(QLatin1String("- ")) || t.startsWith(QLatin1String("* ")) || t.startsWith(u'・')) {
        row.kind = MarkdownLineKind::Bullet;
        // "・" needs no blank after it, so one character is cut there, against two for "- " and "*
        // ".
        row.text = t.mid(t.startsWith(u'・') ? 1 : 2);
        row.indent = indent + 2;
        return row;
    }
    // Unicode digits, as the dialect's writers count them ("１. " too).
    static const QRegularExpression numbered(QStringLiteral("^\\d+[.)] "),
                                             QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch m = numbered.match(t);
    if (m.hasMatch()) {
        row.kind = MarkdownLineKind::Numbered;
        // The match ends with the blank, which is taken off the marker: "12. milk" gives the
        // marker "12." and the text "milk".
        row.marker = m.captured(0).chopped(1);
        row.text = t.mid(m.capturedEnd(0));
        row.indent = indent;
        return row;
    }
    // The whole trimmed line has to be the three dashes; "----" or "--- x" goes on to be a
    // paragraph.
    if (t == QLatin1String("---")) {
        row.kind = MarkdownLineKind::Divider;
        return row;
    }
    if (!t.isEmpty()) {
        row.kind = MarkdownLineKind::Paragraph;
        row.text = t;
        return row;
    }
    row.kind = MarkdownLineKind::Spacer;
    return row;
}

QList<MarkdownLine> markdownLines(const QString &text)
{
    QList<MarkdownLine> rows;
    // Empty pieces are kept by the split, so row i belongs to line i: "a\n\nb" gives a paragraph,
    // a spacer and a paragraph.
    for (const QString &line : text.split(u'\n'))
        rows.append(markdownLine(line));
    return rows;
}

// ---- Inline runs ------------------------------------------------------------

namespace {

// The four ranges are the printable ASCII characters around the digits and letters. These are the
// characters that a backslash can escape.
bool isAsciiPunct(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

bool isPunctLike(QChar c)
{
    return c.isPunct() || c.isSymbol() || isAsciiPunct(c);
}

// Length of the run of equal characters that starts at i, counted forwards only. It is at least 1
// inside the text and 0 when i is the end.
qsizetype runLength(QStringView s, qsizetype i)
{
    qsizetype j = i;
    while (j < s.size() && s.at(j) == s.at(i))
        ++j;
    return j - i;
}

// A run that may open: not followed by white space, and not a punctuation
// run glued to the word before it.
bool leftFlanking(QStringView s, qsizetype i, qsizetype k)
{
    if (i + k >= s.size() || s.at(i + k).isSpace())
        return false;
    const QChar after = s.at(i + k);
    // In a*"b"* the first run stands between a letter and a quotation mark, so it can't open; with
    // a blank in place of the "a" it can.
    if (isPunctLike(after) && !(i == 0 || s.at(i - 1).isSpace() || isPunctLike(s.at(i - 1))))
        return false;
    return true;
}

// The mirror image of leftFlanking, for a run of k markers at j that may close: no white space
// before it, and no punctuation before it when a word follows directly.
bool rightFlanking(QStringView s, qsizetype j, qsizetype k)
{
    if (j == 0 || s.at(j - 1).isSpace())
        return false;
    const QChar before = s.at(j - 1);
    if (isPunctLike(before) && !(j + k >= s.size() || s.at(j + k).isSpace() || isPunctLike(s.at(j + k))))
        return false;
    return true;
}

// Whether a run of m markers can end a span that was opened with `need` of them. Longer runs may
// fit, in which case the parser leaves the surplus inside the span.
bool closerFits(QChar c, int need, qsizetype m)
{
    if (c == u'~')
        return m == 2;
    if (need == 1)
        return m == 1 || m >= 3; // a run of two closes strong text, not this
    return m >= need;
}

// The scheme has 2 to 32 characters before the colon, and no blank, control character or angle
// bracket may follow. "a:b" fails because its scheme is a single letter.
bool isAutolink(QStringView inner)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]{1,31}:[^\\x00-\\x20<>]*$"));
    return re.match(inner.toString()).hasMatch();
}

// Drops a backslash that stands before ASCII punctuation. Before a letter or at the end of the
// text it is kept, so "a\_b\c" becomes "a_b\c".
QString unescaped(QStringView s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i) == u'\\' && i + 1 < s.size() && isAsciiPunct(s.at(i + 1)))
            ++i;
        out += s.at(i);
    }
    return out;
}

// Answers of a forward scan by the position it is at. Each scan below moves
// by rules that depend on the position alone, so a scan that reaches a
// position another scan passed ends where that one ended. A line of many
// unmatched markers thus costs one walk, not one walk per marker.
class ScanMemo {
public:
    // Has to differ from -1, which is a real answer meaning that the scan found nothing.
    static constexpr qsizetype kUnknown = -2;

    qsizetype at(qsizetype size, qsizetype p) const
    {
        Q_UNUSED(size);
        return m_answers.empty() ? kUnknown : m_answers[size_t(p)];
    }
    void set(qsizetype size, qsizetype p, qsizetype answer)
    {
        // The table is allocated with the first answer, so texts that never need this scan pay
        // nothing. Later calls must pass the same size, as the table isn't resized.
        if (m_answers.empty())
            m_answers.assign(size_t(size) + 1, kUnknown);
        m_answers[size_t(p)] = answer;
    }

private:
    std::vector<qsizetype> m_answers;
};

// The scans of one piece of text (a line, or the inside of a styled span).
class Scanner {
public:
    explicit Scanner(QStringView s) : m_s(s) {}

    QStringView text() const { return m_s; }

    // Start of the next run of exactly k backticks at or after `from`, which
    // follows a run of k backticks; -1 when none.
    qsizetype codeClose(qsizetype from, qsizetype k)
    {
        // All backtick runs are listed once, by length and in ascending order of position, which
        // the binary search below relies on. Backslashes are ignored here, so one inside a code
        // span doesn't hide the closing run.
        if (!m_runsFound) {
            m_runsFound = true;
            for (qsizetype j = 0; j < m_s.size();) {
                if (m_s.at(j) != u'`') {
                    ++j;
                    continue;
                }
                const qsizetype m = runLength(m_s, j);
                m_runs[m].push_back(j);
                j += m;
            }
        }
        const auto it = m_runs.constFind(k);
        if (it == m_runs.cend())
            return -1;
        const auto next = std::lower_bound(it->cbegin(), it->cend(), from);
        return next == it->cend() ? -1 : *next;
    }

    // The closing run for an opening run of `c` that needs `need` markers,
    // looked for from `from`: its start, and its length in *closerLength.
    qsizetype closer(qsizetype from, QChar c, int need, qsizetype *closerLength)
    {
        // One memo for each pair of marker and need, because the rule for stopping depends on
        // both. "~" with need 2 gives 2 * 3 + 1 = 7, within the nine memos.
        const int kind = (c == u'*' ? 0 : c == u'_' ? 1 : 2) * 3 + (need - 1);
        ScanMemo &memo = m_closers[kind];
        const qsizetype n = m_s.size();
        std::vector<qsizetype> passed;
        qsizetype found = -1;
        qsizetype j = from;
        while (j < n) {
            if (const qsizetype known = memo.at(n, j); known != ScanMemo::kUnknown) {
                found = known;
                break;
            }
            passed.push_back(j);
            const QChar ch = m_s.at(j);
            // The escaped character is stepped over and can't close anything. This may move j one
            // past the end, which the loop condition catches.
            if (ch == u'\\') {
                j += 2;
                continue;
            }
            if (ch == u'`') {
                // Code binds tighter than emphasis: a marker inside a closed code span is jumped
                // over. An unclosed backtick run is passed as plain text.
                const qsizetype m = runLength(m_s, j);
                const qsizetype close = codeClose(j + m, m);
                j = close < 0 ? j + m : close + m;
                continue;
            }
            if (ch == c) {
                const qsizetype m = runLength(m_s, j);
                // An underscore run with a letter or digit after it doesn't close, so names such
                // as snake_case stay whole.
                const bool wordAfter = j + m < n && m_s.at(j + m).isLetterOrNumber();
                // With need 1, "*a** b*" passes the run of two at index 2 and closes at index 6.
                if (rightFlanking(m_s, j, m) && !(c == u'_' && wordAfter) && closerFits(c, need, m)) {
                    found = j;
                    break;
                }
                j += m;
                continue;
            }
            ++j;
        }
        // Each position visited leads to the same result, including "none", so all of them get it.
        // Without the negative answers, unmatched markers would walk the rest of the text again.
        for (const qsizetype p : passed)
            memo.set(n, p, found);
        if (found >= 0)
            *closerLength = runLength(m_s, found);
        return found;
    }

    // The "]" that closes the "[" at `i`, brackets nesting; -1 when none.
    qsizetype closingBracket(qsizetype i)
    {
        const qsizetype n = m_s.size();
        if (const qsizetype known = m_brackets.at(n, i); known != ScanMemo::kUnknown)
            return known;
        // A stack of brackets still open, innermost last. In "[a[b]c]" the "]" at 4 answers for
        // the bracket at 2, and the one at 6 for the bracket at 0, so one walk also settles the
        // nested brackets.
        std::vector<qsizetype> open{i};
        for (qsizetype k = i + 1; k < n; ++k) {
            const QChar ch = m_s.at(k);
            if (ch == u'\\') {
                ++k;
            } else if (ch == u'`') {
                const qsizetype m = runLength(m_s, k);
                const qsizetype close = codeClose(k + m, m);
                // One less than the index to go on from, since the loop adds 1.
                k = (close < 0 ? k + m : close + m) - 1;
            } else if (ch == u'[') {
                const qsizetype known = m_brackets.at(n, k);
                if (known == ScanMemo::kUnknown)
                    open.push_back(k);
                else if (known < 0)
                    break; // never closed, so neither is any bracket around it
                else
                    k = known;
            } else if (ch == u']') {
                m_brackets.set(n, open.back(), k);
                open.pop_back();
                if (open.empty())
                    return k;
            }
        }
        // Whatever is still open when the walk ends has no partner, which is remembered too.
        for (const qsizetype p : open)
            m_brackets.set(n, p, -1);
        return -1;
    }

    // The first `close` at or after `from`, stepping over backslash escapes; -1 when none.
    qsizetype unescaped(qsizetype from, QChar close)
    {
        // One memo for each closing character; the third serves ")", the end of a title in
        // parentheses.
        ScanMemo &memo = close == u'"' ? m_quotes[0] : close == u'\'' ? m_quotes[1] : m_quotes[2];
        const qsizetype n = m_s.size();
        std::vector<qsizetype> passed;
        qsizetype found = -1;
        qsizetype p = from;
        while (p < n) {
            if (const qsizetype known = memo.at(n, p); known != ScanMemo::kUnknown) {
                found = known;
                break;
            }
            passed.push_back(p);
            if (m_s.at(p) == close) {
                found = p;
                break;
            }
            p += m_s.at(p) == u'\\' ? 2 : 1;
        }
        for (const qsizetype q : passed)
            memo.set(n, q, found);
        return found;
    }

    // The first "<" or ">" at or after `from`; -1 when none.
    qsizetype angle(qsizetype from)
    {
        // Filled from the right, each entry taking over its neighbour's answer when it isn't a
        // bracket itself. The extra last entry holds -1, so the end of the text is a valid `from`.
        if (m_angles.empty()) {
            m_angles.assign(size_t(m_s.size()) + 1, -1);
            for (qsizetype j = m_s.size() - 1; j >= 0; --j)
                m_angles[size_t(j)] = (m_s.at(j) == u'<' || m_s.at(j) == u'>') ? j : m_angles[size_t(j) + 1];
        }
        return m_angles[size_t(from)];
    }

private:
    // A view, not a copy: the text must outlive the scanner, and all positions count from the
    // start of this view.
    QStringView m_s;
    bool m_runsFound = false;
    QHash<qsizetype, std::vector<qsizetype>> m_runs;
    ScanMemo m_closers[9];
    ScanMemo m_brackets;
    ScanMemo m_quotes[3];
    std::vector<qsizetype> m_angles;
};

// "[text](destination "title")" starting at `i`: the end of the text, the
// destination and the index after the closing parenthesis.
bool parseLink(Scanner &scan, qsizetype i, qsizetype *textEnd, QString *destination, qsizetype *after)
{
    const QStringView s = scan.text();
    const qsizetype k = scan.closingBracket(i);
    // The "(" must follow the "]" directly; "[a] (b)" is not a link.
    if (k < 0 || k + 1 >= s.size() || s.at(k + 1) != u'(')
        return false;
    qsizetype p = k + 2;
    auto skipBlanks = [&] {
        while (p < s.size() && (s.at(p) == u' ' || s.at(p) == u'\t'))
            ++p;
    };
    skipBlanks();
    qsizetype destStart = p;
    qsizetype destEnd = p;
    if (p < s.size() && s.at(p) == u'<') {
        destStart = ++p;
        // An escape can carry p one past the end, so the test after the loop checks the bounds
        // before it reads a character.
        while (p < s.size() && s.at(p) != u'>' && s.at(p) != u'<')
            p += s.at(p) == u'\\' ? 2 : 1;
        if (p >= s.size() || s.at(p) != u'>')
            return false;
        destEnd = p++;
    } else {
        // Balanced parentheses belong to the destination: in "[a](b(c))" the first ")" brings the
        // count back to 0 and the second ends the destination, giving "b(c)".
        int parens = 0;
        while (p < s.size()) {
            const QChar ch = s.at(p);
            if (ch.unicode() <= 0x20)
                break;
            if (ch == u'\\') {
                p += 2;
                continue;
            }
            if (ch == u'(') {
                ++parens;
            } else if (ch == u')') {
                if (parens == 0)
                    break;
                --parens;
            }
            ++p;
        }
        // An escape at the very end can leave p at size + 1; the clamp keeps the destination
        // within the text.
        p = qMin(p, s.size());
        destEnd = p;
    }
    skipBlanks();
    if (p < s.size() && (s.at(p) == u'"' || s.at(p) == u'\'' || s.at(p) == u'(')) {
        const QChar close = s.at(p) == u'(' ? u')' : s.at(p);
        // The title is checked for its end and then dropped. For [a](b "t") the quotes are at 6
        // and 8, the ")" at 9, and the index after the link is 10.
        p = scan.unescaped(p + 1, close);
        if (p < 0)
            return false;
        ++p;
        skipBlanks();
    }
    if (p >= s.size() || s.at(p) != u')')
        return false;
    *textEnd = k;
    *destination = unescaped(s.mid(destStart, destEnd - destStart));
    *after = p + 1;
    return true;
}

// The styles in force at one point of the text. Nested parsing gets a changed copy, so the
// enclosing style is unchanged once the span ends.
struct Style {
    bool strong = false;
    bool emphasis = false;
    bool code = false;
    bool strike = false;
    QString link;
};

class InlineParser {
public:
    QList<InlineRun> runs;

    // Appends to the result shared by all nested parse calls. Empty text is ignored, so a flush
    // with nothing buffered does no harm, and text in the same style as the last run is joined to
    // it.
    void push(const QString &text, const Style &st)
    {
        if (text.isEmpty())
            return;
        const InlineRun run{text, st.strong, st.emphasis, st.code, st.strike, st.link};
        if (!runs.isEmpty()) {
            InlineRun &last = runs.last();
            if (last.strong == run.strong && last.emphasis == run.emphasis && last.code == run.code
                && last.strike == run.strike && last.link == run.link) {
                last.text += text;
                return;
            }
        }
        runs.append(run);
    }

    void parse(QStringView s, const Style &st)
    {
        // A scanner for each nested piece, because remembered positions are only valid in the view
        // they were found in.
        Scanner scan(s);
        QString buf;
        // Must run before anything in another style is pushed or parsed, or the buffered text
        // would land after it.
        auto flush = [&] {
            push(buf, st);
            buf.clear();
        };
        qsizetype i = 0;
        const qsizetype n = s.size();
        while (i < n) {
            const QChar c = s.at(i);
            if (c == u'\\' && i + 1 < n && isAsciiPunct(s.at(i + 1))) {
                buf += s.at(i + 1);
                i += 2;
                continue;
            }
            if (c == u'`') {
                const qsizetype m = runLength(s, i);
                const qsizetype close = scan.codeClose(i + m, m);
                if (close < 0) {
                    // The whole run becomes literal at once, so a shorter part of it isn't tried
                    // as an opener.
                    buf += s.mid(i, m);
                    i += m;
                    continue;
                }
                flush();
                QString code = s.mid(i + m, close - i - m).toString();
                // One blank is removed from each end, so that code can begin or end with a
                // backtick, as in "`` `a` ``". Code made of blanks alone is kept as it is.
                if (code.size() >= 2 && code.startsWith(u' ') && code.endsWith(u' ') && !code.trimmed().isEmpty())
                    code = code.mid(1, code.size() - 2);
                Style cs = st;
                cs.code = true;
                push(code, cs);
                i = close + m;
                continue;
            }
            if (c == u'<') {
                // An autolink holds no "<" or ">" before its closing ">".
                const qsizetype end = scan.angle(i + 1);
                // Also rules out -1. If the nearest bracket is another "<", this one is plain text
                // and the next gets its own turn.
                if (end > i && s.at(end) == u'>') {
                    const QStringView inner = s.mid(i + 1, end - i - 1);
                    if (isAutolink(inner)) {
                        flush();
                        Style ls = st;
                        ls.link = inner.toString();
                        push(inner.toString(), ls);
                        i = end + 1;
                        continue;
                    }
                }
                buf += c; // raw HTML stays text
                ++i;
                continue;
            }
            // Links don't nest: inside link text a "[" falls through to the plain characters at
            // the end of the loop.
            if (c == u'[' && st.link.isEmpty()) {
                qsizetype textEnd = 0;
                qsizetype after = 0;
                QString destination;
                if (parseLink(scan, i, &textEnd, &destination, &after)) {
                    flush();
                    Style ls = st;
                    ls.link = destination;
                    parse(s.mid(i + 1, textEnd - i - 1), ls);
                    i = after;
                    continue;
                }
                // Only the bracket itself is given up; the text after it is still searched for
                // emphasis, code and autolinks.
                buf += c;
                ++i;
                continue;
            }
            if (c == u'*' || c == u'_' || c == u'~') {
                const qsizetype m = runLength(s, i);
                // At most three markers count: one for emphasis, two for strong, three for both.
                // Strikethrough takes exactly two.
                const int need = c == u'~' ? 2 : int(qMin<qsizetype>(m, 3));
                const bool wordBefore = i > 0 && s.at(i - 1).isLetterOrNumber();
                const bool opener = (c != u'~' || m == 2) && leftFlanking(s, i, m) && !(c == u'_' && wordBefore);
                qsizetype closerLength = 0;
                const qsizetype j = opener ? scan.closer(i + m, c, need, &closerLength) : -1;
                if (j < 0) {
                    buf += s.mid(i, m);
                    i += m;
                    continue;
                }
                // Surplus opening markers are literal and stay outside the span: "****a***" gives
                // a plain "*" and then "a" in strong emphasis.
                buf += s.mid(i, m - need);
                flush();
                Style inner = st;
                if (c == u'~') {
                    inner.strike = true;
                } else {
                    inner.emphasis = inner.emphasis || need != 2;
                    inner.strong = inner.strong || need >= 2;
                }
                const qsizetype innerStart = i + m;
                // Surplus closing markers stay inside, where they can close a nested span. In "*a
                // **b***" the closer starts at 6 with length 3, so the inside ends at 6 + 3 - 1 =
                // 8 and is "a **b**".
                const qsizetype innerEnd = j + closerLength - need;
                parse(s.mid(innerStart, innerEnd - innerStart), inner);
                i = j + closerLength;
                continue;
            }
            buf += c;
            ++i;
        }
        flush();
    }
};

} // namespace

QList<InlineRun> inlineRuns(const QString &text)
{
    InlineParser parser;
    parser.parse(text, Style{});
    return parser.runs;
}

// Requiring a host turns down relative destinations and forms such as "mailto:", which have none,
// before the scheme is compared.
bool isOpenableLink(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString inlineRunsHtml(const QList<InlineRun> &runs)
{
    // Rich text would otherwise collapse repeated blanks.
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    for (const InlineRun &run : runs) {
        // Escaping comes first, because the tags added below must not be escaped themselves. They
        // are nested from code inside to the anchor outside.
        QString piece = run.text.toHtmlEscaped();
        if (run.code)
            piece = QStringLiteral("<code>") + piece + QStringLiteral("</code>");
        if (run.strike)
            piece = QStringLiteral("<s>") + piece + QStringLiteral("</s>");
        if (run.emphasis)
            piece = QStringLiteral("<i>") + piece + QStringLiteral("</i>");
        if (run.strong)
            piece = QStringLiteral("<b>") + piece + QStringLiteral("</b>");
        if (!run.link.isEmpty()) {
            // Strict mode makes a malformed destination invalid instead of repairing it, so such a
            // run keeps its text and styles but gets no anchor.
            const QUrl url(run.link, QUrl::StrictMode);
            if (isOpenableLink(url))
                piece = QStringLiteral("<a href=\"") + QString::fromLatin1(url.toEncoded()).toHtmlEscaped()
                        + QStringLiteral("\">") + piece + QStringLiteral("</a>");
        }
        html += piece;
    }
    html += QStringLiteral("</span>");
    return html;
}

} // namespace vintrel
