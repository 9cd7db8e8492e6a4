#pragma once
// Text helpers shared by many parts: lengths and cuts count user-perceived
// characters (grapheme clusters), and "white space" has two widths.
#include <QString>

namespace vintrel {

// Number of grapheme clusters.
qsizetype graphemeCount(const QString &text);
// The first n grapheme clusters (the whole text when it has fewer).
QString graphemePrefix(const QString &text, qsizetype n);

// Blanks and tabs (Unicode space separators and U+0009); not line breaks.
bool isBlank(QChar c);
// Blanks, tabs and line breaks (U+000A..U+000D, U+0085, U+2028, U+2029).
bool isBlankOrNewline(QChar c);

// Removes blanks and tabs at both ends; line breaks stay.
QString trimBlanks(const QString &text);
// Removes blanks, tabs and line breaks at both ends.
QString trimBlanksAndNewlines(const QString &text);

} // namespace vintrel
