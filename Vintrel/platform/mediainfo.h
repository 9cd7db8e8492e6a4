#pragma once
// What FFmpeg can tell about a media file without decoding all of it.
#include <QString>
#include <optional>

namespace vintrel {

// The playable length of an audio or video file in seconds: finite and not
// negative, or absent when the file cannot be opened as media or its length is
// unknown. Blocking (opens and probes the file): call it off the main thread.
std::optional<double> mediaDuration(const QString &path);

} // namespace vintrel
