#pragma once
// The one writer of a track file (CAF, 32-bit float). Takes buffers in any
// format, converts them to the file's, counts the frames written and, after an
// interruption, fills the track with silence up to the time elapsed since its
// start, so that tracks recorded side by side stay aligned. Every operation
// runs under one lock: the capture threads and the main thread share it.
#include "Vintrel/platform/audiocapture.h"
#include "Vintrel/shared/error.h"

#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

typedef struct sf_private_tag SNDFILE;
struct SwrContext;

namespace vintrel {

class AlignedWriter {
public:
    // Alignment runs on the monotonic clock: a step of the wall clock (NTP,
    // a manual change) must neither pad hours of silence nor skip any.
    using Clock = std::chrono::steady_clock;

    // Creates `path` as a CAF file of 32-bit float samples in `format` and a
    // writer on it. The header is kept current after every write, so a file
    // of a capture that was killed stays readable.
    static Result<std::shared_ptr<AlignedWriter>> create(const QString &path, const AudioFormat &format);

    // Takes over a file already open for writing in `format`.
    AlignedWriter(SNDFILE *file, const AudioFormat &format);
    ~AlignedWriter();
    AlignedWriter(const AlignedWriter &) = delete;
    AlignedWriter &operator=(const AlignedWriter &) = delete;

    // Appends one buffer, converted when its format is not the file's. Never
    // fails outward: what cannot be converted or written is dropped.
    void write(const AudioBuffer &buffer);
    // Appends silence until the track is as long as the time since started().
    void padToNow() { padToNow(0.0, 0.0); }
    // The same up to `lag` seconds before now, and only when more than `slack`
    // seconds are missing: a source that stops delivering while nothing
    // happens (the monitor of an idle output) keeps its track aligned without
    // silence going into audio that is merely late.
    void padToNow(double lag, double slack);
    // Cuts what lies beyond the time since started(). Some sources (virtual
    // devices, the monitor of an output) deliver sound ahead of the clock in
    // large blocks; at the stop, that future must not make the track outlast
    // the capture. A real device is never ahead, so this cuts nothing there.
    void trimToNow();
    // Finishes the file; later writes and pads do nothing.
    void close();

    // The track's time origin; the owner sets it once, right after the start.
    void setStarted(Clock::time_point started);
    Clock::time_point started() const;

    AudioFormat format() const { return m_format; }
    qint64 frames() const;
    bool isOpen() const;
    // The largest absolute sample value written so far (0 for silence), kept
    // while writing so that nobody needs to read the file back.
    float peak() const;

private:
    void writeFrames(const float *data, qint64 frames);
    bool makeConverter(const AudioFormat &from);
    void freeConverter();

    mutable std::mutex m_lock;
    SNDFILE *m_file = nullptr;
    const AudioFormat m_format;
    SwrContext *m_converter = nullptr;
    AudioFormat m_converterFrom;
    bool m_hasConverterFrom = false;
    qint64 m_frames = 0;
    Clock::time_point m_started;
    float m_peak = 0.0f;
    std::vector<float> m_output;
};

} // namespace vintrel
