#include "recordingfiles.h"

#include "Vintrel/shared/files.h"
#include "Vintrel/shared/text.h"

#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

namespace vintrel {

QString summaryFilePath(const Recording &recording, const QString &templateName)
{
    return recording.filePath(QStringLiteral("summary_") + templateName + QStringLiteral(".md"));
}

QString readSummary(const Recording &recording, const QString &templateName, bool *cut)
{
    if (cut)
        *cut = false;
    const QString path = summaryFilePath(recording, templateName);
    if (path.isEmpty())
        return QString();
    std::optional<TextHead> head = readUtf8Head(path, kSummaryReadLimit);
    if (!head)
        return QString();
    if (cut)
        *cut = head->cut;
    return std::move(head->text);
}

MemoState readMemo(const Recording &recording)
{
    MemoState memo;
    const QString path = recording.filePath(QStringLiteral("memo.txt"));
    // A link, a FIFO or a device in its place counts as no memo; typing then
    // replaces it with a file of its own.
    if (path.isEmpty() || !isPlainFile(path))
        return memo;
    if (const std::optional<TextHead> head = readUtf8Head(path, kTextFileLimit)) {
        memo.text = head->text;
        if (head->cut) {
            // Saving the shown head would drop the rest of the user's text.
            memo.readOnly = true;
            memo.message = QStringLiteral("メモ（memo.txt）が大きすぎるため、はじめの部分だけを表示し、書き換えないよう編集できなくしています");
        }
        return memo;
    }
    // Saving the editor's empty text would replace the user's file for good.
    memo.readOnly = true;
    memo.message = QStringLiteral("メモ（memo.txt）を文字として読めないため、書き換えないよう編集できなくしています");
    return memo;
}

QList<Slide> readSlides(const Recording &recording)
{
    const QString path = recording.filePath(QStringLiteral("slides.json"));
    if (path.isEmpty())
        return {};
    const std::optional<QByteArray> bytes = readFileBytes(path, kSlidesFileLimit);
    if (!bytes)
        return {};
    return parseSlidesJson(*bytes).value_or(QList<Slide>());
}

bool transcriptFileExists(const Recording &recording)
{
    const QString path = recording.filePath(QStringLiteral("transcript.txt"));
    return !path.isEmpty() && isPlainFile(path);
}

std::optional<TextHead> readTranscript(const Recording &recording, qint64 limit)
{
    const QString path = recording.filePath(QStringLiteral("transcript.txt"));
    if (path.isEmpty())
        return std::nullopt;
    return readUtf8Head(path, limit);
}

RecordingFiles readRecordingFiles(const Recording &recording, const QString &templateName, qint64 transcriptLimit)
{
    RecordingFiles files;
    files.memo = readMemo(recording);
    files.slides = readSlides(recording);
    if (std::optional<TextHead> head = readTranscript(recording, transcriptLimit)) {
        files.transcript = std::move(head->text);
        files.transcriptCut = head->cut;
    }
    files.transcriptExists = transcriptFileExists(recording);
    files.summary = readSummary(recording, templateName, &files.summaryCut);
    return files;
}

QString slideImagePath(const Recording &recording, const Slide &slide)
{
    const QString folder = recording.filePath(QStringLiteral("slides"));
    if (folder.isEmpty() || !isSafeFileName(slide.file))
        return QString();
    const QString path = folder + u'/' + slide.file;
    // A picture reached through a link (or a FIFO in its place) is not shown;
    // a missing one is drawn as missing.
    struct stat st {};
    const bool present = ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    return !present || isPlainFile(path) ? path : QString();
}

QString tagFromInput(const QString &input)
{
    const QString trimmed = trimBlanks(input);
    auto mark = [](QChar c) { return c == u'#' || c == QChar(0xFF03); };
    qsizetype start = 0;
    qsizetype end = trimmed.size();
    while (start < end && mark(trimmed.at(start)))
        ++start;
    while (end > start && mark(trimmed.at(end - 1)))
        --end;
    return trimmed.mid(start, end - start);
}

} // namespace vintrel
