#pragma once
// FFmpeg's failure codes told in Japanese: its own texts are English and the
// views show a failure's text unchanged.
#include <QString>

namespace vintrel::ffmpeg {

QString avErrorText(int code);

} // namespace vintrel::ffmpeg
