/*
 * Takes pictures of the meeting window, or of a display when no such window is found, and stores
 * those that differ enough from the last one stored. The timer starts sampleOnce, which grabs and
 * compares on the main thread and hands scaling and encoding to a worker; finishWrite then records
 * the outcome and arms the timer again. Since the next pass is armed only when the current one
 * ends, at most one write is under way. Both stop and the future's continuation call finishWrite,
 * and m_writePending together with m_generation lets only the first call for a write take effect.
 */
#include "screensampler.h"

#include "calendarlink.h"
#include "Vintrel/platform/x11screencapture.h"
#include "Vintrel/shared/workpools.h"

#include <QBuffer>
#include <QDir>
#include <QSaveFile>
#include <QtConcurrent>
#include <cmath>

namespace vintrel {

namespace {
constexpr int kThumbWidth = 64;
constexpr int kThumbHeight = 36;
constexpr double kMaxPoints = 1600.0;

QImage scaledTo(const QImage &picture, const QSize &size)
{
    if (picture.isNull() || size.isEmpty())
        return QImage();
    if (picture.size() == size)
        return picture;
    return picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Scaled to `size`, JPEG at quality 60, written whole; false when nothing was written.
bool writeJpeg(const QImage &grabbed, const QSize &size, const QString &path)
{
    const QImage picture = scaledTo(grabbed, size);
    if (picture.isNull())
        return false;
    // Encoded in memory first, so a failing encoder returns before the target file is touched.
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        if (!picture.save(&buffer, "JPG", 60))
            return false;
    }
    if (jpeg.isEmpty())
        return false;
    // QSaveFile writes to a temporary file and replaces the target on commit; leaving early
    // discards the temporary one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size())
        return false;
    return file.commit();
}
} // namespace

ScreenSampler::ScreenSampler(QObject *parent) : ScreenSampler(std::make_unique<X11ScreenCapture>(), parent) {}

ScreenSampler::ScreenSampler(std::unique_ptr<ScreenCapture> capture, QObject *parent)
    : QObject(parent), m_capture(std::move(capture))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ScreenSampler::sampleOnce);
}

ScreenSampler::~ScreenSampler()
{
    // Waits for the worker and records its result while the members still exist, so countChanged
    // can be emitted during destruction.
    stop();
}

bool ScreenSampler::screenCaptureAllowed()
{
    return X11ScreenCapture::sessionAllowsCapture();
}

const QStringList &ScreenSampler::meetingWindowClasses()
{
    // WM_CLASS of the Linux desktop clients: Zoom; Microsoft Teams (the
    // classic client and the community "Teams for Linux"); Webex.
    static const QStringList classes = {
        QStringLiteral("zoom"),
        QStringLiteral("zoom "),
        QStringLiteral("Microsoft Teams - Preview"),
        QStringLiteral("microsoft teams - preview"),
        QStringLiteral("teams-for-linux"),
        QStringLiteral("CiscoCollabHost"),
        QStringLiteral("Webex"),
    };
    return classes;
}

// Window class outranks title: a 500 × 400 window of a listed application wins over a full-screen
// browser titled "Meet - …". Among class matches the largest area wins, and the earlier one on a
// tie.
std::optional<ShareableWindow> ScreenSampler::pickMeetingWindow(const QList<ShareableWindow> &windows)
{
    QList<ShareableWindow> candidates;
    for (const ShareableWindow &w : windows) {
        if (w.onScreen && w.frame.width() > 400 && w.frame.height() > 300)
            candidates.append(w);
    }
    const QStringList &classes = meetingWindowClasses();
    std::optional<ShareableWindow> best;
    for (const ShareableWindow &w : std::as_const(candidates)) {
        const bool meetingApp = (!w.wmClass.isEmpty() && classes.contains(w.wmClass))
            || (!w.wmInstance.isEmpty() && classes.contains(w.wmInstance));
        if (!meetingApp)
            continue;
        if (!best || w.frame.width() * w.frame.height() > best->frame.width() * best->frame.height())
            best = w;
    }
    if (best)
        return best;
    const QString meetHost = googleMeetHost();
    // Title matches are taken in list order, whatever their size. The title is lowercased, so the
    // texts searched for must be lower case too.
    for (const ShareableWindow &w : std::as_const(candidates)) {
        const QString title = w.title.value_or(QString()).toLower();
        if (title.contains(meetHost) || title.startsWith(QStringLiteral("meet - "))
            || title.contains(QStringLiteral("google meet")) || title.contains(QStringLiteral("zoom meeting"))
            || title.contains(QStringLiteral("teams")))
            return w;
    }
    return std::nullopt;
}

QSize ScreenSampler::windowCaptureSize(const QSizeF &points, qreal devicePixelRatio)
{
    // Written as !(x > 0) so that a NaN ratio is refused as well.
    if (points.width() <= 0 || points.height() <= 0 || !(devicePixelRatio > 0))
        return QSize();
    // More pixels than the display has add nothing to read, only to encode.
    const double scale = std::min(kMaxPoints / points.width(), 1.0) * devicePixelRatio;
    // 1920 × 1080 points at ratio 2 give a scale of 1600 / 1920 × 2, hence 3200 × 1800. The 1e-6
    // keeps a product that rounding left just below a whole number from losing a pixel.
    return QSize(int(std::floor(points.width() * scale + 1e-6)), int(std::floor(points.height() * scale + 1e-6)));
}

QSize ScreenSampler::displayCaptureSize(const QSizeF &points)
{
    if (points.width() <= 0 || points.height() <= 0)
        return QSize();
    // 2560 × 1440 points scale by 0.625 to 1600 × 900; narrower displays keep their size.
    const double scale = std::min(kMaxPoints / points.width(), 1.0);
    return QSize(int(std::floor(points.width() * scale)), int(std::floor(points.height() * scale)));
}

QByteArray ScreenSampler::makeThumbnail(const QImage &picture)
{
    QByteArray bytes(kThumbWidth * kThumbHeight, '\0');
    if (picture.isNull())
        return bytes;
    // Sampled, not smoothed: averaging a whole slide into 64 × 36 blurs new
    // words under the same layout into the same greys, and the slide is missed.
    const QImage grey = picture.scaled(kThumbWidth, kThumbHeight, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                            .convertToFormat(QImage::Format_Grayscale8);
    if (grey.size() != QSize(kThumbWidth, kThumbHeight))
        return bytes;
    // Copied row by row because QImage decides its own row stride, while the thumbnail is packed.
    for (int y = 0; y < kThumbHeight; ++y)
        memcpy(bytes.data() + y * kThumbWidth, grey.constScanLine(y), kThumbWidth);
    return bytes;
}

bool ScreenSampler::thumbnailChanged(const QByteArray &last, const QByteArray &now)
{
    if (now.isEmpty())
        return false;
    // An empty `last` compares no pixels and reads as unchanged, so sampleOnce tests for that case
    // itself and stores the first picture.
    const qsizetype n = std::min(last.size(), now.size());
    qsizetype differing = 0;
    for (qsizetype i = 0; i < n; ++i) {
        // The quint8 casts matter where char is signed: levels 127 and 128 would otherwise seem
        // 255 apart.
        if (std::abs(int(quint8(last[i])) - int(quint8(now[i]))) > 18)
            ++differing;
    }
    // Of the 2304 pixels 3 % is 69.12, so it takes 70 differing ones.
    return double(differing) / double(now.size()) > 0.03;
}

QString ScreenSampler::fileName(qint64 number, qint64 seconds)
{
    // Picture 7 at 75 seconds becomes "0007_00075.jpg". The widths are minimums; longer numbers
    // are not cut.
    return QStringLiteral("%1_%2.jpg").arg(number, 4, 10, QChar(u'0')).arg(seconds, 5, 10, QChar(u'0'));
}

void ScreenSampler::start(const QString &dir)
{
    // Must come before the fields below are reset, so that a pending write is counted in the old
    // run.
    if (m_running)
        stop();
    m_dir = dir + QStringLiteral("/slides");
    QDir().mkpath(m_dir);
    m_started = QDateTime::currentDateTime();
    m_clock.start();
    m_count = 0;
    m_lastThumb.clear();
    m_running = true;
    emit countChanged();
    m_timer.start(0);
}

void ScreenSampler::stop()
{
    // Cleared first, so that the finishWrite call below cannot arm the timer again through
    // scheduleNext.
    m_running = false;
    m_timer.stop();
    // A picture already being written lands (and counts) before we return,
    // so the save that follows sees every file there will be.
    if (m_writePending) {
        // The continuation runs on this thread and cannot do so while it is blocked here, so the
        // result is recorded directly.
        m_writing.waitForFinished();
        finishWrite(m_generation, m_writing.result());
    }
}

void ScreenSampler::scheduleNext()
{
    if (m_running)
        m_timer.start(m_intervalMs);
}

ScreenSampler::Frame ScreenSampler::grabFrame()
{
    if (!m_capture || !m_capture->accessAllowed())
        return {};
    const std::optional<ShareableContent> content = m_capture->shareableContent();
    if (!content)
        return {};
    if (const std::optional<ShareableWindow> window = pickMeetingWindow(content->windows)) {
        // A window that cannot be grabbed gives width 0, ratio 0 and an empty size: the pass is
        // skipped, with no fallback to a display. An 800-point window grabbed 1600 pixels wide
        // gives ratio 2.
        QImage picture = m_capture->captureWindow(*window);
        // The grab is in device pixels; its width over the window's tells how many a point has.
        const qreal ratio = window->frame.width() > 0 ? picture.width() / window->frame.width() : 0;
        return {std::move(picture), windowCaptureSize(window->frame.size(), ratio)};
    }
    const ShareableDisplay *display = nullptr;
    for (const ShareableDisplay &d : content->displays) {
        if (d.main) {
            display = &d;
            break;
        }
    }
    if (!display && !content->displays.isEmpty())
        display = &content->displays.first();
    if (!display)
        return {};
    return {m_capture->captureDisplay(*display), displayCaptureSize(display->frame.size())};
}

QImage ScreenSampler::captureFrame()
{
    const Frame frame = grabFrame();
    return scaledTo(frame.picture, frame.size);
}

void ScreenSampler::sampleOnce()
{
    if (!m_running || m_dir.isEmpty())
        return;
    // The grab happens here; scaling and encoding, the slow parts, on a worker.
    const Frame frame = grabFrame();
    // A failed grab still schedules the next pass; otherwise sampling would end here.
    if (frame.picture.isNull() || frame.size.isEmpty()) {
        scheduleNext();
        return;
    }
    const QByteArray thumb = makeThumbnail(frame.picture);
    // Compared with the last stored picture, not the last one seen, so slow changes add up until
    // they cross the threshold.
    if (!m_lastThumb.isEmpty() && !thumbnailChanged(m_lastThumb, thumb)) {
        scheduleNext();
        return;
    }
    // m_count grows only after a successful write, so a failed one leaves its number to the next
    // picture.
    const QString path = m_dir + u'/' + fileName(qint64(m_count) + 1, m_clock.elapsed() / 1000);
    const quint64 generation = ++m_generation;
    m_writingThumb = thumb;
    m_writePending = true;
    // The lambda holds its own copies and touches no member, so the worker shares no sampler state
    // with the main thread.
    m_writing = QtConcurrent::run(pools::files(), [frame, path] { return writeJpeg(frame.picture, frame.size, path); });
    m_writing.then(this, [this, generation](bool written) { finishWrite(generation, written); });
}

void ScreenSampler::finishWrite(quint64 generation, bool written)
{
    // The generation covers a stop followed by a new start: a late continuation of the old write
    // must not complete the new one.
    if (generation != m_generation || !m_writePending)
        return; // already finished by stop()
    m_writePending = false;
    const QByteArray thumb = std::exchange(m_writingThumb, QByteArray());
    // Only a picture that is on disk becomes the reference and counts: a failed
    // write leaves the change to be stored by the next pass.
    if (written) {
        m_lastThumb = thumb;
        ++m_count;
        emit countChanged();
    }
    scheduleNext();
}

} // namespace vintrel
