#pragma once
// Reading tracks back for checks: libsndfile for CAF (never sox: it misreads
// float CAF), FFmpeg for the mixed M4A, and a Goertzel filter for tones.
#include <QString>
#include <vector>

namespace vintrel::test {

struct Track {
    bool ok = false;
    int rate = 0;
    int channels = 0;
    std::vector<float> first; // the first channel
    double seconds() const { return rate > 0 ? double(first.size()) / rate : 0.0; }
};

Track readTrack(const QString &path);
// The whole file decoded to 16 kHz mono through FFmpeg.
Track decodeTrack(const QString &path);

// Amplitude of the `frequency` component over [from, to) seconds: about the
// sine's amplitude when it is there, near 0 when not.
double toneAmplitude(const Track &track, double frequency, double from, double to);
// The share of 0.25 s windows in [from, to) where the tone's amplitude is
// above `threshold` (a few milliseconds of underrun cannot spoil it).
double toneCoverage(const Track &track, double frequency, double from, double to, double threshold);
double peakBetween(const Track &track, double from, double to);
// The longest stretch of exact zeros within [from, to), in seconds.
double longestSilence(const Track &track, double from, double to);

// Onsets of clicks: the first sample above `threshold` after at least
// `quiet` seconds below it, in seconds from the track's start.
std::vector<double> clickTimes(const Track &track, double threshold = 0.3, double quiet = 0.2);
// A 16-bit WAV of 5 ms clicks (1 kHz, amplitude 0.8) at the given times, for paplay.
bool writeClickWav(const QString &path, const std::vector<double> &times, double seconds, int rate = 44100,
                   int channels = 2);

// A CAF fixture of a sine (amplitude on every channel); frequency 0 writes silence.
bool writeToneCaf(const QString &path, int rate, int channels, double frequency, double seconds,
                  double amplitude = 0.5);

} // namespace vintrel::test
