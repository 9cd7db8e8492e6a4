#include "whispertranscription.h"

#include "whisperbackend.h"

#include "Vintrel/platform/audiodecoder.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/workpools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QtConcurrent>
#include <algorithm>

namespace vintrel {

Error whisperError(const QString &message)
{
    return Error{QStringLiteral("Whisper"), 1, message};
}

QString downloadedWhisperModelPath()
{
    return modelsFolder() + QStringLiteral("/ggml-large-v3-turbo.bin");
}

QString homeWhisperModelsFolder()
{
    return QDir::homePath() + QStringLiteral("/whisper-models/");
}

std::optional<QString> whisperModelPath()
{
    const QString downloaded = downloadedWhisperModelPath();
    if (QFileInfo::exists(downloaded))
        return downloaded;
    const QString folder = homeWhisperModelsFolder();
    for (const char *name : {"ggml-large-v3-turbo.bin", "ggml-large-v3.bin", "ggml-medium.bin", "ggml-small.bin"}) {
        const QString path = folder + QLatin1String(name);
        if (QFileInfo::exists(path))
            return path;
    }
    return std::nullopt;
}

int whisperThreadCount(int processors)
{
    return std::min(std::max(processors - 2, 1), 8);
}

Result<std::vector<float>> loadSamples16k(const QString &path)
{
    AudioDecoder decoder;
    std::vector<float> samples;
    if (decoder.decode(path, &samples))
        return samples;
    switch (decoder.failure()) {
    case AudioDecoder::Failure::NoConverter:
        return whisperError(QStringLiteral("音の形式を変えられません"));
    case AudioDecoder::Failure::TooLong:
        return whisperError(QStringLiteral("音声が長すぎて whisper で文字にできません（37時間まで）"));
    case AudioDecoder::Failure::Read:
        return whisperError(QStringLiteral("音声ファイルが途中で壊れていて、最後まで読めませんでした（%1）")
                                .arg(decoder.errorText()));
    case AudioDecoder::Failure::Open:
    case AudioDecoder::Failure::None:
        break;
    }
    return Error{QStringLiteral("FFmpeg"), decoder.errorCode(),
                 QStringLiteral("音声ファイルを開けませんでした（%1）").arg(decoder.errorText())};
}

QFuture<Result<QList<TranscriptSegment>>> transcribeWithWhisper(const QString &path)
{
    return QtConcurrent::run(pools::transcription(), [path]() -> Result<QList<TranscriptSegment>> {
        const std::optional<QString> model = whisperModelPath();
        if (!model)
            return whisperError(QStringLiteral("whisper のモデルが入っていません"));
        Result<std::vector<float>> samples = loadSamples16k(path);
        if (!samples)
            return samples.error();
        return runWhisper(*model, samples.value());
    });
}

QFuture<Result<QList<QList<TranscriptSegment>>>> transcribeFilesWithWhisper(const QStringList &paths,
                                                                           std::function<void(int)> onFileDone)
{
    using Tracks = QList<QList<TranscriptSegment>>;
    return QtConcurrent::run(pools::transcription(), [paths, onFileDone]() -> Result<Tracks> {
        const std::optional<QString> model = whisperModelPath();
        if (!model)
            return whisperError(QStringLiteral("whisper のモデルが入っていません"));
        std::vector<std::vector<float>> samples;
        for (const QString &path : paths) {
            Result<std::vector<float>> loaded = loadSamples16k(path);
            if (!loaded)
                return loaded.error();
            samples.push_back(std::move(loaded).value());
        }
        QList<const std::vector<float> *> tracks;
        for (const std::vector<float> &s : samples)
            tracks.append(&s);
        return runWhisperTracks(*model, tracks, [onFileDone](int i) {
            if (onFileDone)
                QMetaObject::invokeMethod(qApp, [onFileDone, i] { onFileDone(i); }, Qt::QueuedConnection);
        });
    });
}

} // namespace vintrel
