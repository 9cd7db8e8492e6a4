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

// The files of one meeting at once where the recognizer can. The
// percentages shown are those of the first file not yet done, as when the
// files are read one after the other.
Result<QList<Segments>> recognizeAll(const std::shared_ptr<SpeechRecognizer> &recognizer, const QStringList &paths,
                                     const QString &locale, const ProgressCallback &progress,
                                     const std::function<void(int)> &onFileDone)
{
    // A file that cannot be opened fails the whole only after the files
    // before it: one after the other, their failure would have come first.
    std::vector<double> durations;
    std::optional<Error> unreadable;
    for (const QString &path : paths) {
        AudioDecoder probe;
        AudioDecoder::Info info;
        if (!probe.probe(path, &info)) {
            unreadable = Error{QStringLiteral("FFmpeg"), probe.errorCode(),
                               QStringLiteral("音声ファイルを開けませんでした（%1）").arg(probe.errorText())};
            break;
        }
        durations.push_back(info.duration());
    }
    const int count = int(durations.size());

    // Each file's list is only touched by the thread that recognises that file.
    std::vector<Segments> segments(static_cast<size_t>(count));
    QMutex mutex; // orders the reports of the files' threads
    std::vector<bool> done(size_t(count), false);
    std::vector<int> shares(size_t(count), -1);
    auto firstPending = [&] {
        for (int i = 0; i < count; ++i) {
            if (!done[size_t(i)])
                return i;
        }
        return -1;
    };
    auto percent = [](int share) { return QStringLiteral("文字にしています %1%").arg(share); };

    if (count > 0) {
        const Result<void> run = recognizer->recognizeFiles(
            paths.mid(0, count), locale,
            [&](int i, const RecognizedSpeech &result) {
                if (!result.isFinal || i < 0 || i >= count)
                    return;
                const QString text = trimBlanks(result.text);
                if (!text.isEmpty())
                    segments[size_t(i)].append({result.start, text});
                const double duration = durations[size_t(i)];
                if (duration > 0 && std::isfinite(result.end)) {
                    const int share = int(std::clamp(result.end / duration * 100.0, 0.0, 99.0));
                    QMutexLocker lock(&mutex);
                    shares[size_t(i)] = share;
                    if (firstPending() == i)
                        reportProgress(progress, percent(share));
                }
            },
            [&](int i) {
                if (i < 0 || i >= count)
                    return;
                QMutexLocker lock(&mutex);
                done[size_t(i)] = true;
                if (onFileDone)
                    QMetaObject::invokeMethod(qApp, [onFileDone, i] { onFileDone(i); }, Qt::QueuedConnection);
                const int next = firstPending();
                if (next > i && shares[size_t(next)] >= 0)
                    reportProgress(progress, percent(shares[size_t(next)]));
            });
        if (!run)
            return run.error();
    }
    if (unreadable)
        return *unreadable;
    QList<Segments> all;
    for (Segments &s : segments)
        all.append(std::move(s));
    return all;
}

// Asks for the Japanese locale and installs its language data when needed,
// on the main thread whoever calls, then hands the recognizer to `analyze`.
void startRecognizer(const ProgressCallback &progress, const std::function<void(Error)> &fail,
                     const std::function<void(std::shared_ptr<SpeechRecognizer>, QString)> &analyze)
{
    auto begin = [=] {
        const std::shared_ptr<SpeechRecognizer> recognizer = speechRecognizer();
        const std::optional<QString> locale = recognizer->supportedLocale(QStringLiteral("ja-JP"));
        if (!locale) {
            // A build without whisper.cpp has no recognizer at all: say that, not only the symptom.
            fail(appError(whisperBuiltIn() ? QStringLiteral("このPCの文字起こしは日本語に対応していません")
                                           : QStringLiteral("このPCの文字起こしは日本語に対応していません"
                                                            "（このビルドには whisper.cpp が入っていません）")));
            return;
        }
        if (!recognizer->needsLanguageData(*locale)) {
            analyze(recognizer, *locale);
            return;
        }
        reportProgress(progress, QStringLiteral("日本語の文字起こしデータを入れています（初回だけ）"));
        recognizer->installLanguageData(*locale, [=](Result<void> installed) {
            if (!installed)
                fail(installed.error());
            else
                analyze(recognizer, *locale);
        });
    };
    if (onMainThread())
        begin();
    else
        QMetaObject::invokeMethod(qApp, begin, Qt::QueuedConnection);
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

    startRecognizer(progress, finish, [=](std::shared_ptr<SpeechRecognizer> recognizer, QString locale) {
        (void)QtConcurrent::run(pools::transcription(), [=] { finish(recognizeFile(recognizer, path, locale, progress)); });
    });
    return future;
}

QFuture<Result<QList<Segments>>> transcribeFilesWithRecognizer(const QStringList &paths, ProgressCallback progress,
                                                               std::function<void(int)> onFileDone)
{
    for (const QString &path : paths) {
        if (const std::optional<Error> refused = refusedAudioFile(path))
            return QtFuture::makeReadyFuture(Result<QList<Segments>>(*refused));
    }
    auto promise = std::make_shared<QPromise<Result<QList<Segments>>>>();
    promise->start();
    QFuture<Result<QList<Segments>>> future = promise->future();
    auto finish = [promise](Result<QList<Segments>> result) {
        promise->addResult(std::move(result));
        promise->finish();
    };
    startRecognizer(progress, finish, [=](std::shared_ptr<SpeechRecognizer> recognizer, QString locale) {
        (void)QtConcurrent::run(pools::transcription(), [=] {
            finish(recognizeAll(recognizer, paths, locale, progress, onFileDone));
        });
    });
    return future;
}

} // namespace vintrel
