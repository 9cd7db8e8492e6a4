#include "audiomixer.h"

#include "mediaengine.h"

namespace vintrel {

Result<void> mixAudioFiles(const QStringList &inputs, const QString &output)
{
    QString why;
    MediaEngine *engine = mediaEngine(&why);
    if (!engine)
        return Error{QStringLiteral("AudioMixer"), 1, why};
    return engine->mix(inputs, output);
}

} // namespace vintrel
