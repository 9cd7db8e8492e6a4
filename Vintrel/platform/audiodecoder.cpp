#include "audiodecoder.h"

#include "mediaengine.h"

#include <algorithm>
#include <cmath>

namespace vintrel {

namespace {
// a * b / c rounded to the nearest, halves away from zero, without overflow
// (FFmpeg's av_rescale for the lengths here).
int64_t rescale(int64_t a, int64_t b, int64_t c)
{
    if (c <= 0)
        return INT64_MIN;
    const __int128 product = __int128(a) * b;
    const __int128 half = c / 2;
    const __int128 result = product >= 0 ? (product + half) / c : -((-product + half) / c);
    if (result > INT64_MAX || result < INT64_MIN)
        return INT64_MIN;
    return int64_t(result);
}
} // namespace

bool AudioDecoder::fail(Failure failure, int code, const QString &text)
{
    m_failure = failure;
    m_code = code;
    m_text = text;
    return false;
}

int64_t AudioDecoder::reserveFor(int64_t frames, int rate)
{
    // An hour of samples up front at most; a longer file grows as it is read.
    constexpr int64_t cap = int64_t(targetRate) * 3600;
    if (frames <= 0 || rate <= 0)
        return targetRate;
    const int64_t announced = rescale(frames, targetRate, rate);
    return std::min(announced, cap) + targetRate;
}

bool AudioDecoder::probe(const QString &path, Info *info)
{
    m_failure = Failure::None;
    m_code = 0;
    m_text.clear();
    QString why;
    MediaEngine *engine = mediaEngine(&why);
    if (!engine)
        return fail(Failure::Open, 0, why);
    int rate = 0;
    int64_t frames = 0;
    const int rc = engine->probe(path, &rate, &frames, &why);
    if (rc < 0)
        return fail(Failure::Open, rc, why);
    info->sampleRate = rate;
    info->frames = frames;
    return true;
}

// The work is the media module's; without it every open fails and says why.
struct AudioStream::Private {
    std::unique_ptr<AudioStreamEngine> engine;
    QString missing;
};

AudioStream::AudioStream() : d(std::make_unique<Private>())
{
    if (MediaEngine *engine = mediaEngine(&d->missing))
        d->engine = engine->audioStream();
}

AudioStream::~AudioStream() = default;

bool AudioStream::open(const QString &path) { return d->engine && d->engine->open(path); }
int AudioStream::sampleRate() const { return d->engine ? d->engine->sampleRate() : 0; }
int AudioStream::channels() const { return d->engine ? d->engine->channels() : 0; }
int64_t AudioStream::announcedFrames() const { return d->engine ? d->engine->announcedFrames() : 0; }
bool AudioStream::setOutput(int rate, int channels) { return d->engine && d->engine->setOutput(rate, channels); }
bool AudioStream::fill(int64_t frames) { return d->engine && d->engine->fill(frames); }
int64_t AudioStream::available() const { return d->engine ? d->engine->available() : 0; }
const float *AudioStream::data() const { return d->engine ? d->engine->data() : nullptr; }
void AudioStream::consume(int64_t frames)
{
    if (d->engine)
        d->engine->consume(frames);
}
bool AudioStream::finished() const { return !d->engine || d->engine->finished(); }

AudioStream::Failure AudioStream::failure() const
{
    return d->engine ? Failure(d->engine->failure()) : Failure::Open;
}
int AudioStream::errorCode() const { return d->engine ? d->engine->errorCode() : 0; }
QString AudioStream::errorText() const { return d->engine ? d->engine->errorText() : d->missing; }

bool AudioDecoder::decode(const QString &path, std::vector<float> *samples)
{
    m_failure = Failure::None;
    m_code = 0;
    m_text.clear();
    samples->clear();

    AudioStream stream;
    const auto streamFailed = [&] {
        samples->clear();
        const Failure f = stream.failure() == AudioStream::Failure::Open ? Failure::Open
            : stream.failure() == AudioStream::Failure::Read             ? Failure::Read
                                                                          : Failure::NoConverter;
        return fail(f, stream.errorCode(), stream.errorText());
    };
    if (!stream.open(path))
        return streamFailed();
    const int rate = stream.sampleRate();
    const int64_t frames = stream.announcedFrames();
    if (rate > 0 && rescale(frames, targetRate, rate) > maxSamples)
        return fail(Failure::TooLong, 0, QString());
    if (!stream.setOutput(targetRate, 1))
        return streamFailed();
    samples->reserve(size_t(reserveFor(frames, rate)));

    constexpr int64_t block = 1 << 16;
    while (!stream.finished()) {
        if (!stream.fill(block))
            return streamFailed();
        const int64_t n = stream.available();
        if (int64_t(samples->size()) + n > maxSamples) {
            samples->clear();
            return fail(Failure::TooLong, 0, QString());
        }
        samples->insert(samples->end(), stream.data(), stream.data() + n);
        stream.consume(n);
    }
    return true;
}

} // namespace vintrel
