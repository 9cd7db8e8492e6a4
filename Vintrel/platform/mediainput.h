#pragma once
// The player's FFmpeg never opens a library file by its path: it reads a
// device over the descriptor the app opened and checked (files.h), and only
// when the demuxer it will choose is an allowed one (media/mediainput.h).
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <memory>

namespace vintrel {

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
