#include "whisperspeechrecognizer.h"

#include "modelfiledownload.h"
#include "transcribefile.h"
#include "whisperbackend.h"
#include "whispertranscription.h"

#include "Vintrel/shared/paths.h"

#include <QFileInfo>
#include <atomic>
#include <optional>
#include <vector>

namespace vintrel {

namespace {
std::atomic<qint64> minimumBytes{WhisperSpeechRecognizer::languageDataMinimumBytes};
} // namespace

void WhisperSpeechRecognizer::setLanguageDataMinimumBytesForTesting(qint64 bytes)
{
    minimumBytes = bytes;
}

WhisperSpeechRecognizer::~WhisperSpeechRecognizer()
{
    delete m_install.data();
}

QString WhisperSpeechRecognizer::languageDataDownloadPath()
{
    return modelsFolder() + QStringLiteral("/ggml-small.bin");
}

QString WhisperSpeechRecognizer::languageDataPath()
{
    const QString downloaded = languageDataDownloadPath();
    if (QFileInfo::exists(downloaded))
        return downloaded;
    // The small model the whisper method finds there too: no second copy.
    const QString own = homeWhisperModelsFolder() + QStringLiteral("ggml-small.bin");
    if (QFileInfo::exists(own))
        return own;
    return downloaded;
}

std::optional<QString> WhisperSpeechRecognizer::supportedLocale(const QString &locale)
{
    if (!whisperBuiltIn())
        return std::nullopt;
    const QString language = locale.section(u'-', 0, 0).section(u'_', 0, 0);
    if (language.compare(QLatin1String("ja"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return QStringLiteral("ja-JP");
}

bool WhisperSpeechRecognizer::needsLanguageData(const QString &)
{
    return !QFileInfo::exists(languageDataPath());
}

void WhisperSpeechRecognizer::installLanguageData(const QString &, std::function<void(Result<void>)> done)
{
    m_waiting.append(std::move(done));
    if (m_install)
        return;
    auto *download = new ModelFileDownload(modelDownloadUrl(QStringLiteral("ggml-small.bin")),
                                           languageDataDownloadPath(), minimumBytes.load());
    m_install = download;
    QObject::connect(download, &ModelFileDownload::finished, download,
                     [this, download](const std::optional<QString> &errorText) {
                         download->deleteLater();
                         const QList<std::function<void(Result<void>)>> waiting = std::exchange(m_waiting, {});
                         m_install = nullptr;
                         for (const auto &callback : waiting) {
                             if (errorText)
                                 callback(appError(*errorText));
                             else
                                 callback(Result<void>());
                         }
                     });
    download->start();
}

Result<void> WhisperSpeechRecognizer::recognize(const QString &path, const QString &,
                                                const std::function<void(const RecognizedSpeech &)> &onResult)
{
    Result<std::vector<float>> samples = loadSamples16k(path);
    if (!samples)
        return samples.error();
    const Result<QList<TranscriptSegment>> run
        = runWhisper(languageDataPath(), samples.value(), [&](const WhisperSegment &segment) {
              onResult({true, segment.text, segment.start, segment.end});
          });
    if (!run)
        return run.error();
    return Result<void>();
}

Result<void> WhisperSpeechRecognizer::recognizeFiles(const QStringList &paths, const QString &,
                                                     const std::function<void(int, const RecognizedSpeech &)> &onResult,
                                                     const std::function<void(int)> &onFileDone)
{
    // A file that cannot be read fails the whole only when the files before it
    // went well: one after the other, their failure would have come first.
    std::vector<std::vector<float>> samples;
    std::optional<Error> unreadable;
    for (const QString &path : paths) {
        Result<std::vector<float>> loaded = loadSamples16k(path);
        if (!loaded) {
            unreadable = loaded.error();
            break;
        }
        samples.push_back(std::move(loaded).value());
    }
    QList<const std::vector<float> *> tracks;
    for (const std::vector<float> &s : samples)
        tracks.append(&s);
    if (!tracks.isEmpty()) {
        const Result<QList<QList<TranscriptSegment>>> run = runWhisperTracks(
            languageDataPath(), tracks, onFileDone, [&](int file, const WhisperSegment &segment) {
                onResult(file, {true, segment.text, segment.start, segment.end});
            });
        if (!run)
            return run.error();
    }
    if (unreadable)
        return *unreadable;
    return Result<void>();
}

} // namespace vintrel
