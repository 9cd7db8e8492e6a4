#pragma once
// Decoding of any audio or video file FFmpeg can read into 16 kHz mono
// 32-bit float samples (the form speech recognition takes).
#include "Vintrel/shared/error.h"

#include <QString>
#include <cstdint>
#include <vector>

namespace vintrel {

class AudioDecoder {
public:
    enum class Failure {
        None,
        Open,        // the file cannot be opened or holds no audio stream
        NoConverter, // no decoder or resampler for the stream's format
        Read,        // the file breaks off or is damaged somewhere inside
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
    // Stops with a failure rather than returning a partial track.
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
