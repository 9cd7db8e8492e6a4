// whisper.cpp itself. Compiled only when the build finds whisper.cpp (and by
// the tests, against a stand-in of its API).
#include "whisperbackend.h"

#include "whispertranscription.h"

#include "Vintrel/shared/text.h"

#include <QFileInfo>
#include <QThread>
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
};

void newSegments(struct whisper_context *ctx, struct whisper_state *, int newCount, void *userData)
{
    const auto *sink = static_cast<const SegmentSink *>(userData);
    const int total = whisper_full_n_segments(ctx);
    for (int i = std::max(total - newCount, 0); i < total; ++i) {
        const char *text = whisper_full_get_segment_text(ctx, i);
        if (!text)
            continue;
        (*sink->onSegment)({double(whisper_full_get_segment_t0(ctx, i)) / 100.0,
                            double(whisper_full_get_segment_t1(ctx, i)) / 100.0, QString::fromUtf8(text)});
    }
}

struct ContextFree {
    void operator()(whisper_context *ctx) const { whisper_free(ctx); }
};
struct TextFree {
    void operator()(char *text) const { std::free(text); }
};

// whisper.cpp loads a file that ends after its vocabulary as an "empty model
// for testing", and one cut shorter still as garbage: both load, then
// recognise nothing or throw. The weights must at least hold the decoder's
// token embedding (vocabulary x text width values) at two bits a value, below
// any quantisation whisper.cpp writes; the header and vocabulary alone are a
// small fraction of that.
bool holdsWeights(whisper_context *ctx, const QString &modelPath)
{
    const qint64 vocabulary = whisper_model_n_vocab(ctx);
    const qint64 width = whisper_model_n_text_state(ctx);
    if (vocabulary <= 0 || width <= 0)
        return false;
    return QFileInfo(modelPath).size() >= vocabulary * width / 4;
}

Result<QList<TranscriptSegment>> runGuarded(const QString &modelPath, const std::vector<float> &samples,
                                            const std::function<void(const WhisperSegment &)> &onSegment)
{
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
    if (!holdsWeights(ctx.get(), modelPath))
        return whisperError(
            QStringLiteral("whisper のモデルを読み込めませんでした（ファイルが壊れているか、途中までしかありません）"));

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
    SegmentSink sink{&onSegment};
    if (onSegment) {
        params.new_segment_callback = newSegments;
        params.new_segment_callback_user_data = &sink;
    }

    const int rc = whisper_full(ctx.get(), params, samples.data(), int(samples.size()));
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

    // whisper.cpp is C++ inside and throws on damaged models (std::out_of_range
    // from whisper_full); none of it may end the app.
    try {
        return runGuarded(modelPath, samples, onSegment);
    } catch (const std::exception &e) {
        return whisperError(QStringLiteral("whisper が止まりました（%1）").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        return whisperError(QStringLiteral("whisper が止まりました（原因の分からないエラー）"));
    }
}

} // namespace vintrel
