#include "alignedwriter.h"

#include "Vintrel/platform/mediaengine.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/workpools.h"

#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <sys/statvfs.h>
#include <cmath>
#include <sndfile.h>

#include <QtConcurrent>

namespace vintrel {

namespace {
constexpr qint64 silenceChunk = 48000; // frames per write of padding
}

Result<std::shared_ptr<AlignedWriter>> AlignedWriter::create(const QString &path, const AudioFormat &format)
{
    if (!format.isValid())
        return Error{QStringLiteral("AlignedWriter"), 1, QStringLiteral("音の形式がわからないため録音ファイルを作れません")};
    // A source that changes its format mid-recording needs the media module:
    // loaded now, beside the capture, so that its threads never wait for it.
    (void)QtConcurrent::run(pools::saving(), [] { mediaEngine(); });
    SF_INFO info{};
    info.samplerate = format.sampleRate;
    info.channels = format.channels;
    // In the machine's own byte order: samples then reach the file in one
    // write per flush, where a swapped order is written 8 KB at a time.
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_CPU;
    errno = 0;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) {
        // libsndfile's own texts are English: say it in Japanese.
        const int system = errno;
        const int code = sf_error(nullptr);
        const QString reason = code == SF_ERR_SYSTEM && system != 0 ? fileErrorReason(system)
            : code == SF_ERR_UNRECOGNISED_FORMAT || code == SF_ERR_UNSUPPORTED_ENCODING
            ? QStringLiteral("この形式では書けません")
            : QStringLiteral("libsndfile のエラー番号 ") + QString::number(code);
        return Error{QStringLiteral("AlignedWriter"), 1,
                     QStringLiteral("録音ファイルを作れません（") + reason + QStringLiteral("）")};
    }
    // No header rewrite after every write (a seek and a write each time):
    // flushes bring it up to date instead.
    auto writer = std::make_shared<AlignedWriter>(file, format);
    writer->m_path = path;
    return writer;
}

AlignedWriter::AlignedWriter(SNDFILE *file, const AudioFormat &format)
    : m_file(file), m_format(format), m_started(Clock::now()), m_flushed(m_started)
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

double AlignedWriter::worstLag() const
{
    std::lock_guard guard(m_lock);
    return m_worstLag;
}

void AlignedWriter::close()
{
    std::lock_guard guard(m_lock);
    if (m_file) {
        flushLocked();
        sf_close(m_file);
        m_file = nullptr;
    }
    freeConverter();
}

void AlignedWriter::flush()
{
    std::lock_guard guard(m_lock);
    if (m_file)
        flushLocked();
}

// Under the lock. A failed write drops what was collected: the count then
// again says what the file holds.
void AlignedWriter::flushLocked()
{
    m_flushed = Clock::now();
    const qint64 collected = qint64(m_collected.size() / size_t(m_format.channels));
    if (collected == 0)
        return;
    errno = 0;
    const sf_count_t written = sf_writef_float(m_file, m_collected.data(), collected);
    const int error = errno;
    m_collected.clear();
    m_fileFrames += std::max<sf_count_t>(written, 0);
    m_frames = m_fileFrames;
    sf_command(m_file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (written >= collected) {
        m_failure.reset();
        return;
    }
    // Said at once by the recorder (a full disk must not be found out at the
    // stop); the file keeps what it holds and later writes go on trying.
    WriteFailure failure;
    failure.error = error != 0 ? error : EIO;
    struct statvfs space {};
    const QByteArray folder = QFile::encodeName(QFileInfo(m_path).absolutePath());
    if (!m_path.isEmpty() && ::statvfs(folder.constData(), &space) == 0) {
        failure.freeBytes = qint64(space.f_bavail) * qint64(space.f_frsize);
        // libsndfile does not always leave the system's error behind.
        if (error == 0 && failure.freeBytes < qint64(collected) * qint64(m_format.channels) * qint64(sizeof(float)))
            failure.error = ENOSPC;
    }
    m_failure = failure;
}

std::optional<AlignedWriter::WriteFailure> AlignedWriter::writeFailure() const
{
    std::lock_guard guard(m_lock);
    return m_failure;
}

// Under the lock, after samples were collected.
void AlignedWriter::collected()
{
    const qint64 collected = qint64(m_collected.size() / size_t(m_format.channels));
    if (double(collected) >= flushSeconds * m_format.sampleRate
        || std::chrono::duration<double>(Clock::now() - m_flushed).count() >= flushSeconds)
        flushLocked();
}

// Under the lock.
void AlignedWriter::writeFrames(const float *data, qint64 frames)
{
    if (frames <= 0)
        return;
    const size_t samples = size_t(frames) * size_t(m_format.channels);
    float peak = m_peak;
    for (size_t i = 0; i < samples; ++i)
        peak = std::max(peak, std::fabs(data[i]));
    m_peak = peak;
    m_collected.insert(m_collected.end(), data, data + samples);
    m_frames += frames;
    collected();
}

// Under the lock; in pieces, so that a long gap needs no huge buffer.
void AlignedWriter::appendSilence(qint64 frames)
{
    while (frames > 0) {
        const qint64 n = std::min(frames, silenceChunk);
        m_collected.resize(m_collected.size() + size_t(n) * size_t(m_format.channels), 0.0f);
        m_frames += n;
        frames -= n;
        collected();
    }
}

void AlignedWriter::freeConverter()
{
    m_converter.reset();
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
    MediaEngine *engine = mediaEngine();
    if (!engine)
        return false;
    m_converter = engine->converter(from.sampleRate, from.channels, m_format.sampleRate, m_format.channels);
    return bool(m_converter);
}

void AlignedWriter::write(const AudioBuffer &buffer)
{
    std::lock_guard guard(m_lock);
    if (!m_file || buffer.frames <= 0 || !buffer.data)
        return;
    const float *data = buffer.data;
    qint64 frames = buffer.frames;
    qint64 follow = 0; // how late the track is against the buffer's time, in frames
    m_worstLag = std::max(m_worstLag, buffer.lag);
    if (buffer.captured != Clock::time_point{}) {
        const double at = std::chrono::duration<double>(buffer.captured - m_started).count();
        const qint64 position = qint64(std::floor(at * double(m_format.sampleRate) + 0.5));
        // Captured before the track's start, or for time padToNow() filled:
        // not part of the track.
        const double covered = m_padded ? double(m_frames) / double(m_format.sampleRate) : 0.0;
        if ((m_frames == 0 || m_padded) && at < covered) {
            if (!buffer.format.isValid())
                return;
            const qint64 before =
                std::min(frames, qint64(std::llround((covered - at) * double(buffer.format.sampleRate))));
            data += size_t(before) * size_t(buffer.format.channels);
            frames -= before;
            if (frames <= 0)
                return;
        } else if (const qint64 late = position - m_frames;
                   late > 0 && (m_frames == 0 || double(late) > lateSeconds * double(m_format.sampleRate))) {
            appendSilence(late);
        } else if (m_frames > 0) {
            follow = late;
        }
    }
    m_padded = false;
    if (buffer.format == m_format) {
        writeFollowing(data, frames, follow);
        return;
    }
    if (!m_hasConverterFrom || !(m_converterFrom == buffer.format))
        makeConverter(buffer.format);
    if (!m_converter || !buffer.format.isValid())
        return;
    const double ratio = double(m_format.sampleRate) / double(buffer.format.sampleRate);
    const qint64 capacity = qint64(uint32_t(double(frames) * ratio)) + 64;
    try {
        m_output.resize(size_t(capacity) * size_t(m_format.channels));
    } catch (const std::bad_alloc &) {
        return;
    }
    const int converted = m_converter->convert(data, int(frames), m_output.data(), int(capacity));
    if (converted > 0)
        writeFollowing(m_output.data(), converted, follow);
}

// Under the lock. A source's clock never runs quite at ours: its buffers
// come a little late or early against the samples counted, more so with
// every minute. Silence for that would be a click every few seconds, so the
// buffer is stretched or squeezed by a few frames (linear interpolation) and
// the track moves back to its place gradually.
void AlignedWriter::writeFollowing(const float *data, qint64 frames, qint64 late)
{
    const double rate = m_format.sampleRate;
    if (frames < 2 || std::abs(late) <= qint64(followFromSeconds * rate) || late < -qint64(followUpToSeconds * rate)) {
        writeFrames(data, frames);
        return;
    }
    const qint64 most = std::max<qint64>(1, qint64(std::llround(double(frames) * followShare)));
    const qint64 out = frames + std::clamp(late, -most, most);
    const size_t channels = size_t(m_format.channels);
    try {
        m_stretched.resize(size_t(out) * channels);
    } catch (const std::bad_alloc &) {
        writeFrames(data, frames);
        return;
    }
    // The first and last frames stay where they are: the next buffer goes on
    // from the same sample.
    const double step = double(frames - 1) / double(out - 1);
    for (qint64 j = 0; j < out; ++j) {
        const double at = double(j) * step;
        const qint64 i = std::min(qint64(at), frames - 2);
        const float t = float(at - double(i));
        const float *a = data + size_t(i) * channels;
        const float *b = a + channels;
        float *o = m_stretched.data() + size_t(j) * channels;
        for (size_t c = 0; c < channels; ++c)
            o[c] = a[c] + (b[c] - a[c]) * t;
    }
    writeFrames(m_stretched.data(), out);
}

void AlignedWriter::padToNow()
{
    std::lock_guard guard(m_lock);
    if (!m_file)
        return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - m_started).count();
    const qint64 target = qint64(elapsed * double(m_format.sampleRate));
    const qint64 missing = target - m_frames;
    if (missing >= 1)
        appendSilence(missing);
    m_padded = true;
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
    if (target >= m_fileFrames) {
        m_collected.resize(size_t(target - m_fileFrames) * size_t(m_format.channels));
        m_frames = target;
        return;
    }
    m_collected.clear();
    m_frames = m_fileFrames;
    if (sf_command(m_file, SFC_FILE_TRUNCATE, &target, sizeof target) == 0)
        m_frames = m_fileFrames = target;
}

} // namespace vintrel
