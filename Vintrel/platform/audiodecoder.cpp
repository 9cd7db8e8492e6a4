#include "audiodecoder.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace vintrel {

namespace {

QString avText(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct SwrFreer {
    void operator()(SwrContext *c) const { swr_free(&c); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Opens a local file as a local file: the name is never read as a URL, and
// nothing inside the file (a playlist, a reference) can make FFmpeg reach
// the network.
int openInput(const QString &path, AVFormatContext **context)
{
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const QByteArray url = "file:" + QFile::encodeName(path);
    const int rc = avformat_open_input(context, url.constData(), nullptr, &options);
    av_dict_free(&options);
    return rc;
}

int64_t announcedFrames(const AVFormatContext *format, const AVStream *stream, int rate)
{
    if (rate <= 0)
        return 0;
    int64_t frames = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        frames = av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate});
    // Every packet holds at least one frame, so a packet count the header
    // announces is a floor of the length (FFmpeg may have estimated the
    // duration from the file size instead).
    return std::max(frames, stream->nb_frames);
}

} // namespace

bool AudioDecoder::fail(Failure failure, int code, const QString &text)
{
    m_failure = failure;
    m_code = code;
    m_text = text;
    return false;
}

int64_t AudioDecoder::reserveFor(int64_t frames, int rate)
{
    // An hour of samples up front at most; a longer file grows as it is read.
    constexpr int64_t cap = int64_t(targetRate) * 3600;
    if (frames <= 0 || rate <= 0)
        return targetRate;
    const int64_t announced = av_rescale(frames, targetRate, rate);
    return std::min(announced, cap) + targetRate;
}

bool AudioDecoder::probe(const QString &path, Info *info)
{
    m_failure = Failure::None;
    m_code = 0;
    m_text.clear();
    AVFormatContext *raw = nullptr;
    int rc = openInput(path, &raw);
    if (rc < 0)
        return fail(Failure::Open, rc, avText(rc));
    FormatPtr format(raw);
    if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0)
        return fail(Failure::Open, rc, avText(rc));
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return fail(Failure::Open, index, avText(index));
    const AVStream *stream = format->streams[index];
    info->sampleRate = stream->codecpar->sample_rate;
    info->frames = announcedFrames(format.get(), stream, info->sampleRate);
    return true;
}

bool AudioDecoder::decode(const QString &path, std::vector<float> *samples)
{
    m_failure = Failure::None;
    m_code = 0;
    m_text.clear();
    samples->clear();

    AVFormatContext *raw = nullptr;
    int rc = openInput(path, &raw);
    if (rc < 0)
        return fail(Failure::Open, rc, avText(rc));
    FormatPtr format(raw);
    if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0)
        return fail(Failure::Open, rc, avText(rc));
    const AVCodec *codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index == AVERROR_DECODER_NOT_FOUND)
        return fail(Failure::NoConverter, index, avText(index));
    if (index < 0)
        return fail(Failure::Open, index, avText(index));
    AVStream *stream = format->streams[index];
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != index)
            format->streams[i]->discard = AVDISCARD_ALL;

    const int64_t frames = announcedFrames(format.get(), stream, stream->codecpar->sample_rate);
    if (stream->codecpar->sample_rate > 0
        && av_rescale(frames, targetRate, stream->codecpar->sample_rate) > maxSamples)
        return fail(Failure::TooLong, 0, QString());

    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        return fail(Failure::NoConverter, AVERROR(ENOMEM), avText(AVERROR(ENOMEM)));
    if ((rc = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0
        || (rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        return fail(Failure::NoConverter, rc, avText(rc));

    samples->reserve(size_t(reserveFor(frames, stream->codecpar->sample_rate)));

    std::unique_ptr<SwrContext, SwrFreer> resampler;
    AVChannelLayout seenLayout{}; // as the frames give it
    AVChannelLayout inLayout{};   // as the resampler takes it
    int inFormat = -1;
    int inRate = 0;
    std::vector<float> out(16384);
    double expected = 0; // output the input so far stands for

    // Converts `frame` into the samples; without a frame, flushes what the
    // resampler still holds.
    auto convert = [&](const AVFrame *frame) -> bool {
        const uint8_t **in = frame ? const_cast<const uint8_t **>(frame->extended_data) : nullptr;
        const int inCount = frame ? frame->nb_samples : 0;
        const int room = swr_get_out_samples(resampler.get(), inCount);
        if (room < 0)
            return fail(Failure::NoConverter, room, avText(room));
        if (size_t(room) > out.size())
            out.resize(size_t(room));
        uint8_t *outPlanes[1] = {reinterpret_cast<uint8_t *>(out.data())};
        const int n = swr_convert(resampler.get(), outPlanes, int(out.size()), in, inCount);
        if (n < 0)
            return fail(Failure::NoConverter, n, avText(n));
        if (int64_t(samples->size()) + n > maxSamples)
            return fail(Failure::TooLong, 0, QString());
        samples->insert(samples->end(), out.begin(), out.begin() + n);
        if (frame)
            expected += double(frame->nb_samples) * targetRate / inRate;
        return true;
    };

    auto setUp = [&](const AVFrame *frame) -> bool {
        if (resampler && frame->format == inFormat && frame->sample_rate == inRate
            && av_channel_layout_compare(&frame->ch_layout, &seenLayout) == 0)
            return true;
        if (resampler && !convert(nullptr))
            return false;
        av_channel_layout_uninit(&seenLayout);
        av_channel_layout_copy(&seenLayout, &frame->ch_layout);
        av_channel_layout_uninit(&inLayout);
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&inLayout, std::max(frame->ch_layout.nb_channels, 1));
        else
            av_channel_layout_copy(&inLayout, &frame->ch_layout);
        inFormat = frame->format;
        inRate = frame->sample_rate;
        SwrContext *swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        int r = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, targetRate, &inLayout,
                                    AVSampleFormat(inFormat), inRate, 0, nullptr);
        resampler.reset(swr);
        // Mono is the average of the channels, never louder than they are.
        if (r >= 0)
            r = av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
        if (r < 0 || inRate <= 0 || (r = swr_init(swr)) < 0)
            return fail(Failure::NoConverter, r, avText(r));
        return true;
    };

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame)
        return fail(Failure::Read, AVERROR(ENOMEM), avText(AVERROR(ENOMEM)));

    auto receive = [&]() -> bool {
        for (;;) {
            const int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0)
                return fail(Failure::Read, r, avText(r));
            const bool ok = setUp(frame.get()) && convert(frame.get());
            av_frame_unref(frame.get());
            if (!ok)
                return false;
        }
    };

    bool ok = true;
    for (;;) {
        rc = av_read_frame(format.get(), packet.get());
        if (rc == AVERROR_EOF)
            break;
        if (rc < 0) {
            // A damaged or cut-off file: a partial track would pass for a whole one.
            ok = fail(Failure::Read, rc, avText(rc));
            break;
        }
        if (packet->stream_index == index) {
            rc = avcodec_send_packet(decoder.get(), packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN))
                ok = fail(Failure::Read, rc, avText(rc));
            else
                ok = receive();
        }
        av_packet_unref(packet.get());
        if (!ok)
            break;
    }
    if (ok && (rc = avcodec_send_packet(decoder.get(), nullptr)) < 0 && rc != AVERROR_EOF)
        ok = fail(Failure::Read, rc, avText(rc));
    if (ok)
        ok = receive();
    if (ok && resampler)
        ok = convert(nullptr);
    // The flush pads the filter's tail; keep the length the input stands for.
    if (ok && samples->size() > size_t(std::llround(expected)))
        samples->resize(size_t(std::llround(expected)));
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&seenLayout);
    if (!ok)
        samples->clear();
    return ok;
}

} // namespace vintrel
