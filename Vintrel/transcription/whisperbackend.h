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
// What a build without it says where a model download would be offered.
inline QString withoutWhisperText()
{
    return QStringLiteral("このビルドには whisper.cpp が入っていないため、文字起こしは使えません");
}

// Runs whisper.cpp over the samples in Japanese with the model file. Blocking
// and long (minutes for an hour). The file is checked first: a damaged or cut
// model never reaches whisper.cpp. `onSegment`, when given, hears each new
// segment in order on the calling thread while the run goes on. The result
// holds the segments with text, trimmed.
Result<QList<TranscriptSegment>> runWhisper(const QString &modelPath, const std::vector<float> &samples,
                                            const std::function<void(const WhisperSegment &)> &onSegment = {});

// Runs whisper.cpp over the tracks of one meeting at the same time, with the
// model loaded once: each track gets its own decoding state and an equal share
// of the threads. Same settings and results per track as runWhisper. The
// segments come in the order of the tracks. A failing track stops the others;
// the failure reported is that of the first track (in the given order) that
// failed by itself. `onTrackDone`, when given, hears each track's index as it
// ends well, and `onSegment` each new segment with its track's index, both on
// the thread that runs that track.
Result<QList<QList<TranscriptSegment>>> runWhisperTracks(
    const QString &modelPath, const QList<const std::vector<float> *> &tracks,
    const std::function<void(int)> &onTrackDone = {},
    const std::function<void(int, const WhisperSegment &)> &onSegment = {});

// Threads whisper.cpp may use in all for one transcription: whisperThreadCount
// of the machine unless set here (0 restores that). For measurements.
void setWhisperThreadsForTesting(int threads);
int whisperThreadBudget();

// Stops every run in progress (each ends with an error and no segments) and
// waits a little for them to end. Called when the program quits (hooked to
// QCoreApplication::aboutToQuit); later runs start as usual.
void stopWhisperRuns();

} // namespace vintrel
