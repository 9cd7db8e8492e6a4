#include "alignedwriter.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <sndfile.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace vintrel {

namespace {
constexpr qint64 silenceChunk = 48000; // frames per write of padding
}

Result<std::shared_ptr<AlignedWriter>> AlignedWriter::create(const QString &path, const AudioFormat &format)
{
    if (!format.isValid())
        return Error{QStringLiteral("AlignedWriter"), 1, QStringLiteral("音の形式がわからないため録音ファイルを作れません")};
    SF_INFO info{};
    info.samplerate = format.sampleRate;
    info.channels = format.channels;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return Error{QStringLiteral("AlignedWriter"), 1,
                     QStringLiteral("録音ファイルを作れません（") + QString::fromUtf8(sf_strerror(nullptr))
                         + QStringLiteral("）")};
    // The header is rewritten after each write: a capture that is killed
    // leaves a file whose header names every frame that reached the disk.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::make_shared<AlignedWriter>(file, format);
}

AlignedWriter::AlignedWriter(SNDFILE *file, const AudioFormat &format)
    : m_file(file), m_format(format), m_started(Clock::now())
{
}

AlignedWriter::~AlignedWriter()
{
    close();
}

void AlignedWriter::setStarted(Clock::time_point started)
{
    std::lock_guard guard(m_lock);
    m_started = started;
}

AlignedWriter::Clock::time_point AlignedWriter::started() const
{
    std::lock_guard guard(m_lock);
    return m_started;
}

qint64 AlignedWriter::frames() const
{
    std::lock_guard guard(m_lock);
    return m_frames;
}

bool AlignedWriter::isOpen() const
{
    std::lock_guard guard(m_lock);
    return m_file != nullptr;
}

float AlignedWriter::peak() const
{
    std::lock_guard guard(m_lock);
    return m_peak;
}

void AlignedWriter::close()
{
    std::lock_guard guard(m_lock);
    if (m_file) {
        sf_close(m_file);
        m_file = nullptr;
    }
    freeConverter();
}

// Under the lock.
void AlignedWriter::writeFrames(const float *data, qint64 frames)
{
    const sf_count_t written = sf_writef_float(m_file, data, frames);
    if (written <= 0)
        return;
    const size_t samples = size_t(written) * size_t(m_format.channels);
    float peak = m_peak;
    for (size_t i = 0; i < samples; ++i)
        peak = std::max(peak, std::fabs(data[i]));
    m_peak = peak;
    m_frames += written;
}

void AlignedWriter::freeConverter()
{
    if (m_converter)
        swr_free(&m_converter);
    m_converter = nullptr;
}

// Under the lock. A converter is made once per source format and keeps its
// resampler history from one buffer to the next.
bool AlignedWriter::makeConverter(const AudioFormat &from)
{
    freeConverter();
    m_converterFrom = from;
    m_hasConverterFrom = true;
    if (!from.isValid() || from.channels > 64)
        return false;
    AVChannelLayout inLayout{}, outLayout{};
    av_channel_layout_default(&inLayout, from.channels);
    av_channel_layout_default(&outLayout, m_format.channels);
    SwrContext *converter = nullptr;
    int status = swr_alloc_set_opts2(&converter, &outLayout, AV_SAMPLE_FMT_FLT, m_format.sampleRate, &inLayout,
                                     AV_SAMPLE_FMT_FLT, from.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (status < 0 || !converter || swr_init(converter) < 0) {
        swr_free(&converter);
        return false;
    }
    m_converter = converter;
    return true;
}

void AlignedWriter::write(const AudioBuffer &buffer)
{
    std::lock_guard guard(m_lock);
    if (!m_file || buffer.frames <= 0 || !buffer.data)
        return;
    if (buffer.format == m_format) {
        writeFrames(buffer.data, buffer.frames);
        return;
    }
    if (!m_hasConverterFrom || !(m_converterFrom == buffer.format))
        makeConverter(buffer.format);
    if (!m_converter || !buffer.format.isValid())
        return;
    const double ratio = double(m_format.sampleRate) / double(buffer.format.sampleRate);
    const qint64 capacity = qint64(uint32_t(double(buffer.frames) * ratio)) + 64;
    try {
        m_output.resize(size_t(capacity) * size_t(m_format.channels));
    } catch (const std::bad_alloc &) {
        return;
    }
    uint8_t *out[] = {reinterpret_cast<uint8_t *>(m_output.data())};
    const uint8_t *in[] = {reinterpret_cast<const uint8_t *>(buffer.data)};
    const int converted = swr_convert(m_converter, out, int(capacity), in, int(buffer.frames));
    if (converted > 0)
        writeFrames(m_output.data(), converted);
}

void AlignedWriter::padToNow(double lag, double slack)
{
    std::lock_guard guard(m_lock);
    if (!m_file)
        return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - m_started).count() - lag;
    const qint64 target = qint64(elapsed * double(m_format.sampleRate));
    qint64 missing = target - m_frames;
    if (missing < 1 || double(missing) <= slack * double(m_format.sampleRate))
        return;
    std::vector<float> silence(size_t(std::min(missing, silenceChunk)) * size_t(m_format.channels), 0.0f);
    while (missing >= 1) {
        const qint64 n = std::min(missing, silenceChunk);
        const sf_count_t written = sf_writef_float(m_file, silence.data(), n);
        if (written != n) {
            if (written > 0)
                m_frames += written;
            return;
        }
        m_frames += n;
        missing -= n;
    }
}

void AlignedWriter::trimToNow()
{
    std::lock_guard guard(m_lock);
    if (!m_file)
        return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - m_started).count();
    sf_count_t target = std::max<sf_count_t>(0, sf_count_t(elapsed * double(m_format.sampleRate)));
    if (target >= m_frames)
        return;
    if (sf_command(m_file, SFC_FILE_TRUNCATE, &target, sizeof target) == 0)
        m_frames = target;
}

} // namespace vintrel
