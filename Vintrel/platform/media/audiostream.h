#pragma once
// One file's first audio stream decoded with FFmpeg (the module's side of
// AudioStream and AudioDecoder, audiodecoder.h).
#include "Vintrel/platform/audiodecoder.h"
#include "Vintrel/platform/mediaengine.h"

#include <memory>

namespace vintrel::ffmpeg {

class FfmpegAudioStream final : public AudioStreamEngine {
public:
    FfmpegAudioStream();
    ~FfmpegAudioStream() override;

    bool open(const QString &path) override;
    int sampleRate() const override;
    int channels() const override;
    int64_t announcedFrames() const override;
    bool setOutput(int rate, int channels) override;
    bool fill(int64_t frames) override;
    int64_t available() const override;
    const float *data() const override;
    void consume(int64_t frames) override;
    bool finished() const override;
    int failure() const override;
    int errorCode() const override;
    QString errorText() const override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The header of the first audio stream (MediaEngine::probe).
int probeAudio(const QString &path, int *sampleRate, int64_t *frames, QString *why);

} // namespace vintrel::ffmpeg
