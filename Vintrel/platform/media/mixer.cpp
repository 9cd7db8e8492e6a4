#include "mixer.h"

#include "audiostream.h"
#include "averror.h"

#include <QFile>
#include <algorithm>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace vintrel::ffmpeg {

namespace {

const QString mixDomain = QStringLiteral("AudioMixer");

QString avReason(int code)
{
    return avErrorText(code);
}

Error mixError(const QString &what, int code = 0)
{
    return Error{mixDomain, 1, code ? what + QStringLiteral("（") + avReason(code) + QStringLiteral("）") : what};
}

int encoderRate(const AVCodec *codec, int wanted)
{
    // FFmpeg 5 lists the rates in `supported_samplerates`.
    const int *rates = codec->supported_samplerates;
    if (!rates)
        return wanted;
    int best = 0;
    for (const int *r = rates; *r; ++r) {
        if (*r == wanted)
            return wanted;
        if (*r > wanted && (best == 0 || *r < best))
            best = *r;
    }
    return best ? best : 48000;
}

struct Output {
    AVFormatContext *format = nullptr;
    AVCodecContext *encoder = nullptr;
    AVStream *stream = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    bool headerWritten = false;

    ~Output()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        if (format) {
            if (format->pb)
                avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // Sends one frame (or the end, with nullptr) and writes what comes out.
    int encode(AVFrame *input)
    {
        int status = avcodec_send_frame(encoder, input);
        if (status < 0)
            return status;
        while ((status = avcodec_receive_packet(encoder, packet)) >= 0) {
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            status = av_interleaved_write_frame(format, packet);
            if (status < 0)
                return status;
        }
        return (status == AVERROR(EAGAIN) || status == AVERROR_EOF) ? 0 : status;
    }
};

} // namespace

Result<void> mixAudioFiles(const QStringList &inputs, const QString &output)
{
    // Failures come back as values; FFmpeg's own chatter stays off the console.
    if (av_log_get_level() > AV_LOG_ERROR)
        av_log_set_level(AV_LOG_ERROR);
    std::vector<std::unique_ptr<FfmpegAudioStream>> sources;
    int rate = 0;
    int channels = 0;
    for (const QString &path : inputs) {
        auto source = std::make_unique<FfmpegAudioStream>();
        if (!source->open(path) || source->sampleRate() <= 0 || source->channels() <= 0)
            continue; // a track that cannot be read is left out of the mix
        rate = std::max(rate, source->sampleRate());
        channels = std::max(channels, source->channels());
        sources.push_back(std::move(source));
    }
    if (sources.empty())
        return mixError(QStringLiteral("読める音声トラックがありません"));

    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        return mixError(QStringLiteral("AAC エンコーダーが見つかりません"));
    Output out;
    out.encoder = avcodec_alloc_context3(codec);
    if (!out.encoder)
        return mixError(QStringLiteral("AAC エンコーダーを用意できません"));
    channels = std::min(channels, 2);
    rate = encoderRate(codec, std::min(rate, 48000));
    av_channel_layout_default(&out.encoder->ch_layout, channels);
    out.encoder->sample_rate = rate;
    out.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    out.encoder->bit_rate = 64000 * channels;
    out.encoder->time_base = AVRational{1, rate};

    const QString partial = output + QStringLiteral(".part.m4a");
    const QByteArray partialPath = QFile::encodeName(partial);
    int status = avformat_alloc_output_context2(&out.format, nullptr, "ipod", partialPath.constData());
    if (status < 0 || !out.format)
        return mixError(QStringLiteral("M4A ファイルを用意できません"), status);
    if (out.format->oformat->flags & AVFMT_GLOBALHEADER)
        out.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((status = avcodec_open2(out.encoder, codec, nullptr)) < 0)
        return mixError(QStringLiteral("AAC エンコーダーを開けません"), status);
    out.stream = avformat_new_stream(out.format, nullptr);
    if (!out.stream)
        return mixError(QStringLiteral("M4A ファイルを用意できません"));
    out.stream->time_base = out.encoder->time_base;
    avcodec_parameters_from_context(out.stream->codecpar, out.encoder);

    for (auto &source : sources)
        if (!source->setOutput(rate, channels))
            return mixError(QStringLiteral("音声の形式を変換できません"));

    auto fail = [&](const QString &what, int code) {
        if (out.format->pb)
            avio_closep(&out.format->pb);
        QFile::remove(partial);
        return Result<void>(mixError(what, code));
    };
    if ((status = avio_open(&out.format->pb, partialPath.constData(), AVIO_FLAG_WRITE)) < 0)
        return fail(QStringLiteral("書き出し先を開けません"), status);
    if ((status = avformat_write_header(out.format, nullptr)) < 0)
        return fail(QStringLiteral("M4A ファイルを書き出せません"), status);

    out.packet = av_packet_alloc();
    out.frame = av_frame_alloc();
    if (!out.packet || !out.frame)
        return fail(QStringLiteral("メモリが足りません"), AVERROR(ENOMEM));
    const int block = out.encoder->frame_size > 0 ? out.encoder->frame_size : 1024;
    std::vector<float> sum(size_t(block) * size_t(channels));
    int64_t pts = 0;
    for (;;) {
        qint64 frames = 0;
        for (auto &source : sources) {
            // A damaged stretch ends that input where it breaks; the rest still mixes.
            source->fill(block);
            frames = std::max(frames, std::min<qint64>(source->available(), block));
        }
        if (frames == 0)
            break; // every input has ended
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (auto &source : sources) {
            const qint64 n = std::min<qint64>(source->available(), frames);
            const float *data = source->data();
            for (size_t i = 0; i < size_t(n) * size_t(channels); ++i)
                sum[i] += data[i];
            source->consume(n);
        }
        av_frame_unref(out.frame);
        out.frame->nb_samples = int(frames);
        out.frame->format = AV_SAMPLE_FMT_FLTP;
        out.frame->sample_rate = rate;
        av_channel_layout_copy(&out.frame->ch_layout, &out.encoder->ch_layout);
        if ((status = av_frame_get_buffer(out.frame, 0)) < 0)
            return fail(QStringLiteral("メモリが足りません"), status);
        for (int c = 0; c < channels; ++c) {
            auto *plane = reinterpret_cast<float *>(out.frame->data[c]);
            for (qint64 i = 0; i < frames; ++i)
                plane[i] = std::clamp(sum[size_t(i) * size_t(channels) + size_t(c)], -1.0f, 1.0f);
        }
        out.frame->pts = pts;
        pts += frames;
        if ((status = out.encode(out.frame)) < 0)
            return fail(QStringLiteral("AAC に変換できません"), status);
    }
    if (pts == 0)
        return fail(QStringLiteral("音声トラックに音が入っていません"), 0);
    if ((status = out.encode(nullptr)) < 0)
        return fail(QStringLiteral("AAC に変換できません"), status);
    if ((status = av_write_trailer(out.format)) < 0)
        return fail(QStringLiteral("M4A ファイルを書き出せません"), status);
    if ((status = avio_closep(&out.format->pb)) < 0)
        return fail(QStringLiteral("M4A ファイルを書き出せません"), status);

    QFile::remove(output);
    if (!QFile::rename(partial, output)) {
        QFile::remove(partial);
        return mixError(QStringLiteral("M4A ファイルを置けません"));
    }
    return {};
}

} // namespace vintrel::ffmpeg
