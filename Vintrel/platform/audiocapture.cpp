#include "audiocapture.h"

#include "pulseaudiocapture.h"

namespace vintrel {

std::unique_ptr<AudioCapture> AudioCapture::create()
{
    return std::make_unique<PulseAudioCapture>();
}

} // namespace vintrel
