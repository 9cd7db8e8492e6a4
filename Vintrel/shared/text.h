#pragma once
// Text helpers shared by many parts: lengths and cuts count user-perceived
// characters (grapheme clusters), and "white space" has two widths.
#include "filelimits.h"

#include <QString>

namespace vintrel {

// Number of grapheme clusters.
qsizetype graphemeCount(const QString &text);
// The first n grapheme clusters (the whole text when it has fewer).
QString graphemePrefix(const QString &text, qsizetype n);

// Text from info.json (titles, tags, folder and attendee names) as views
// show it: at most this many UTF-16 units, so that laying it out takes a few
// milliseconds whatever the file holds. What is stored stays whole.
inline constexpr qsizetype kShownTextLimit = kFieldTextLimit;
// A name on a chip, in a menu or in a picker: short enough that the control
// (and its remove button) stays within a pane.
inline constexpr qsizetype kShortTextLimit = 40;
// The text, or its first whole characters up to `limit` units followed by
// "…" when it is longer. Costs in proportion to `limit`, not to the text.
QString shownText(const QString &text, qsizetype limit = kShownTextLimit);

// Blanks and tabs (Unicode space separators and U+0009); not line breaks.
bool isBlank(QChar c);
// Blanks, tabs and line breaks (U+000A..U+000D, U+0085, U+2028, U+2029).
bool isBlankOrNewline(QChar c);

// Removes blanks and tabs at both ends; line breaks stay.
QString trimBlanks(const QString &text);
// Removes blanks, tabs and line breaks at both ends.
QString trimBlanksAndNewlines(const QString &text);

} // namespace vintrel
