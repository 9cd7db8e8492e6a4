#include "screensampler.h"

#include <QDir>

namespace vintrel {

// Placeholder until the X11 sampler lands.
bool ScreenSampler::screenCaptureAllowed()
{
    return false;
}

void ScreenSampler::start(const QString &dir)
{
    QDir().mkpath(dir + QStringLiteral("/slides"));
    m_count = 0;
}

void ScreenSampler::stop() {}

} // namespace vintrel
