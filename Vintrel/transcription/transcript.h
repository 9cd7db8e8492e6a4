#pragma once
// The transcript text: timed segments of recognised speech turned into the
// stored "transcript.txt" form, either as speaker turns of a two-track
// recording or as timed paragraphs of a single mixed file.
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QList>
#include <QMetaType>
#include <QString>
#include <functional>

namespace vintrel {

// One timed piece of recognised speech: start in seconds from the beginning of
// the file (finite, not negative), text trimmed by the producer, never empty.
struct TranscriptSegment {
    double start = 0;
    QString text;

    bool operator==(const TranscriptSegment &) const = default;
};

// A status text for the user; always called on the main thread.
using ProgressCallback = std::function<void(const QString &)>;

// "[mm:ss] " stamp of a time: whole seconds truncated, minutes not wrapped.
QString transcriptStamp(double seconds);

// Whether a microphone segment repeats a system segment (an echo of the
// other side picked up by the microphone).
bool isEcho(const TranscriptSegment &mic, const TranscriptSegment &system);

// The two-track text from both tracks' segments: echoes dropped from the
// microphone's, lines merged by time ("自分" first on equal times), turns of
// one speaker joined.
QString assembleTracks(const QList<TranscriptSegment> &system, const QList<TranscriptSegment> &mic,
                       const QString &partnerName);

// Whether the recording's track list names a track the two-track form reads
// ("system.caf", "mic.caf"). The list is only a hint from info.json: other
// names are ignored, and a recording without such a track is transcribed from
// its one audio file (the mix).
bool hasTranscribableTracks(const Recording &recording);

// Transcribes the recording's listed tracks (both at the same time where the
// method can, else system first, then mic) and assembles them. Fails with the
// first track's failure; no partial text.
// Both tracks go by one method: `method`, or when empty the one
// effectiveTranscriptionMethod() gives at the start.
QFuture<Result<QString>> transcribeTracks(const Recording &recording, ProgressCallback progress,
                                          const QString &method = QString());

// The single-file form: timed paragraphs without speaker names.
QString formatParagraphs(const QList<TranscriptSegment> &segments);

} // namespace vintrel

Q_DECLARE_METATYPE(vintrel::TranscriptSegment)
