/*
 * Turns recognised speech segments into transcript text. transcribeTracks fixes the method once,
 * runs the system and microphone tracks together when both are listed or the listed one alone, and
 * passes the segments on through continuations on the application object's thread. assembleTracks
 * then drops microphone segments that isEcho matches to a system segment, sorts the rest by start
 * and joins neighbouring lines of one speaker. formatParagraphs is the separate form for a single
 * file without speakers; both forms stamp their lines through transcriptStamp.
 */
#include "transcript.h"

#include "transcribefile.h"
#include "whispertranscription.h"

#include <QCoreApplication>
#include <QPromise>
#include <QSet>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>
#include <memory>

namespace vintrel {

namespace {

// Splits at grapheme boundaries, so a surrogate pair or a letter with its combining mark counts as
// one character. Order and repeats are lost, and empty text gives an empty set.
QSet<QString> graphemeSet(const QString &text)
{
    QSet<QString> set;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype to = finder.position();
        set.insert(text.mid(from, to - from));
        from = to;
    }
    return set;
}

struct Line {
    double start;
    QString who;
    QString text;
};

} // namespace

QString transcriptStamp(double seconds)
{
    // Producers never give a non-finite or negative start; keep the stamp sane anyway.
    const double clamped = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1.0e12) : 0.0;
    // The upper clamp keeps this conversion within qint64. For example, 75.9 becomes 75 and prints
    // as [01:15], while 3600 prints as [60:00]; the width of 2 is only a minimum.
    const qint64 whole = qint64(clamped);
    return QStringLiteral("[%1:%2] ")
        .arg(whole / 60, 2, 10, QLatin1Char('0'))
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

bool isEcho(const TranscriptSegment &mic, const TranscriptSegment &system)
{
    // Written as a negated "less than" so that a NaN difference is also no echo. A gap of exactly
    // 3.0 seconds is already too far.
    if (!(std::fabs(system.start - mic.start) < 3.0))
        return false;
    const QSet<QString> a = graphemeSet(system.text);
    const QSet<QString> b = graphemeSet(mic.text);
    if (a.isEmpty() || b.isEmpty())
        return false;
    const qsizetype common = QSet<QString>(a).intersect(b).size();
    // The share is taken of the smaller set, so a fragment of the other side's sentence still
    // counts. With 4 and 10 distinct characters and 3 in common it is 0.75, an echo; 7 in common
    // out of 10 and 12 is 0.7, not an echo.
    return double(common) / double(std::min(a.size(), b.size())) > 0.7;
}

QString assembleTracks(const QList<TranscriptSegment> &system, const QList<TranscriptSegment> &mic,
                       const QString &partnerName)
{
    QList<Line> lines;
    for (const TranscriptSegment &m : mic) {
        // One matching system segment is enough to drop the microphone segment; the system side is
        // kept whole.
        const bool echo = std::any_of(system.begin(), system.end(),
                                      [&](const TranscriptSegment &s) { return isEcho(m, s); });
        if (!echo)
            lines.append({m.start, QStringLiteral("自分"), m.text});
    }
    for (const TranscriptSegment &s : system)
        lines.append({s.start, partnerName, s.text});
    // Must stay a stable sort: the microphone lines were appended first, and only stability keeps
    // them ahead of system lines with the same start.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line &x, const Line &y) { return x.start < y.start; });

    QStringList out;
    QString previous;
    for (const Line &line : lines) {
        // A joined turn keeps the stamp of its first line. The emptiness check matters when the
        // partner's name is empty: it equals the initial `previous`, and out.last() needs an
        // element.
        if (line.who == previous && !out.isEmpty())
            out.last() += line.text;
        else
            out.append(transcriptStamp(line.start) + line.who + QStringLiteral("：") + line.text);
        previous = line.who;
    }
    return out.join(u'\n');
}

bool hasTranscribableTracks(const Recording &recording)
{
    const QStringList tracks = recording.tracks.value_or(QStringList());
    return tracks.contains(QStringLiteral("system.caf")) || tracks.contains(QStringLiteral("mic.caf"));
}

QFuture<Result<QString>> transcribeTracks(const Recording &recording, ProgressCallback progress,
                                          const QString &method)
{
    // The setting may change between the tracks (another recording's
    // "文字にし直す"): both are read the way the first one was.
    const QString chosen = method.isEmpty() ? effectiveTranscriptionMethod() : method;
    using Segments = QList<TranscriptSegment>;
    // Shared because the continuations are copyable lambdas that outlive this function, while
    // QPromise can only be moved.
    auto promise = std::make_shared<QPromise<Result<QString>>>();
    promise->start();
    QFuture<Result<QString>> future = promise->future();

    const QStringList tracks = recording.tracks.value_or(QStringList());
    const QString partner = recording.partnerName();
    const QString systemPath = recording.filePath(QStringLiteral("system.caf"));
    const QString micPath = recording.filePath(QStringLiteral("mic.caf"));
    auto finish = [promise](Result<QString> result) {
        promise->addResult(std::move(result));
        promise->finish();
    };

    // The own voice goes second, and only after the other side succeeded.
    auto transcribeMic = [=](Segments system) {
        // Also reached with no system segments, when only the microphone track is listed.
        if (!tracks.contains(QStringLiteral("mic.caf"))) {
            finish(assembleTracks(system, {}, partner));
            return;
        }
        reportProgress(progress, QStringLiteral("自分の声を文字にしています"));
        transcribeFile(micPath, progress, chosen).then(qApp, [=](Result<Segments> mic) {
            if (!mic)
                finish(mic.error());
            else
                finish(assembleTracks(system, mic.value(), partner));
        });
    };

    // Both tracks at once over one loaded model: the meeting takes little
    // more than its longer track, and the model is read once. The assembly is
    // the same as one track after the other.
    if (tracks.contains(QStringLiteral("system.caf")) && tracks.contains(QStringLiteral("mic.caf"))) {
        // Both paths are checked before either track starts, system first, so its refusal is the
        // one told when both are refused.
        for (const QString &path : {systemPath, micPath}) {
            if (const std::optional<Error> refused = refusedAudioFile(path)) {
                finish(*refused);
                return future;
            }
        }
        reportProgress(progress, QStringLiteral("相手の声を文字にしています"));
        auto micDone = std::make_shared<bool>(false);
        // Index 0 is the system track and 1 the microphone. The status moves on to the own voice
        // only if the system track ends while the microphone is still running.
        auto onFileDone = [progress, micDone](int file) {
            if (file == 1)
                *micDone = true;
            else if (!*micDone)
                reportProgress(progress, QStringLiteral("自分の声を文字にしています"));
        };
        const QStringList paths{systemPath, micPath};
        QFuture<Result<QList<Segments>>> both = chosen == QLatin1String("whisper")
                                                    ? transcribeFilesWithWhisper(paths, onFileDone)
                                                    : transcribeFilesWithRecognizer(paths, progress, onFileDone);
        // The results follow the order of `paths`, so at(0) is the system track and at(1) the
        // microphone.
        both.then(qApp, [=](Result<QList<Segments>> tracks) {
            if (!tracks)
                finish(tracks.error());
            else
                finish(assembleTracks(tracks->at(0), tracks->at(1), partner));
        });
        return future;
    }

    if (tracks.contains(QStringLiteral("system.caf"))) {
        reportProgress(progress, QStringLiteral("相手の声を文字にしています"));
        transcribeFile(systemPath, progress, chosen).then(qApp, [=](Result<Segments> system) {
            if (!system)
                finish(system.error());
            else
                transcribeMic(system.value());
        });
    } else {
        // If the microphone is not listed either, this finishes with an empty text, not an error.
        transcribeMic({});
    }
    return future;
}

// Closes a paragraph after the segment that starts at least 30 seconds in and ends a sentence, or
// at 40 seconds regardless. With starts 0, 12, 31 and 42, a sentence ending at 31 closes it there;
// otherwise the segment at 42 is the last one taken in.
QString formatParagraphs(const QList<TranscriptSegment> &segments)
{
    QStringList paragraphs;
    QString buffer;
    double paragraphStart = -1.0;
    for (const TranscriptSegment &segment : segments) {
        // A negative value means no paragraph is open, which works because segment starts are
        // never negative.
        if (paragraphStart < 0)
            paragraphStart = segment.start;
        buffer += segment.text;
        const double elapsed = segment.start - paragraphStart;
        const bool sentenceEnd = buffer.endsWith(QStringLiteral("。")) || buffer.endsWith(QStringLiteral("？"))
                                 || buffer.endsWith(u'?');
        if ((elapsed >= 30 && sentenceEnd) || elapsed >= 40) {
            paragraphs.append(transcriptStamp(paragraphStart) + buffer);
            buffer.clear();
            paragraphStart = -1.0;
        }
    }
    // What is left at the end becomes a paragraph however short it is.
    if (!buffer.isEmpty())
        paragraphs.append(transcriptStamp(std::max(paragraphStart, 0.0)) + buffer);
    return paragraphs.join(u'\n');
}

} // namespace vintrel
