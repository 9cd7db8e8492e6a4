#include "recordingfiles.h"

#include "Vintrel/shared/files.h"
#include "Vintrel/shared/text.h"

#include <QFile>
#include <QFileInfo>

namespace vintrel {

QString summaryFilePath(const Recording &recording, const QString &templateName)
{
    return recording.filePath(QStringLiteral("summary_") + templateName + QStringLiteral(".md"));
}

QString readSummary(const Recording &recording, const QString &templateName)
{
    const QString path = summaryFilePath(recording, templateName);
    if (path.isEmpty())
        return QString();
    return readUtf8File(path).value_or(QString());
}

MemoState readMemo(const Recording &recording)
{
    MemoState memo;
    const QString path = recording.filePath(QStringLiteral("memo.txt"));
    if (path.isEmpty() || !QFileInfo::exists(path))
        return memo;
    if (const std::optional<QString> text = readUtf8File(path)) {
        memo.text = *text;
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseSlidesJson(file.readAll()).value_or(QList<Slide>());
}

bool transcriptFileExists(const Recording &recording)
{
    const QString path = recording.filePath(QStringLiteral("transcript.txt"));
    return !path.isEmpty() && QFileInfo::exists(path);
}

RecordingFiles readRecordingFiles(const Recording &recording, const QString &templateName)
{
    RecordingFiles files;
    files.memo = readMemo(recording);
    files.slides = readSlides(recording);
    files.transcript = recording.transcriptText().value_or(QString());
    files.transcriptExists = transcriptFileExists(recording);
    files.summary = readSummary(recording, templateName);
    return files;
}

QString slideImagePath(const Recording &recording, const Slide &slide)
{
    const QString folder = recording.filePath(QStringLiteral("slides"));
    if (folder.isEmpty() || !isSafeFileName(slide.file))
        return QString();
    return folder + u'/' + slide.file;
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
