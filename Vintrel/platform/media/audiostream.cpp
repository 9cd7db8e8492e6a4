#include "audiostream.h"

#include "averror.h"
#include "mediainput.h"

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

namespace vintrel::ffmpeg {

namespace {

QString avText(int code)
{
    return avErrorText(code);
}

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

using FormatPtr = MediaInput;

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

int probeAudio(const QString &path, int *sampleRate, int64_t *frames, QString *why)
{
    const auto fail = [why](int rc) {
        *why = avText(rc);
        return rc;
    };
    FormatPtr format;
    int rc = openMediaInput(path, &format);
    if (rc < 0)
        return fail(rc);
    if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0)
        return fail(rc);
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return fail(index);
    const AVStream *stream = format->streams[index];
    *sampleRate = stream->codecpar->sample_rate;
    *frames = announcedFrames(format.get(), stream, *sampleRate);
    return 0;
}

struct FfmpegAudioStream::Private {
    using Failure = AudioStream::Failure;

    FormatPtr format;
    std::unique_ptr<AVCodecContext, CodecFreer> decoder;
    std::unique_ptr<SwrContext, SwrFreer> resampler;
    std::unique_ptr<AVPacket, PacketFreer> packet;
    std::unique_ptr<AVFrame, FrameFreer> frame;
    int index = -1;
    int64_t announced = 0;

    int outRate = 0;
    int outChannels = 0;
    AVChannelLayout seenLayout{}; // as the frames give it
    int inFormat = -1;
    int inRate = 0;
    double expected = 0;  // output frames the input so far stands for
    int64_t produced = 0; // output frames made so far

    bool draining = false;
    bool done = false;
    // Damaged packets are skipped, as FFmpeg's own tools do; only a stream
    // of which nothing decodes fails.
    int64_t decodedFrames = 0;
    int damageCode = 0;      // the decoder's last complaint
    bool packetSkipped = false; // the packet in hand has been skipped already
    bool cutShort = false; // the last packet came up short and did not decode
    std::vector<float> fifo; // interleaved, from `read` on
    size_t read = 0;

    AudioStream::Failure failure = AudioStream::Failure::None;
    int code = 0;
    QString text;

    ~Private() { av_channel_layout_uninit(&seenLayout); }

    bool fail(AudioStream::Failure f, int c)
    {
        failure = f;
        code = c;
        text = avText(c);
        done = true;
        return false;
    }

    int64_t available() const { return int64_t(fifo.size() - read) / std::max(outChannels, 1); }

    // Converts `input` into the fifo; without a frame, flushes what the
    // resampler still holds.
    bool convert(const AVFrame *input)
    {
        const int inCount = input ? input->nb_samples : 0;
        const int room = swr_get_out_samples(resampler.get(), inCount);
        if (room < 0)
            return fail(Failure::NoConverter, room);
        const size_t at = fifo.size();
        fifo.resize(at + size_t(room) * size_t(outChannels));
        uint8_t *out[] = {reinterpret_cast<uint8_t *>(fifo.data() + at)};
        const int n = swr_convert(resampler.get(), out, room,
                                  input ? const_cast<const uint8_t **>(input->extended_data) : nullptr, inCount);
        if (n < 0) {
            fifo.resize(at);
            return fail(Failure::NoConverter, n);
        }
        fifo.resize(at + size_t(n) * size_t(outChannels));
        produced += n;
        if (input)
            expected += double(input->nb_samples) * outRate / inRate;
        return true;
    }

    bool setUp(const AVFrame *input)
    {
        if (resampler && input->format == inFormat && input->sample_rate == inRate
            && av_channel_layout_compare(&input->ch_layout, &seenLayout) == 0)
            return true;
        if (resampler && !convert(nullptr))
            return false;
        av_channel_layout_uninit(&seenLayout);
        av_channel_layout_copy(&seenLayout, &input->ch_layout);
        AVChannelLayout inLayout{};
        if (input->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || input->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&inLayout, std::max(input->ch_layout.nb_channels, 1));
        else
            av_channel_layout_copy(&inLayout, &input->ch_layout);
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, outChannels);
        inFormat = input->format;
        inRate = input->sample_rate;
        SwrContext *swr = nullptr;
        int r = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout,
                                    AVSampleFormat(inFormat), inRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        resampler.reset(swr);
        // A downmix is the average of the channels, never louder than they are.
        if (r >= 0)
            r = av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
        if (r < 0 || inRate <= 0 || (r = swr_init(swr)) < 0)
            return fail(Failure::NoConverter, r);
        return true;
    }

    // A packet the decoder rejects: its time is kept as silence so what
    // follows stays where it belongs (and two tracks stay aligned in a mix).
    bool skipDamaged(int code, const AVPacket *damaged)
    {
        if (code == AVERROR(ENOMEM))
            return fail(Failure::Read, code);
        damageCode = code;
        if (!damaged || packetSkipped)
            return true;
        packetSkipped = true;
        const AVRational timeBase = format->streams[index]->time_base;
        const int64_t gap = damaged->duration > 0 ? av_rescale_q(damaged->duration, timeBase, AVRational{1, outRate}) : 0;
        if (gap > 0 && gap <= int64_t(outRate) * 10) {
            fifo.resize(fifo.size() + size_t(gap) * size_t(outChannels), 0.0f);
            produced += gap;
            expected += double(gap);
        }
        return true;
    }

    // Takes every frame the decoder has ready; `inHand` is the packet just
    // sent, if any.
    bool receive(const AVPacket *inHand = nullptr)
    {
        for (;;) {
            const int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN))
                return true;
            if (r == AVERROR_EOF) {
                finish();
                return !done || failure == Failure::None;
            }
            if (r < 0) {
                if (!skipDamaged(r, inHand))
                    return false;
                continue;
            }
            decodedFrames += frame->nb_samples;
            const bool ok = setUp(frame.get()) && convert(frame.get());
            av_frame_unref(frame.get());
            if (!ok)
                return false;
        }
    }

    // The end of the input: the resampler's tail, cut to the length the input
    // stands for (the flush pads it).
    void finish()
    {
        if (decodedFrames == 0 && damageCode != 0) {
            fifo.clear();
            read = 0;
            fail(Failure::Read, damageCode);
            return;
        }
        if (resampler && !convert(nullptr))
            return;
        const int64_t keep = std::llround(expected);
        if (produced > keep) {
            const size_t drop = size_t(std::min<int64_t>(produced - keep, available())) * size_t(outChannels);
            fifo.resize(fifo.size() - drop);
            produced = keep;
        }
        done = true;
    }

    bool fill(int64_t frames)
    {
        while (!done && available() < frames) {
            if (draining) {
                if (!receive())
                    return false;
                if (!done)
                    finish(); // a decoder that never says EOF after the flush
                break;
            }
            int rc = av_read_frame(format.get(), packet.get());
            if (rc == AVERROR_EOF && cutShort) {
                // The file was cut off inside its last packet: a partial
                // track would pass for a whole one.
                return fail(Failure::Read, damageCode);
            }
            if (rc == AVERROR_EOF) {
                draining = true;
                if ((rc = avcodec_send_packet(decoder.get(), nullptr)) < 0 && rc != AVERROR_EOF)
                    return fail(Failure::Read, rc);
                continue;
            }
            if (rc < 0) {
                // A damaged or cut-off file: a partial track would pass for a whole one.
                return fail(Failure::Read, rc);
            }
            bool ok = true;
            if (packet->stream_index == index) {
                packetSkipped = false;
                rc = avcodec_send_packet(decoder.get(), packet.get());
                if (rc < 0 && rc != AVERROR(EAGAIN))
                    ok = skipDamaged(rc, packet.get());
                ok = ok && receive(packet.get());
                // A short read that still decodes is a length the header
                // overstated (a live WAV); one that does not is a cut file.
                cutShort = (packet->flags & AV_PKT_FLAG_CORRUPT) && packetSkipped;
            }
            av_packet_unref(packet.get());
            if (!ok)
                return false;
        }
        return failure == Failure::None;
    }
};

FfmpegAudioStream::FfmpegAudioStream() : d(std::make_unique<Private>()) {}
FfmpegAudioStream::~FfmpegAudioStream() = default;

bool FfmpegAudioStream::open(const QString &path)
{
    int rc = openMediaInput(path, &d->format);
    if (rc < 0)
        return d->fail(AudioStream::Failure::Open, rc);
    if ((rc = avformat_find_stream_info(d->format.get(), nullptr)) < 0)
        return d->fail(AudioStream::Failure::Open, rc);
    const AVCodec *codec = nullptr;
    d->index = av_find_best_stream(d->format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (d->index == AVERROR_DECODER_NOT_FOUND)
        return d->fail(AudioStream::Failure::NoConverter, d->index);
    if (d->index < 0)
        return d->fail(AudioStream::Failure::Open, d->index);
    AVStream *stream = d->format->streams[d->index];
    for (unsigned i = 0; i < d->format->nb_streams; ++i)
        if (int(i) != d->index)
            d->format->streams[i]->discard = AVDISCARD_ALL;
    d->announced = ffmpeg::announcedFrames(d->format.get(), stream, stream->codecpar->sample_rate);

    d->decoder.reset(avcodec_alloc_context3(codec));
    if (!d->decoder)
        return d->fail(AudioStream::Failure::NoConverter, AVERROR(ENOMEM));
    if ((rc = avcodec_parameters_to_context(d->decoder.get(), stream->codecpar)) < 0
        || (rc = avcodec_open2(d->decoder.get(), codec, nullptr)) < 0)
        return d->fail(AudioStream::Failure::NoConverter, rc);
    d->packet.reset(av_packet_alloc());
    d->frame.reset(av_frame_alloc());
    if (!d->packet || !d->frame)
        return d->fail(AudioStream::Failure::Read, AVERROR(ENOMEM));
    return true;
}

int FfmpegAudioStream::sampleRate() const { return d->decoder ? d->decoder->sample_rate : 0; }
int FfmpegAudioStream::channels() const { return d->decoder ? d->decoder->ch_layout.nb_channels : 0; }
int64_t FfmpegAudioStream::announcedFrames() const { return d->announced; }

bool FfmpegAudioStream::setOutput(int rate, int channels)
{
    if (rate <= 0 || channels <= 0)
        return d->fail(AudioStream::Failure::NoConverter, AVERROR(EINVAL));
    d->outRate = rate;
    d->outChannels = channels;
    return true;
}

bool FfmpegAudioStream::fill(int64_t frames) { return d->fill(frames); }
int64_t FfmpegAudioStream::available() const { return d->available(); }
const float *FfmpegAudioStream::data() const { return d->fifo.data() + d->read; }
bool FfmpegAudioStream::finished() const { return d->done && d->available() == 0; }

void FfmpegAudioStream::consume(int64_t frames)
{
    d->read += size_t(std::clamp<int64_t>(frames, 0, d->available())) * size_t(d->outChannels);
    if (d->read > 0 && d->read * 2 > d->fifo.size()) {
        d->fifo.erase(d->fifo.begin(), d->fifo.begin() + std::ptrdiff_t(d->read));
        d->read = 0;
    }
}

int FfmpegAudioStream::failure() const { return int(d->failure); }
int FfmpegAudioStream::errorCode() const { return d->code; }
QString FfmpegAudioStream::errorText() const { return d->text; }

} // namespace vintrel::ffmpeg
