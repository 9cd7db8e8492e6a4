#pragma once
// Transcription with whisper.cpp and a ggml model file on the machine: the
// model locator, the conversion of a file to 16 kHz mono floats and the
// Japanese run over them.
#include "transcript.h"

#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace vintrel {

// Domain "Whisper", code 1.
Error whisperError(const QString &message);

// The model to use: the downloaded large model in the models folder, else
// ~/whisper-models/ with ggml-large-v3-turbo, ggml-large-v3, ggml-medium,
// ggml-small in that order; absent when none exists.
std::optional<QString> whisperModelPath();
// Where the downloaded model lives (whether it exists or not).
QString downloadedWhisperModelPath();
// The user's own model folder, ~/whisper-models, with a trailing slash.
QString homeWhisperModelsFolder();

// Threads for whisper.cpp: two cores left to the system, at least 1, at most 8.
int whisperThreadCount(int processors);

// The first audio stream of any audio or video file as 16 kHz mono floats.
// Blocking; fails rather than returning part of a damaged file.
Result<std::vector<float>> loadSamples16k(const QString &path);

// Converts and transcribes the file off the main thread with the located model.
QFuture<Result<QList<TranscriptSegment>>> transcribeWithWhisper(const QString &path);

// Converts the files and transcribes them at the same time with the located
// model loaded once (the tracks of one meeting). Segments per file, in the
// order given; fails with the first file's failure. `onFileDone` hears each
// file's index on the main thread as its transcription ends well.
QFuture<Result<QList<QList<TranscriptSegment>>>> transcribeFilesWithWhisper(const QStringList &paths,
                                                                           std::function<void(int)> onFileDone = {});

} // namespace vintrel
