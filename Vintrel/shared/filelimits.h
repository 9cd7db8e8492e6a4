#pragma once
// Size caps shared by the app and tamsel-mcp, so both list the same recordings
// and neither reads more than this from a file someone else may have put there.
#include <QtGlobal>

namespace vintrel {

// info.json: a larger one is no recording.
inline constexpr qint64 kInfoFileLimit = qint64(1) << 20;
// transcript.txt, summaries and memo.txt as shown, searched or sent: read up
// to this much, the rest is cut.
inline constexpr qint64 kTextFileLimit = qint64(4) << 20;
// One text field of info.json (a title, a tag, a folder or attendee name) as
// shown or handed on: at most this many UTF-16 units, the rest cut with "…".
// The stored value stays whole.
inline constexpr qsizetype kFieldTextLimit = 500;
// One reply line of tamsel-mcp: whatever the library holds, an AI tool never
// gets more than this at once.
inline constexpr qint64 kReplyLimit = qint64(16) << 20;
// slides.json.
inline constexpr qint64 kSlidesFileLimit = qint64(8) << 20;

} // namespace vintrel
