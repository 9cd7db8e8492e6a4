#pragma once
// What the media module (libvintrel-media.so, FFmpeg) does for the app. The
// app's media classes (audiodecoder.h, audiomixer.h, mediainfo.h,
// mediainput.h) hand their work to it; only the module links FFmpeg.
#include "Vintrel/shared/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

class QIODevice;

namespace vintrel {

// The work of one AudioStream (audiodecoder.h), method for method.
class AudioStreamEngine {
public:
    virtual ~AudioStreamEngine() = default;
    virtual bool open(const QString &path) = 0;
    virtual int sampleRate() const = 0;
    virtual int channels() const = 0;
    virtual int64_t announcedFrames() const = 0;
    virtual bool setOutput(int rate, int channels) = 0;
    virtual bool fill(int64_t frames) = 0;
    virtual int64_t available() const = 0;
    virtual const float *data() const = 0;
    virtual void consume(int64_t frames) = 0;
    virtual bool finished() const = 0;
    // AudioStream::Failure's value.
    virtual int failure() const = 0;
    virtual int errorCode() const = 0;
    virtual QString errorText() const = 0;
};

// Interleaved float samples from one rate and channel count to another; the
// resampler's history runs on from one buffer to the next.
class SampleConverter {
public:
    virtual ~SampleConverter() = default;
    // Frames written to `out` (room for `capacity`), negative on failure.
    virtual int convert(const float *in, int frames, float *out, int capacity) = 0;
};

class MediaEngine {
public:
    virtual ~MediaEngine() = default;
    // mediaDuration (mediainfo.h).
    virtual std::optional<double> duration(const QString &path) = 0;
    // mixAudioFiles (audiomixer.h).
    virtual Result<void> mix(const QStringList &inputs, const QString &output) = 0;
    virtual std::unique_ptr<AudioStreamEngine> audioStream() = 0;
    // The header of the file's first audio stream: 0, or FFmpeg's negative
    // error code with its text in `why`.
    virtual int probe(const QString &path, int *sampleRate, int64_t *frames, QString *why) = 0;
    // Whether FFmpeg, reading `device` from its start, chooses an allowed
    // demuxer for a source called `name` (mediainput.h).
    virtual bool allowedContainer(QIODevice *device, const QByteArray &name) = 0;
    // Null when no converter can be made for these formats.
    virtual std::unique_ptr<SampleConverter> converter(int fromRate, int fromChannels, int toRate, int toChannels) = 0;
};

// The module's file name and its one entry point (a function returning the
// process's MediaEngine); the number changes with the interface above.
inline constexpr char kMediaModule[] = "libvintrel-media.so";
inline constexpr char kMediaEntry[] = "vintrel_media_engine_1";

// The engine, the module loaded on first use (any thread). Null when it is
// missing, with `why` set to the reason in Japanese.
MediaEngine *mediaEngine(QString *why = nullptr);

} // namespace vintrel
