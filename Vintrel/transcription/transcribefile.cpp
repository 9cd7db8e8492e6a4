#include "transcribefile.h"

#include "whisperbackend.h"
#include "whisperspeechrecognizer.h"
#include "whispertranscription.h"

#include "Vintrel/platform/audiodecoder.h"
#include "Vintrel/platform/speechrecognizer.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QPromise>
#include <QThread>
#include <QtConcurrent>
#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace vintrel {

namespace {

QMutex recognizerMutex;
std::shared_ptr<SpeechRecognizer> &recognizerSlot()
{
    static std::shared_ptr<SpeechRecognizer> slot;
    return slot;
}

using Segments = QList<TranscriptSegment>;

bool onMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Reads the file with the recognizer, collecting the final results in order.
Result<Segments> recognizeFile(const std::shared_ptr<SpeechRecognizer> &recognizer, const QString &path,
                               const QString &locale, const ProgressCallback &progress)
{
    AudioDecoder probe;
    AudioDecoder::Info info;
    if (!probe.probe(path, &info))
        return Error{QStringLiteral("FFmpeg"), probe.errorCode(),
                     QStringLiteral("音声ファイルを開けませんでした（%1）").arg(probe.errorText())};
    const double duration = info.duration();

    Segments segments;
    const Result<void> done = recognizer->recognize(path, locale, [&](const RecognizedSpeech &result) {
        if (!result.isFinal)
            return;
        const QString text = trimBlanks(result.text);
        if (!text.isEmpty())
            segments.append({result.start, text});
        if (duration > 0 && std::isfinite(result.end)) {
            const double share = std::clamp(result.end / duration * 100.0, 0.0, 99.0);
            reportProgress(progress, QStringLiteral("文字にしています %1%").arg(int(share)));
        }
    });
    if (!done)
        return done.error();
    return segments;
}

} // namespace

Error appError(const QString &message)
{
    return Error{QStringLiteral("TamselWard"), 1, message};
}

QString effectiveTranscriptionMethod()
{
    if (Settings::stringValue(QStringLiteral("sttMethod")) != QLatin1String("whisper"))
        return QStringLiteral("apple");
    return whisperModelPath() ? QStringLiteral("whisper") : QStringLiteral("apple");
}

std::optional<Error> refusedAudioFile(const QString &path)
{
    // Only a regular file reached without links.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !isPlainFile(path))
        return Error{QStringLiteral("FFmpeg"), 1,
                     QStringLiteral("音声ファイルを開けませんでした（ふつうのファイルではないか、リンクです）")};
    return std::nullopt;
}

void reportProgress(const ProgressCallback &progress, const QString &text)
{
    if (!progress)
        return;
    if (onMainThread())
        progress(text);
    else
        QMetaObject::invokeMethod(qApp, [progress, text] { progress(text); }, Qt::QueuedConnection);
}

std::shared_ptr<SpeechRecognizer> speechRecognizer()
{
    QMutexLocker lock(&recognizerMutex);
    std::shared_ptr<SpeechRecognizer> &slot = recognizerSlot();
    if (!slot)
        slot = std::make_shared<WhisperSpeechRecognizer>();
    return slot;
}

void setSpeechRecognizer(std::shared_ptr<SpeechRecognizer> recognizer)
{
    QMutexLocker lock(&recognizerMutex);
    recognizerSlot() = std::move(recognizer);
}

QFuture<Result<Segments>> transcribeFile(const QString &path, ProgressCallback progress, const QString &method)
{
    if (const std::optional<Error> refused = refusedAudioFile(path))
        return QtFuture::makeReadyFuture(Result<Segments>(*refused));
    if ((method.isEmpty() ? effectiveTranscriptionMethod() : method) == QLatin1String("whisper"))
        return transcribeWithWhisper(path);

    auto promise = std::make_shared<QPromise<Result<Segments>>>();
    promise->start();
    QFuture<Result<Segments>> future = promise->future();
    auto finish = [promise](Result<Segments> result) {
        promise->addResult(std::move(result));
        promise->finish();
    };

    // The language data is installed on the main thread, so the whole start
    // happens there whoever calls.
    auto begin = [=] {
        const std::shared_ptr<SpeechRecognizer> recognizer = speechRecognizer();
        const std::optional<QString> locale = recognizer->supportedLocale(QStringLiteral("ja-JP"));
        if (!locale) {
            // A build without whisper.cpp has no recognizer at all: say that, not only the symptom.
            finish(appError(whisperBuiltIn() ? QStringLiteral("このPCの文字起こしは日本語に対応していません")
                                             : QStringLiteral("このPCの文字起こしは日本語に対応していません"
                                                              "（このビルドには whisper.cpp が入っていません）")));
            return;
        }
        auto analyze = [=] {
            (void)QtConcurrent::run(pools::transcription(), [=] { finish(recognizeFile(recognizer, path, *locale, progress)); });
        };
        if (!recognizer->needsLanguageData(*locale)) {
            analyze();
            return;
        }
        reportProgress(progress, QStringLiteral("日本語の文字起こしデータを入れています（初回だけ）"));
        recognizer->installLanguageData(*locale, [=](Result<void> installed) {
            if (!installed)
                finish(installed.error());
            else
                analyze();
        });
    };
    if (onMainThread())
        begin();
    else
        QMetaObject::invokeMethod(qApp, begin, Qt::QueuedConnection);
    return future;
}

} // namespace vintrel
