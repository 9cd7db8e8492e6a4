// whisper.cpp itself. Compiled only when the build finds whisper.cpp (and by
// the tests, against a stand-in of its API).
#include "whisperbackend.h"

#include "whispermodelfile.h"
#include "whispertranscription.h"

#include "Vintrel/shared/text.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <mutex>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <whisper.h>

namespace vintrel {

namespace {

void discardLog(enum ggml_log_level, const char *, void *) {}

struct SegmentSink {
    const std::function<void(const WhisperSegment &)> *onSegment;
    double seconds; // of the audio
};

void newSegments(struct whisper_context *ctx, struct whisper_state *, int newCount, void *userData)
{
    const auto *sink = static_cast<const SegmentSink *>(userData);
    const int total = whisper_full_n_segments(ctx);
    for (int i = std::max(total - newCount, 0); i < total; ++i) {
        const char *text = whisper_full_get_segment_text(ctx, i);
        if (!text)
            continue;
        // A window without timestamps ends at the window's end (30 s), even
        // past the end of the audio.
        const double start = double(whisper_full_get_segment_t0(ctx, i)) / 100.0;
        const double end = std::min(double(whisper_full_get_segment_t1(ctx, i)) / 100.0, sink->seconds);
        (*sink->onSegment)({std::min(start, end), end, QString::fromUtf8(text)});
    }
}

struct ContextFree {
    void operator()(whisper_context *ctx) const { whisper_free(ctx); }
};
struct TextFree {
    void operator()(char *text) const { std::free(text); }
};

// Runs in progress and the stop that ends them: a run ends when the stop
// count moves past the one it started with.
std::atomic<quint64> stopCount{0};
QMutex runsMutex;
QWaitCondition runsEnded;
int runsActive = 0;

struct RunStop {
    quint64 startedAt;
    bool stopped() const { return stopCount.load() != startedAt; }
};

bool abortRun(void *data)
{
    return static_cast<const RunStop *>(data)->stopped();
}

bool beginEncoding(struct whisper_context *, struct whisper_state *, void *data)
{
    return !static_cast<const RunStop *>(data)->stopped();
}

struct ActiveRun {
    ActiveRun()
    {
        QMutexLocker lock(&runsMutex);
        ++runsActive;
    }
    ~ActiveRun()
    {
        QMutexLocker lock(&runsMutex);
        --runsActive;
        runsEnded.wakeAll();
    }
};

void hookQuit()
{
    static std::once_flag once;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    std::call_once(once, [app] { QObject::connect(app, &QCoreApplication::aboutToQuit, app, &stopWhisperRuns); });
}

Error stoppedError()
{
    return whisperError(QStringLiteral("文字起こしを止めました"));
}

Result<QList<TranscriptSegment>> runGuarded(const QString &modelPath, const std::vector<float> &samples,
                                            const std::function<void(const WhisperSegment &)> &onSegment,
                                            quint64 startedAt)
{
    // whisper.cpp trusts the file: a damaged one could load half, keep the
    // memory it took, or end the program. Only a whole model gets to it.
    switch (checkWhisperModelFile(modelPath)) {
    case WhisperModelCheck::Usable:
        break;
    case WhisperModelCheck::NotAModel:
        return whisperError(QStringLiteral("whisper のモデルを読み込めませんでした"));
    case WhisperModelCheck::Damaged:
        return whisperError(
            QStringLiteral("whisper のモデルを読み込めませんでした（ファイルが壊れているか、途中までしかありません）"));
    }
    const RunStop stop{startedAt};
    if (stop.stopped())
        return stoppedError();

    whisper_log_set(discardLog, nullptr);

    whisper_context_params contextParams = whisper_context_default_params();
    contextParams.use_gpu = true;
#ifdef VINTREL_WHISPER_FLASH_ATTN
    contextParams.flash_attn = true;
#endif
    // Released on every way out of this function, exceptions included.
    std::unique_ptr<whisper_context, ContextFree> ctx(
        whisper_init_from_file_with_params(modelPath.toUtf8().constData(), contextParams));
    if (!ctx)
        return whisperError(QStringLiteral("whisper のモデルを読み込めませんでした"));

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.n_threads = whisperThreadCount(QThread::idealThreadCount());
    params.n_max_text_ctx = 0;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    const std::unique_ptr<char, TextFree> language(strdup("ja"));
    params.language = language.get();
    params.greedy.best_of = 5;
    params.beam_search.beam_size = 5;
    SegmentSink sink{&onSegment, double(samples.size()) / 16000.0};
    if (onSegment) {
        params.new_segment_callback = newSegments;
        params.new_segment_callback_user_data = &sink;
    }

    params.encoder_begin_callback = beginEncoding;
    params.encoder_begin_callback_user_data = const_cast<RunStop *>(&stop);
    params.abort_callback = abortRun;
    params.abort_callback_user_data = const_cast<RunStop *>(&stop);

    const int rc = whisper_full(ctx.get(), params, samples.data(), int(samples.size()));
    // A stopped run ends early, with or without an error code: none of it counts.
    if (stop.stopped())
        return stoppedError();
    if (rc != 0)
        return whisperError(QStringLiteral("whisper が止まりました（%1）").arg(rc));

    QList<TranscriptSegment> segments;
    const int count = whisper_full_n_segments(ctx.get());
    for (int i = 0; i < count; ++i) {
        const char *raw = whisper_full_get_segment_text(ctx.get(), i);
        if (!raw)
            continue;
        const QString text = trimBlanksAndNewlines(QString::fromUtf8(raw));
        if (text.isEmpty())
            continue;
        segments.append({double(whisper_full_get_segment_t0(ctx.get(), i)) / 100.0, text});
    }
    return segments;
}

} // namespace

bool whisperBuiltIn()
{
    return true;
}

Result<QList<TranscriptSegment>> runWhisper(const QString &modelPath, const std::vector<float> &samples,
                                            const std::function<void(const WhisperSegment &)> &onSegment)
{
    if (samples.size() > size_t(INT_MAX))
        return whisperError(QStringLiteral("音声が長すぎて whisper で文字にできません（37時間まで）"));

    hookQuit();
    const quint64 startedAt = stopCount.load();
    const ActiveRun active;
    // whisper.cpp is C++ inside and throws on damaged models (std::out_of_range
    // from whisper_full); none of it may end the app.
    try {
        return runGuarded(modelPath, samples, onSegment, startedAt);
    } catch (const std::exception &e) {
        return whisperError(QStringLiteral("whisper が止まりました（%1）").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        return whisperError(QStringLiteral("whisper が止まりました（原因の分からないエラー）"));
    }
}

void stopWhisperRuns()
{
    ++stopCount;
    // The runs notice within one step of their computation; waiting for them
    // keeps whisper.cpp from being torn down under a run at exit.
    QDeadlineTimer deadline(10000);
    QMutexLocker lock(&runsMutex);
    while (runsActive > 0 && !deadline.hasExpired())
        runsEnded.wait(&runsMutex, deadline);
}

} // namespace vintrel
