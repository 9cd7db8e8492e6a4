#pragma once
// The module's side of mixAudioFiles (audiomixer.h), which says what it does.
#include "Vintrel/shared/error.h"

#include <QString>
#include <QStringList>

namespace vintrel::ffmpeg {

Result<void> mixAudioFiles(const QStringList &inputs, const QString &output);

} // namespace vintrel::ffmpeg
