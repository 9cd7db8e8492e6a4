#include "mediainfo.h"

#include "mediaengine.h"

namespace vintrel {

std::optional<double> mediaDuration(const QString &path)
{
    // Without the media module no file can be measured.
    MediaEngine *engine = mediaEngine();
    return engine ? engine->duration(path) : std::nullopt;
}

} // namespace vintrel
