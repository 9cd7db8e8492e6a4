#pragma once
// Recording from the sound server: the microphone (the default input that is
// not a monitor) and the other side (the default output's monitor). One
// AudioCapture is one connection with at most one record stream; its buffers
// arrive on the connection's own thread, its device notices on the main thread.
#include "Vintrel/shared/error.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

namespace vintrel {

// Interleaved 32-bit float at a rate and channel count.
struct AudioFormat {
    int sampleRate = 0;
    int channels = 0;

    bool isValid() const { return sampleRate > 0 && channels > 0; }
    bool operator==(const AudioFormat &) const = default;
};

// The clock capture times are told on: monotonic, shared by every track.
using CaptureClock = std::chrono::steady_clock;

// One block of interleaved float samples; valid only during the callback.
struct AudioBuffer {
    const float *data = nullptr;
    qint64 frames = 0;
    AudioFormat format;
    // When the source captured the first frame, by the sound server's own
    // timing (not when it reached us); the clock's epoch when unknown.
    CaptureClock::time_point captured{};
    // How far the capture was behind the sound when it read this buffer:
    // the server's latency at that read, in seconds (0 when unknown).
    double lag = 0;
};

class AudioCapture : public QObject {
    Q_OBJECT
public:
    enum class Source {
        Microphone, // the default source unless it is a monitor; else the first real input
        Output,     // the monitor of the default sink
    };
    // The stage a failure happened at, kept in Error::domain so that callers
    // can word it their own way; Error::code is the server's error number.
    static inline const QString connectDomain = QStringLiteral("audio.connect");
    static inline const QString deviceDomain = QStringLiteral("audio.device");
    static inline const QString formatDomain = QStringLiteral("audio.format");
    static inline const QString streamDomain = QStringLiteral("audio.stream");
    static inline const QString startDomain = QStringLiteral("audio.start");

    // Runs on the capture thread for every buffer.
    using BufferCallback = std::function<void(const AudioBuffer &)>;
    using Factory = std::function<std::unique_ptr<AudioCapture>()>;

    using QObject::QObject;
    ~AudioCapture() override = default;

    // The PulseAudio implementation (also served by PipeWire).
    static std::unique_ptr<AudioCapture> create();

    // Connects to the sound server and starts listening for device changes.
    // Blocks for at most a few seconds. Once connected, a server that goes
    // away (a crash, a restart) is connected to again in the background, and
    // the devices it offers when it is back are told as changes.
    virtual Result<void> connect() = 0;
    // The name of the device a stream for `source` would record from; a
    // deviceDomain error with code 0 when there is none.
    virtual Result<QString> deviceName(Source source) = 0;
    // That device's own rate and channel count.
    virtual Result<AudioFormat> deviceFormat(Source source) = 0;
    // Makes the record stream and connects it, paused (stream failures).
    // `framesPerBuffer` > 0 cuts the data into buffers of exactly that many
    // frames (the rest is handed over at stop or before a gap); 0 hands it
    // over about a tenth of a second at a time. Every buffer carries its
    // capture time.
    virtual Result<void> open(Source source, const AudioFormat &format, int framesPerBuffer,
                              BufferCallback callback) = 0;
    // Lets the opened stream run (start failures).
    virtual Result<void> start() = 0;
    // Ends the stream; the data already received is handed over first. When it
    // returns, no callback runs or will run.
    virtual void stop() = 0;

signals:
    // The input to record from changed or went away, or the stream failed or moved.
    void inputChanged();
    // The default output changed (or went away).
    void outputChanged();
};

} // namespace vintrel
