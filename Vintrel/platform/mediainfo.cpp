#include "mediainfo.h"

#include "mediainput.h"

#include <cmath>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace vintrel {

namespace {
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
