#include "audiocheck.h"

#include "Vintrel/platform/audiodecoder.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <sndfile.h>

namespace vintrel::test {

Track readTrack(const QString &path)
{
    Track track;
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return track;
    track.rate = info.samplerate;
    track.channels = info.channels;
    std::vector<float> block(size_t(4096) * size_t(info.channels));
    sf_count_t n;
    while ((n = sf_readf_float(file, block.data(), 4096)) > 0)
        for (sf_count_t i = 0; i < n; ++i)
            track.first.push_back(block[size_t(i) * size_t(info.channels)]);
    sf_close(file);
    track.ok = true;
    return track;
}

Track decodeTrack(const QString &path)
{
    Track track;
    AudioDecoder decoder;
    if (!decoder.decode(path, &track.first))
        return track;
    track.ok = true;
    track.rate = AudioDecoder::targetRate;
    track.channels = 1;
    return track;
}

namespace {
std::pair<size_t, size_t> span(const Track &track, double from, double to)
{
    const size_t a = std::min(track.first.size(), size_t(std::max(0.0, from) * track.rate));
    const size_t b = std::min(track.first.size(), size_t(std::max(0.0, to) * track.rate));
    return {a, std::max(a, b)};
}
} // namespace

double toneAmplitude(const Track &track, double frequency, double from, double to)
{
    const auto [a, b] = span(track, from, to);
    const size_t n = b - a;
    if (n == 0)
        return 0;
    const double w = 2 * M_PI * frequency / track.rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = a; i < b; ++i) {
        const double s = track.first[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(n);
}

double toneCoverage(const Track &track, double frequency, double from, double to, double threshold)
{
    int windows = 0, hits = 0;
    for (double t = from; t + 0.25 <= to + 1e-9; t += 0.25) {
        ++windows;
        if (toneAmplitude(track, frequency, t, t + 0.25) > threshold)
            ++hits;
    }
    return windows ? double(hits) / windows : 0.0;
}

double peakBetween(const Track &track, double from, double to)
{
    const auto [a, b] = span(track, from, to);
    double peak = 0;
    for (size_t i = a; i < b; ++i)
        peak = std::max(peak, double(std::fabs(track.first[i])));
    return peak;
}

double longestSilence(const Track &track, double from, double to)
{
    const auto [a, b] = span(track, from, to);
    size_t best = 0, run = 0;
    for (size_t i = a; i < b; ++i) {
        run = track.first[i] == 0.0f ? run + 1 : 0;
        best = std::max(best, run);
    }
    return double(best) / track.rate;
}

std::vector<double> clickTimes(const Track &track, double threshold, double quiet)
{
    std::vector<double> times;
    const size_t quietFrames = size_t(quiet * track.rate);
    size_t below = quietFrames; // the start counts as quiet
    for (size_t i = 0; i < track.first.size(); ++i) {
        if (std::fabs(track.first[i]) > threshold) {
            if (below >= quietFrames)
                times.push_back(double(i) / track.rate);
            below = 0;
        } else {
            ++below;
        }
    }
    return times;
}

bool writeClickWav(const QString &path, const std::vector<double> &times, double seconds, int rate, int channels)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t frames = sf_count_t(seconds * rate);
    std::vector<float> data(size_t(frames) * size_t(channels), 0.0f);
    for (const double at : times) {
        const sf_count_t first = sf_count_t(at * rate);
        for (sf_count_t i = 0; i < rate / 200 && first + i < frames; ++i) {
            const float v = float(0.8 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));
            for (int c = 0; c < channels; ++c)
                data[size_t(first + i) * size_t(channels) + size_t(c)] = v;
        }
    }
    const bool ok = sf_writef_float(file, data.data(), frames) == frames;
    sf_close(file);
    return ok;
}

bool writeToneCaf(const QString &path, int rate, int channels, double frequency, double seconds, double amplitude)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t frames = sf_count_t(seconds * rate);
    std::vector<float> data(size_t(frames) * size_t(channels));
    for (sf_count_t i = 0; i < frames; ++i) {
        const float v = frequency > 0 ? float(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate)) : 0.0f;
        for (int c = 0; c < channels; ++c)
            data[size_t(i) * size_t(channels) + size_t(c)] = v;
    }
    const bool ok = sf_writef_float(file, data.data(), frames) == frames;
    sf_close(file);
    return ok;
}

} // namespace vintrel::test
