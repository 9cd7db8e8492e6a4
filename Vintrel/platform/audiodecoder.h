#pragma once
// Decoding of an audio or video file in an allowed container into 16 kHz mono
// 32-bit float samples (the form speech recognition takes).
#include "Vintrel/shared/error.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace vintrel {

// One local file's first audio stream, decoded on demand and converted to
// interleaved float at a chosen rate and channel count. Pull-based, so a long
// file never has to sit in memory whole.
class AudioStream {
public:
    enum class Failure {
        None,
        Open,        // the file cannot be opened or holds no audio stream
        NoConverter, // no decoder or resampler for the stream's format
        Read,        // the file breaks off, cannot be read on, or nothing in it decodes
    };

    AudioStream();
    ~AudioStream();
    AudioStream(const AudioStream &) = delete;
    AudioStream &operator=(const AudioStream &) = delete;

    // Opens a plain file through its descriptor, with the demuxers of the
    // allowed audio containers only (mediainput.h): never as a URL, never a
    // playlist or anything else that names further files.
    bool open(const QString &path);
    // The decoder's rate and channels, and the length the file announces in
    // its own frames (0 when unknown).
    int sampleRate() const;
    int channels() const;
    int64_t announcedFrames() const;

    // Converts to `rate` and `channels`; fewer channels are the average of the
    // input's, never louder than they are. Call once, after open().
    bool setOutput(int rate, int channels);

    // Decodes until `frames` output frames wait or the input has ended; false
    // on a failure (the file cannot be read on, or nothing in it decodes),
    // with what was decoded before it kept. A packet the decoder rejects is
    // skipped and its time kept as silence.
    bool fill(int64_t frames);
    int64_t available() const;
    const float *data() const;
    void consume(int64_t frames);
    bool finished() const;

    Failure failure() const;
    int errorCode() const;
    QString errorText() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

class AudioDecoder {
public:
    enum class Failure {
        None,
        Open,        // the file cannot be opened or holds no audio stream
        NoConverter, // no decoder or resampler for the stream's format
        Read,        // the file breaks off, cannot be read on, or nothing in it decodes
        TooLong,     // more samples than a signed 32-bit count holds
    };

    struct Info {
        int64_t frames = 0;  // announced length in the file's own frames (0 when unknown)
        int sampleRate = 0;  // the file's sample rate (0 when unknown)
        double duration() const { return sampleRate > 0 ? double(frames) / sampleRate : 0.0; }
    };

    // Samples of a track may not exceed what a signed 32-bit count holds.
    static constexpr int64_t maxSamples = INT32_MAX;
    static constexpr int targetRate = 16000;

    // Opens the file and reads its header: length and sample rate of the
    // first audio stream. On failure `failure()` and `errorText()` say why.
    bool probe(const QString &path, Info *info);

    // The whole first audio stream as 16 kHz mono floats (channels averaged).
    // Stops with a failure rather than returning a partial track when the
    // file cannot be read to its end; damaged packets inside are skipped.
    bool decode(const QString &path, std::vector<float> *samples);

    Failure failure() const { return m_failure; }
    // FFmpeg's error code of the failure (0 when it has none).
    int errorCode() const { return m_code; }
    // FFmpeg's reason, in its own words.
    QString errorText() const { return m_text; }

    // Room reserved up front for a file whose header announces `frames` at
    // `rate`: what the header promises plus one second, but never so much that
    // a lying header alone can exhaust memory.
    static int64_t reserveFor(int64_t frames, int rate);

private:
    bool fail(Failure failure, int code, const QString &text);

    Failure m_failure = Failure::None;
    int m_code = 0;
    QString m_text;
};

} // namespace vintrel
