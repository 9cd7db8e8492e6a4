#pragma once
// FFmpeg never opens a library file by its path: it reads the descriptor the
// app opened and checked (files.h), and only with the demuxers of the audio
// containers the app writes or imports. A playlist (HLS, ffconcat, m3u) or an
// image sequence names further files that FFmpeg would open by path, outside
// every check, so those are never chosen.
#include <QByteArray>
#include <QString>
#include <memory>

struct AVFormatContext;
class QIODevice;

namespace vintrel::ffmpeg {

// FFmpeg's names of the allowed demuxers, comma-separated: what the app writes
// (MPEG-4 audio, CAF) and what import offers (WAV, MP3, AAC, FLAC, Ogg, AIFF,
// WMA, AMR, 3GP, WebM/Matroska).
const char *allowedMediaFormats();
// A demuxer name as FFmpeg gives it ("mov,mp4,m4a,3gp,3g2,mj2") is allowed.
bool isAllowedMediaFormat(const char *name);

struct MediaInputCloser {
    void operator()(AVFormatContext *context) const;
};
using MediaInput = std::unique_ptr<AVFormatContext, MediaInputCloser>;

// Opens a plain file for FFmpeg (avformat_open_input done, stream info not
// yet read). Returns 0, or FFmpeg's negative error code: a file that is not
// plain gives its errno, a container not allowed AVERROR_INVALIDDATA.
int openMediaInput(const QString &path, MediaInput *input);

// The choice the player's FFmpeg makes when it opens `device` for a source
// called `name`: whether that demuxer is allowed.
bool allowedContainer(QIODevice *device, const QByteArray &name);

} // namespace vintrel::ffmpeg
