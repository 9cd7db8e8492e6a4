#include "mediainfo.h"

#include <QFile>
#include <cmath>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace vintrel {

namespace {
struct InputCloser {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};

std::optional<double> finiteSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return std::nullopt;
    return seconds;
}
} // namespace

std::optional<double> mediaDuration(const QString &path)
{
    // The "file:" protocol keeps a name such as "http:x" or "pipe:1" from
    // being read as anything but a local path.
    const QByteArray url = "file:" + QFile::encodeName(path);
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, url.constData(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext, InputCloser> context(raw);
    if (avformat_find_stream_info(context.get(), nullptr) < 0)
        return std::nullopt;
    if (context->duration != AV_NOPTS_VALUE && context->duration >= 0)
        return finiteSeconds(double(context->duration) / AV_TIME_BASE);
    // Some containers only know the length per stream.
    double longest = -1;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        if (stream->duration == AV_NOPTS_VALUE || stream->duration < 0)
            continue;
        longest = std::max(longest, double(stream->duration) * av_q2d(stream->time_base));
    }
    if (longest < 0)
        return std::nullopt;
    return finiteSeconds(longest);
}

} // namespace vintrel
