/*
 * Measures, cuts and trims text for display and input. Counting and cutting walk Qt's grapheme
 * boundaries, so an emoji or accented letter built from several UTF-16 units stays in one piece,
 * while trimming tests single units against a blank predicate. The functions share no state.
 */
#include "text.h"

#include <QTextBoundaryFinder>

namespace vintrel {

qsizetype graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // The finder starts at 0, so each boundary found ends one cluster: three clusters give three
    // steps, then -1.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString graphemePrefix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype pos = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            return text;
        pos = next;
    }
    return text.left(pos);
}

QString shownText(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    // The cut falls on a character boundary: look a little past it, so the
    // cluster around `limit` is seen whole.
    const QString window = text.left(limit + 64);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    finder.setPosition(int(limit));
    qsizetype cut = finder.isAtBoundary() ? limit : finder.toPreviousBoundary();
    if (cut <= 0)
        cut = limit; // one cluster longer than the limit: cut it anyway
    // Only the forced cut can split a surrogate pair: with limit 40 and a high surrogate at index
    // 39, cut becomes 39.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("…");
}

bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool isBlankOrNewline(QChar c)
{
    const char16_t u = c.unicode();
    // Line breaks are not in the space category, so they are listed by code.
    return isBlank(c) || (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

template <class Pred>
static QString trimWith(const QString &text, Pred pred)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    // All-blank text stops here with start == end, giving an empty result.
    while (start < end && pred(text.at(start)))
        ++start;
    while (end > start && pred(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString trimBlanks(const QString &text)
{
    return trimWith(text, isBlank);
}

QString trimBlanksAndNewlines(const QString &text)
{
    return trimWith(text, isBlankOrNewline);
}

} // namespace vintrel
