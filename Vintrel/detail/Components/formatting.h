#pragma once
#include <QString>

namespace vintrel {

// "m:ss", or "h:mm:ss" from one hour on; negative and NaN count as 0.
QString timecode(double seconds);
// A length in Japanese words: "45秒", "12分", "1時間5分".
QString durationText(double seconds);

} // namespace vintrel
