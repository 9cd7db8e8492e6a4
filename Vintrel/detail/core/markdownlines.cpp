#include "markdownlines.h"

#include "Vintrel/shared/text.h"

#include <QRegularExpression>

namespace vintrel {

// ---- Lines ----------------------------------------------------------------

MarkdownLine markdownLine(const QString &line)
{
    qsizetype spaces = 0;
    while (spaces < line.size() && line.at(spaces) == u' ')
        ++spaces;
    const int indent = int(spaces / 2) * 16;
    const QString t = trimBlanks(line);

    MarkdownLine row;
    auto heading = [&](int level, qsizetype cut) {
        row.kind = MarkdownLineKind::Heading;
        row.level = level;
        row.text = t.mid(cut);
        return row;
    };
    if (t.startsWith(QLatin1String("### ")))
        return heading(3, 4);
    if (t.startsWith(QLatin1String("## ")))
        return heading(2, 3);
    if (t.startsWith(QLatin1String("# ")))
        return heading(1, 2);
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
        row.marker = m.captured(0).chopped(1);
        row.text = t.mid(m.capturedEnd(0));
        row.indent = indent;
        return row;
    }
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
    for (const QString &line : text.split(u'\n'))
        rows.append(markdownLine(line));
    return rows;
}

// ---- Inline runs ------------------------------------------------------------

namespace {

bool isAsciiPunct(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

bool isPunctLike(QChar c)
{
    return c.isPunct() || c.isSymbol() || isAsciiPunct(c);
}

qsizetype runLength(QStringView s, qsizetype i)
{
    qsizetype j = i;
    while (j < s.size() && s.at(j) == s.at(i))
        ++j;
    return j - i;
}

// Start of a run of exactly k backticks at or after `from`; -1 when none.
qsizetype findCodeClose(QStringView s, qsizetype from, qsizetype k)
{
    qsizetype j = from;
    while (j < s.size()) {
        if (s.at(j) == u'`') {
            const qsizetype m = runLength(s, j);
            if (m == k)
                return j;
            j += m;
        } else {
            ++j;
        }
    }
    return -1;
}

// A run that may open: not followed by white space, and not a punctuation
// run glued to the word before it.
bool leftFlanking(QStringView s, qsizetype i, qsizetype k)
{
    if (i + k >= s.size() || s.at(i + k).isSpace())
        return false;
    const QChar after = s.at(i + k);
    if (isPunctLike(after) && !(i == 0 || s.at(i - 1).isSpace() || isPunctLike(s.at(i - 1))))
        return false;
    return true;
}

bool rightFlanking(QStringView s, qsizetype j, qsizetype k)
{
    if (j == 0 || s.at(j - 1).isSpace())
        return false;
    const QChar before = s.at(j - 1);
    if (isPunctLike(before) && !(j + k >= s.size() || s.at(j + k).isSpace() || isPunctLike(s.at(j + k))))
        return false;
    return true;
}

bool closerFits(QChar c, int need, qsizetype m)
{
    if (c == u'~')
        return m == 2;
    if (need == 1)
        return m == 1 || m >= 3; // a run of two closes strong text, not this
    return m >= need;
}

qsizetype findCloser(QStringView s, qsizetype from, QChar c, int need, qsizetype *closerLength)
{
    qsizetype j = from;
    while (j < s.size()) {
        const QChar ch = s.at(j);
        if (ch == u'\\') {
            j += 2;
            continue;
        }
        if (ch == u'`') {
            const qsizetype m = runLength(s, j);
            const qsizetype close = findCodeClose(s, j + m, m);
            j = close < 0 ? j + m : close + m;
            continue;
        }
        if (ch == c) {
            const qsizetype m = runLength(s, j);
            const bool wordAfter = j + m < s.size() && s.at(j + m).isLetterOrNumber();
            if (rightFlanking(s, j, m) && !(c == u'_' && wordAfter) && closerFits(c, need, m)) {
                *closerLength = m;
                return j;
            }
            j += m;
            continue;
        }
        ++j;
    }
    return -1;
}

bool isAutolink(QStringView inner)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]{1,31}:[^\\x00-\\x20<>]*$"));
    return re.match(inner.toString()).hasMatch();
}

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

// "[text](destination "title")" starting at `i`: the end of the text, the
// destination and the index after the closing parenthesis.
bool parseLink(QStringView s, qsizetype i, qsizetype *textEnd, QString *destination, qsizetype *after)
{
    qsizetype depth = 1;
    qsizetype k = i + 1;
    for (; k < s.size(); ++k) {
        const QChar ch = s.at(k);
        if (ch == u'\\') {
            ++k;
        } else if (ch == u'`') {
            const qsizetype m = runLength(s, k);
            const qsizetype close = findCodeClose(s, k + m, m);
            k = (close < 0 ? k + m : close + m) - 1;
        } else if (ch == u'[') {
            ++depth;
        } else if (ch == u']' && --depth == 0) {
            break;
        }
    }
    if (k >= s.size() || k + 1 >= s.size() || s.at(k + 1) != u'(')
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
        while (p < s.size() && s.at(p) != u'>' && s.at(p) != u'<')
            p += s.at(p) == u'\\' ? 2 : 1;
        if (p >= s.size() || s.at(p) != u'>')
            return false;
        destEnd = p++;
    } else {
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
        p = qMin(p, s.size());
        destEnd = p;
    }
    skipBlanks();
    if (p < s.size() && (s.at(p) == u'"' || s.at(p) == u'\'' || s.at(p) == u'(')) {
        const QChar close = s.at(p) == u'(' ? u')' : s.at(p);
        ++p;
        while (p < s.size() && s.at(p) != close)
            p += s.at(p) == u'\\' ? 2 : 1;
        if (p >= s.size())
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
        QString buf;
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
                const qsizetype close = findCodeClose(s, i + m, m);
                if (close < 0) {
                    buf += s.mid(i, m);
                    i += m;
                    continue;
                }
                flush();
                QString code = s.mid(i + m, close - i - m).toString();
                if (code.size() >= 2 && code.startsWith(u' ') && code.endsWith(u' ') && !code.trimmed().isEmpty())
                    code = code.mid(1, code.size() - 2);
                Style cs = st;
                cs.code = true;
                push(code, cs);
                i = close + m;
                continue;
            }
            if (c == u'<') {
                const qsizetype end = s.indexOf(u'>', i + 1);
                if (end > i) {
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
            if (c == u'[' && st.link.isEmpty()) {
                qsizetype textEnd = 0;
                qsizetype after = 0;
                QString destination;
                if (parseLink(s, i, &textEnd, &destination, &after)) {
                    flush();
                    Style ls = st;
                    ls.link = destination;
                    parse(s.mid(i + 1, textEnd - i - 1), ls);
                    i = after;
                    continue;
                }
                buf += c;
                ++i;
                continue;
            }
            if (c == u'*' || c == u'_' || c == u'~') {
                const qsizetype m = runLength(s, i);
                const int need = c == u'~' ? 2 : int(qMin<qsizetype>(m, 3));
                const bool wordBefore = i > 0 && s.at(i - 1).isLetterOrNumber();
                const bool opener = (c != u'~' || m == 2) && leftFlanking(s, i, m) && !(c == u'_' && wordBefore);
                qsizetype closerLength = 0;
                const qsizetype j = opener ? findCloser(s, i + m, c, need, &closerLength) : -1;
                if (j < 0) {
                    buf += s.mid(i, m);
                    i += m;
                    continue;
                }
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

bool isOpenableLink(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString inlineRunsHtml(const QList<InlineRun> &runs)
{
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    for (const InlineRun &run : runs) {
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
