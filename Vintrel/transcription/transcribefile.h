#pragma once
// Transcription of one audio file on the machine, by the platform recognizer
// or, when the user chose it and a model is present, by whisper.cpp.
#include "transcript.h"

#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace vintrel {

class SpeechRecognizer;

// Domain "TamselWard", code 1: the on-device features.
Error appError(const QString &message);

// "whisper" when the setting asks for exactly that and a model is found,
// otherwise "apple".
QString effectiveTranscriptionMethod();

// The file's segments in time order, by `method` ("whisper" or "apple"; by
// effectiveTranscriptionMethod() when empty). Call on the main thread;
// progress texts arrive on the main thread.
QFuture<Result<QList<TranscriptSegment>>> transcribeFile(const QString &path, ProgressCallback progress,
                                                         const QString &method = QString());

// The files of one meeting (its tracks) by the platform recognizer, at the
// same time where it can. Segments per file in the given order; fails with
// the first file's failure. The percentages reported are those of the first
// file not yet done; `onFileDone` hears each file's index on the main thread
// as it ends well, ahead of the percentages of the files after it. Call on
// the main thread.
QFuture<Result<QList<QList<TranscriptSegment>>>> transcribeFilesWithRecognizer(const QStringList &paths,
                                                                              ProgressCallback progress,
                                                                              std::function<void(int)> onFileDone = {});

// The failure of a path that is there but no plain file (a FIFO would hang
// the decoder, a link could reach anything on the machine); none otherwise.
std::optional<Error> refusedAudioFile(const QString &path);

// Calls `progress` with the text on the main thread (at once when already there).
void reportProgress(const ProgressCallback &progress, const QString &text);

// The platform recognizer used by transcribeFile; tests may put in their own.
std::shared_ptr<SpeechRecognizer> speechRecognizer();
void setSpeechRecognizer(std::shared_ptr<SpeechRecognizer> recognizer);

} // namespace vintrel
