#pragma once
// Mixing of audio files into one playable AAC-in-MPEG-4 (.m4a) file with FFmpeg.
#include "Vintrel/shared/error.h"

#include <QString>
#include <QStringList>

namespace vintrel {

// Decodes every input that FFmpeg can read (the others are skipped), brings
// them to one rate and channel count, adds them sample by sample from time 0
// (clamped to full scale) and encodes the sum with FFmpeg's native AAC encoder
// into `output` (MPEG-4 audio, "ipod" muxer). The result is as long as the
// longest input. `output` is written under a temporary name and renamed into
// place, so a failure leaves no torn file. Blocking: call it off the main thread.
Result<void> mixAudioFiles(const QStringList &inputs, const QString &output);

} // namespace vintrel
