#pragma once
// The one place that talks to whisper.cpp. Builds without whisper.cpp get a
// stand-in whose runs fail with a clear message.
#include "transcript.h"

#include "Vintrel/shared/error.h"

#include <QString>
#include <functional>
#include <vector>

namespace vintrel {

// A segment as whisper.cpp finalised it: times in seconds, text untrimmed.
struct WhisperSegment {
    double start = 0;
    double end = 0;
    QString text;
};

// Whether this build carries whisper.cpp.
bool whisperBuiltIn();

// Runs whisper.cpp over the samples in Japanese with the model file. Blocking
// and long (minutes for an hour). `onSegment`, when given, hears each new
// segment in order on the calling thread while the run goes on. The result
// holds the segments with text, trimmed.
Result<QList<TranscriptSegment>> runWhisper(const QString &modelPath, const std::vector<float> &samples,
                                            const std::function<void(const WhisperSegment &)> &onSegment = {});

} // namespace vintrel
