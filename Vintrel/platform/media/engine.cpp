// The media module's one entry point: everything the app asks of FFmpeg.
#include "audiostream.h"
#include "mediainput.h"
#include "mixer.h"

#include "Vintrel/platform/mediaengine.h"

#include <cmath>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace vintrel::ffmpeg {

namespace {
// NaN, infinite and negative lengths become "unknown"; zero is kept as a valid length.
std::optional<double> finiteSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return std::nullopt;
    return seconds;
}
} // namespace

std::optional<double> mediaDuration(const QString &path)
{
    MediaInput context;
    if (openMediaInput(path, &context) < 0)
        return std::nullopt;
    if (avformat_find_stream_info(context.get(), nullptr) < 0)
        return std::nullopt;
    // The container's duration counts in AV_TIME_BASE units, so 2500000 is 2.5 seconds.
    if (context->duration != AV_NOPTS_VALUE && context->duration >= 0)
        return finiteSeconds(double(context->duration) / AV_TIME_BASE);
    // Some containers only know the length per stream.
    double longest = -1;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        if (stream->duration == AV_NOPTS_VALUE || stream->duration < 0)
            continue;
        // Streams can have different time bases, so lengths are compared in seconds: 441000 ticks
        // of 1/44100 are 10. The starting -1 survives only if no stream knows its length.
        longest = std::max(longest, double(stream->duration) * av_q2d(stream->time_base));
    }
    if (longest < 0)
        return std::nullopt;
    return finiteSeconds(longest);
}

// Owns an already initialised context and frees it on destruction.
class SwrConverter final : public SampleConverter {
public:
    explicit SwrConverter(SwrContext *context) : m_context(context) {}
    ~SwrConverter() override { swr_free(&m_context); }
    int convert(const float *in, int frames, float *out, int capacity) override
    {
        // Packed float samples are interleaved in a single plane, so one pointer each way is
        // enough for any channel count.
        uint8_t *outPlanes[] = {reinterpret_cast<uint8_t *>(out)};
        const uint8_t *inPlanes[] = {reinterpret_cast<const uint8_t *>(in)};
        // Counts are frames per channel, not single samples. The result is the number of frames
        // written, or negative on error; input that does not fit in the capacity stays buffered in
        // the context for later calls.
        return swr_convert(m_context, outPlanes, capacity, inPlanes, frames);
    }

private:
    SwrContext *m_context;
};

// Converts interleaved float to interleaved float, changing only rate and channel count. Returns
// null when the resampler cannot be set up, so callers must test the result.
std::unique_ptr<SampleConverter> makeConverter(int fromRate, int fromChannels, int toRate, int toChannels)
{
    AVChannelLayout inLayout{}, outLayout{};
    av_channel_layout_default(&inLayout, fromChannels);
    av_channel_layout_default(&outLayout, toChannels);
    SwrContext *converter = nullptr;
    const int status = swr_alloc_set_opts2(&converter, &outLayout, AV_SAMPLE_FMT_FLT, toRate, &inLayout,
                                           AV_SAMPLE_FMT_FLT, fromRate, 0, nullptr);
    // The context has its own copies of the layouts by now, so these are released on success and
    // failure alike.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (status < 0 || !converter || swr_init(converter) < 0) {
        // swr_free() accepts a null context, so this covers a failed allocation as well as a
        // failed swr_init().
        swr_free(&converter);
        return nullptr;
    }
    return std::make_unique<SwrConverter>(converter);
}

class Engine final : public MediaEngine {
public:
    std::optional<double> duration(const QString &path) override { return mediaDuration(path); }
    Result<void> mix(const QStringList &inputs, const QString &output) override
    {
        return mixAudioFiles(inputs, output);
    }
    std::unique_ptr<AudioStreamEngine> audioStream() override { return std::make_unique<FfmpegAudioStream>(); }
    int probe(const QString &path, int *sampleRate, int64_t *frames, QString *why) override
    {
        return probeAudio(path, sampleRate, frames, why);
    }
    bool allowedContainer(QIODevice *device, const QByteArray &name) override
    {
        return ffmpeg::allowedContainer(device, name);
    }
    std::unique_ptr<SampleConverter> converter(int fromRate, int fromChannels, int toRate, int toChannels) override
    {
        return makeConverter(fromRate, fromChannels, toRate, toChannels);
    }
};

} // namespace vintrel::ffmpeg

// C linkage keeps the symbol name unmangled and default visibility exports it, so it can be looked
// up by name in the built module.
extern "C" __attribute__((visibility("default"))) vintrel::MediaEngine *vintrel_media_engine_1()
{
    // Each call returns the same object, which the module keeps; the caller must not delete it.
    static vintrel::ffmpeg::Engine engine;
    return &engine;
}
