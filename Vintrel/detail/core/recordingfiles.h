#pragma once
// What the detail pane reads from a recording's folder, and the small rules
// around those files that hold whichever pane or job uses them.
#include "Vintrel/recording/recording.h"
#include "Vintrel/recording/slide.h"
#include "Vintrel/shared/files.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace vintrel {

// memo.txt as the memo editor gets it.
struct MemoState {
    QString text;
    // The file exists but is not UTF-8 (or cannot be read): the editor must
    // not overwrite it, and says why in `message`.
    bool readOnly = false;
    QString message;
};

// A transcript larger than this is first shown from its head, and read up to
// its cap off the UI thread.
inline constexpr qint64 kInlineTranscriptLimit = qint64(256) << 10;
// A summary is drawn whole on the UI thread: far more than any real one.
inline constexpr qint64 kSummaryReadLimit = qint64(64) << 10;

// The files of one recording as a pane shows them when it appears.
struct RecordingFiles {
    MemoState memo;
    QList<Slide> slides;      // empty when slides.json is missing or damaged
    QString transcript;       // "" when missing or unreadable
    bool transcriptCut = false; // transcript.txt holds more than `transcript`
    bool transcriptExists = false; // transcript.txt is there (even empty or unreadable)
    QString summary;          // the summary file of the template asked for; "" when none
    bool summaryCut = false;  // the summary file holds more than `summary`
};

// "summary_" + name + ".md" in the recording's folder; empty when the
// template name cannot be part of a file name (it is free text).
QString summaryFilePath(const Recording &recording, const QString &templateName);
// The summary of that template, "" when missing, unreadable or not UTF-8;
// at most its first few megabytes (`cut` tells).
QString readSummary(const Recording &recording, const QString &templateName, bool *cut = nullptr);

MemoState readMemo(const Recording &recording);
QList<Slide> readSlides(const Recording &recording);
bool transcriptFileExists(const Recording &recording);
// transcript.txt: its head up to `limit` bytes; absent when missing or unreadable.
std::optional<TextHead> readTranscript(const Recording &recording, qint64 limit = kTextFileLimit);
// The transcript is read up to `transcriptLimit` bytes.
RecordingFiles readRecordingFiles(const Recording &recording, const QString &templateName,
                                  qint64 transcriptLimit = kTextFileLimit);

// The picture of a slide; empty when its stored name is not a plain file name.
QString slideImagePath(const Recording &recording, const Slide &slide);

// The tag typed in the add-tag field: blanks trimmed once, then "#" and "＃"
// at both ends. "" means nothing to add.
QString tagFromInput(const QString &input);

} // namespace vintrel
