#pragma once
// Samples the screen while a meeting is recorded and keeps the pictures that
// changed, as JPEG files in the capture folder's `slides`. Main thread; the
// JPEG encoding and the write run on a worker.
#include "Vintrel/platform/screencapture.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFuture>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

namespace vintrel {

class ScreenSampler : public QObject {
    Q_OBJECT
public:
    explicit ScreenSampler(QObject *parent = nullptr);
    // With another capture layer (tests).
    explicit ScreenSampler(std::unique_ptr<ScreenCapture> capture, QObject *parent = nullptr);
    ~ScreenSampler() override;

    // Whether this session lets us grab the screen (false on Wayland).
    static bool screenCaptureAllowed();

    // Starts sampling into dir/slides: one pass at once, then one 3 s after
    // each pass ends.
    void start(const QString &dir);
    // Stops sampling; waits for a picture being written, so that when it
    // returns no further picture is written.
    void stop();
    bool isRunning() const { return m_running; }
    int count() const { return m_count; }
    QDateTime started() const { return m_started; }
    QString folder() const { return m_dir; }
    // Pause between passes (3000 ms).
    void setInterval(int ms) { m_intervalMs = ms; }

    // -- the parts of a pass, pure --
    // WM_CLASS names (instance or class) of meeting applications' windows.
    static const QStringList &meetingWindowClasses();
    static std::optional<ShareableWindow> pickMeetingWindow(const QList<ShareableWindow> &windows);
    // Pixel sizes from at most 1600 points of width: windows in device pixels
    // (`devicePixelRatio` pixels a point, as grabbed), displays at point size.
    static QSize windowCaptureSize(const QSizeF &points, qreal devicePixelRatio);
    static QSize displayCaptureSize(const QSizeF &points);
    // 64 x 36 grey bytes, rows of 64.
    static QByteArray makeThumbnail(const QImage &picture);
    // Changed when more than 3 % of the pixels differ by more than 18 levels.
    static bool thumbnailChanged(const QByteArray &last, const QByteArray &now);
    // "%04d_%05d.jpg"
    static QString fileName(qint64 number, qint64 seconds);

    // One picture as the sampler would store it now (null when none).
    QImage captureFrame();

signals:
    void countChanged();

private:
    struct Frame {
        QImage picture; // as grabbed
        QSize size;     // as stored
    };
    Frame grabFrame();
    void scheduleNext();
    void sampleOnce();
    void finishWrite(quint64 generation, bool written);

    std::unique_ptr<ScreenCapture> m_capture;
    QTimer m_timer;
    QByteArray m_lastThumb;
    int m_count = 0;
    QDateTime m_started = QDateTime::currentDateTime();
    QElapsedTimer m_clock;
    QString m_dir;
    bool m_running = false;
    int m_intervalMs = 3000;
    // The picture being encoded and written, with its thumbnail.
    QFuture<bool> m_writing;
    QByteArray m_writingThumb;
    bool m_writePending = false;
    quint64 m_generation = 0;
};

} // namespace vintrel
