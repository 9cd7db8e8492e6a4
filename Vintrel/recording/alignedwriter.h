#pragma once
// The one writer of a track file (CAF, 32-bit float). Takes buffers in any
// format, converts them to the file's, counts the frames written and keeps the
// track aligned with the time since its start: a buffer that carries its
// capture time goes where that time puts it (silence before it when the
// source produced nothing for a while, or started late), and after an
// interruption the track can be filled with silence up to now. Every
// operation runs under one lock: the capture threads and the main thread
// share it.
#include "Vintrel/platform/audiocapture.h"
#include "Vintrel/shared/error.h"

#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace vintrel {

class SampleConverter;

class AlignedWriter {
public:
    // Alignment runs on the monotonic clock: a step of the wall clock (NTP,
    // a manual change) must neither pad hours of silence nor skip any.
    using Clock = CaptureClock;
    // A timed buffer this late against the track (after its first) gets
    // silence before it: its source produced nothing for a while. Less is
    // the timing's own unsteadiness, or a device clock that runs a little
    // slow or fast against ours (commonly up to a few hundred ppm).
    static constexpr double lateSeconds = 0.005;
    // Such smaller differences are followed without silence: each buffer is
    // stretched or squeezed by at most this share of its length (1000 ppm,
    // far below what an ear hears) until the track is back in place. Within
    // followFromSeconds the track is taken as in place; a track more than
    // followUpToSeconds ahead was given its sound early in large blocks (a
    // virtual device) and is left so.
    static constexpr double followShare = 0.001;
    static constexpr double followFromSeconds = 0.001;
    static constexpr double followUpToSeconds = 0.02;
    // Samples are collected in memory and reach the file, with a current
    // header, at least this often: a killed capture loses at most about this
    // much, and the disk sees a few large writes a second.
    static constexpr double flushSeconds = 0.5;

    // Creates `path` as a CAF file of 32-bit float samples in `format` and a
    // writer on it. The header is kept current as the samples reach the
    // file, so a file of a capture that was killed stays readable.
    static Result<std::shared_ptr<AlignedWriter>> create(const QString &path, const AudioFormat &format);

    // Takes over a file already open for writing in `format`.
    AlignedWriter(SNDFILE *file, const AudioFormat &format);
    ~AlignedWriter();
    AlignedWriter(const AlignedWriter &) = delete;
    AlignedWriter &operator=(const AlignedWriter &) = delete;

    // Appends one buffer, converted when its format is not the file's. Never
    // fails outward: what cannot be converted or written is dropped. A buffer
    // with a capture time is placed by it: the first one of the track at its
    // true time after started() (what lies before started() is left out),
    // later ones after silence when they are more than lateSeconds late,
    // and otherwise stretched or squeezed a little towards their place.
    // Audio is never cut: a track far ahead of its timing stays so. Only
    // sound for time that padToNow() filled is left out (the silence stays,
    // and what follows it stays in place).
    void write(const AudioBuffer &buffer);
    // Appends silence until the track is as long as the time since started().
    // A stream that then starts anew (another device, a new server) may
    // hand over sound from a little before it started.
    void padToNow();
    // Cuts what lies beyond the time since started(). Some sources (virtual
    // devices, the monitor of an output) deliver sound ahead of the clock in
    // large blocks; at the stop, that future must not make the track outlast
    // the capture. A real device is never ahead, so this cuts nothing there.
    void trimToNow();
    // Writes what is collected to the file and brings its header up to date.
    void flush();

    // A write to the file that failed: the system's error number and, for a
    // full disk, the space left there then (-1 when unknown).
    struct WriteFailure {
        int error = 0;
        qint64 freeBytes = -1;
    };
    // The last write failed (what the file holds so far stays readable);
    // absent once a later write succeeds.
    std::optional<WriteFailure> writeFailure() const;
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
    // How far behind the sound the capture of this track has been at worst,
    // in seconds (the largest lag of the buffers written).
    double worstLag() const;

private:
    void writeFrames(const float *data, qint64 frames);
    void writeFollowing(const float *data, qint64 frames, qint64 late);
    void appendSilence(qint64 frames);
    void collected();
    void flushLocked();
    bool makeConverter(const AudioFormat &from);
    void freeConverter();

    mutable std::mutex m_lock;
    SNDFILE *m_file = nullptr;
    QString m_path;
    std::optional<WriteFailure> m_failure;
    const AudioFormat m_format;
    std::unique_ptr<SampleConverter> m_converter;
    AudioFormat m_converterFrom;
    bool m_hasConverterFrom = false;
    qint64 m_frames = 0;     // in the file and collected
    bool m_padded = false;   // padToNow() filled the track's end, and no sound came after it yet
    qint64 m_fileFrames = 0; // in the file
    Clock::time_point m_started;
    Clock::time_point m_flushed;
    float m_peak = 0.0f;
    double m_worstLag = 0;
    std::vector<float> m_output;
    std::vector<float> m_stretched;
    std::vector<float> m_collected; // samples not yet in the file
};

} // namespace vintrel
