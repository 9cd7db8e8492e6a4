#include "mediainput.h"

#include "Vintrel/shared/files.h"

#include <QFile>
#include <QIODevice>
#include <algorithm>
#include <cstring>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

namespace vintrel::ffmpeg {

namespace {

constexpr int kBufferSize = 64 * 1024;

struct FileSource {
    int fd = -1;
    ~FileSource()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int readSource(void *opaque, uint8_t *buffer, int size)
{
    auto *source = static_cast<FileSource *>(opaque);
    for (;;) {
        const ssize_t n = ::read(source->fd, buffer, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        return n == 0 ? AVERROR_EOF : int(n);
    }
}

int64_t seekSource(void *opaque, int64_t offset, int whence)
{
    auto *source = static_cast<FileSource *>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(source->fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(source->fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

// No allowed demuxer needs another file; should one ask, it gets none.
int refuseOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **)
{
    return AVERROR(EPERM);
}

void freeIo(AVIOContext *io)
{
    if (!io)
        return;
    delete static_cast<FileSource *>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

// A read-only I/O context over our own reader, with its buffer; null when out of memory.
AVIOContext *newReader(void *opaque, int (*read)(void *, uint8_t *, int), int64_t (*seek)(void *, int64_t, int))
{
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    AVIOContext *io = buffer ? avio_alloc_context(buffer, kBufferSize, 0, opaque, read, nullptr, seek) : nullptr;
    if (!io)
        av_free(buffer);
    return io;
}

AVIOContext *ioFor(int fd)
{
    auto *source = new FileSource{fd};
    AVIOContext *io = newReader(source, readSource, seekSource);
    if (!io)
        delete source;
    return io;
}

} // namespace

const char *allowedMediaFormats()
{
    return "mov,caf,wav,w64,mp3,aac,flac,ogg,aiff,asf,amr,matroska";
}

bool isAllowedMediaFormat(const char *name)
{
    return name && av_match_list(name, allowedMediaFormats(), ',') > 0;
}

void MediaInputCloser::operator()(AVFormatContext *context) const
{
    AVIOContext *io = context ? context->pb : nullptr;
    avformat_close_input(&context);
    freeIo(io);
}

int openMediaInput(const QString &path, MediaInput *input)
{
    input->reset();
    const int fd = openPlainFile(path);
    if (fd < 0)
        return AVERROR(errno ? errno : EINVAL);
    AVIOContext *io = ioFor(fd);
    if (!io) {
        ::close(fd);
        return AVERROR(ENOMEM);
    }
    AVFormatContext *context = avformat_alloc_context();
    if (!context) {
        freeIo(io);
        return AVERROR(ENOMEM);
    }
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = refuseOpen;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "format_whitelist", allowedMediaFormats(), 0);
    // MPEG-4 references to other files stay unread.
    av_dict_set(&options, "enable_drefs", "0", 0);
    // The name only counts for the demuxer's choice by extension; it is never opened.
    const QByteArray name = QFile::encodeName(path.mid(path.lastIndexOf(u'/') + 1));
    const int rc = avformat_open_input(&context, name.constData(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        // FFmpeg freed the context, not the I/O it was given.
        freeIo(io);
        return rc == AVERROR(EINVAL) ? AVERROR_INVALIDDATA : rc;
    }
    input->reset(context);
    return 0;
}

namespace {
int readDevice(void *opaque, uint8_t *buffer, int size)
{
    const qint64 n = static_cast<QIODevice *>(opaque)->read(reinterpret_cast<char *>(buffer), size);
    if (n < 0)
        return AVERROR(EIO);
    return n == 0 ? AVERROR_EOF : int(n);
}
} // namespace

bool allowedContainer(QIODevice *device, const QByteArray &name)
{
    AVIOContext *io = newReader(device, readDevice, nullptr);
    if (!io)
        return false;
    const AVInputFormat *format = nullptr;
    const int rc = av_probe_input_buffer2(io, &format, name.constData(), nullptr, 0, 0);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return rc >= 0 && format && isAllowedMediaFormat(format->name);
}

} // namespace vintrel::ffmpeg
