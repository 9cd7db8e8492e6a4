#include "mediaengine.h"

#include "modules.h"

namespace vintrel {

MediaEngine *mediaEngine(QString *why)
{
    using Entry = MediaEngine *(*)();
    QString reason;
    const auto entry = reinterpret_cast<Entry>(moduleEntry(QString::fromLatin1(kMediaModule), kMediaEntry, &reason));
    if (!entry) {
        if (why)
            *why = reason;
        return nullptr;
    }
    return entry();
}

} // namespace vintrel
