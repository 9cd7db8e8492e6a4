#pragma once
// FFmpeg never opens a library file by its path: it reads the descriptor the
// app opened and checked (files.h), and only with the demuxers of the audio
// containers the app writes or imports. A playlist (HLS, ffconcat, m3u) or an
// image sequence names further files that FFmpeg would open by path, outside
// every check, so those are never chosen.
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <memory>

struct AVFormatContext;

namespace vintrel {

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

// A plain file as a read-only device for Qt's player, whose FFmpeg backend
// opens whatever demuxer the content asks for. open() reads and keeps the
// part of the file FFmpeg looks at to choose the demuxer and refuses a
// container not allowed; the device then serves exactly those bytes, so the
// player cannot be handed a different choice by a file changed in between.
class MediaFileDevice : public QIODevice {
public:
    // `name` is what the player will be told the source is called (its
    // extension counts in FFmpeg's choice). Null when the file is not plain
    // or its container is not allowed.
    static std::unique_ptr<MediaFileDevice> open(const QString &path, const QByteArray &name);
    ~MediaFileDevice() override;

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    MediaFileDevice(int fd, qint64 size);
    qint64 readFile(qint64 at, char *data, qint64 maxSize);

    int m_fd = -1;
    qint64 m_size = 0;
    QByteArray m_head; // what the demuxer was chosen by
    bool m_recording = false;
};

} // namespace vintrel
