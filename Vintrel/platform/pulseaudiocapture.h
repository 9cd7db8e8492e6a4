#pragma once
// AudioCapture on the PulseAudio client API with a main loop on a thread of
// its own: every PulseAudio callback runs on the loop's thread; device notices
// are posted to the object's (main) thread.
#include "audiocapture.h"

#include <QList>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_mainloop_api;
struct pa_defer_event;
struct pa_time_event;
struct timeval;
struct pa_timing_info;

namespace vintrel {

class PulseLoop;

class PulseAudioCapture final : public AudioCapture {
    Q_OBJECT
public:
    explicit PulseAudioCapture(QObject *parent = nullptr);
    ~PulseAudioCapture() override;

    Result<void> connect() override;
    Result<QString> deviceName(Source source) override;
    Result<AudioFormat> deviceFormat(Source source) override;
    Result<void> open(Source source, const AudioFormat &format, int framesPerBuffer,
                      BufferCallback callback) override;
    Result<void> start() override;
    void stop() override;

    // What the server offers at one moment.
    struct Device {
        QString name;
        AudioFormat format;
        bool monitor = false;
        QString monitorSource; // sinks: the source that carries what they play
    };
    struct Snapshot {
        bool ok = false;
        QString defaultSink;
        QString defaultSource;
        QList<Device> sources;
        QList<Device> sinks;
        // The input a microphone stream uses: the default source unless it is
        // a monitor, else the first source that is not one; empty when none.
        const Device *microphone() const;
        const Device *outputSink() const;
    };

private:
    // With the loop locked: a new context, connecting (false when none could be made).
    bool makeContext(bool autospawn);
    void dropContext();
    void connectionLost();
    void scheduleReconnect();
    void reconnect();
    // Both run with the loop locked.
    void querySnapshot(std::function<void(const Snapshot &)> done);
    Result<Snapshot> snapshotNow();
    void checkDevices();
    void noticeInputChange();
    void readAvailable(bool stopping = false);
    void followTiming(const pa_timing_info &timing);
    void placeByArrival();
    void requestTiming();
    void append(const float *data, qint64 frames);
    void deliver(bool everything);
    void resetStream();
    Error failure(const QString &domain, const QString &what) const;

    static void contextStateCallback(pa_context *context, void *self);
    static void subscribeCallback(pa_context *context, int type, unsigned index, void *self);
    static void streamStateCallback(pa_stream *stream, void *self);
    static void streamReadCallback(pa_stream *stream, size_t bytes, void *self);
    static void streamMovedCallback(pa_stream *stream, void *self);
    static void timingCallback(pa_stream *stream, int success, void *self);
    static void readLaterCallback(pa_mainloop_api *api, pa_defer_event *event, void *self);
    static void reconnectCallback(pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *self);

    std::unique_ptr<PulseLoop> m_loop;
    pa_context *m_context = nullptr;
    bool m_loopRunning = false;
    // Guarded by the loop's lock. Once connected, a connection that drops
    // (the server restarted or crashed) is made again in the background for
    // as long as this object lives, and its devices are then told as changed.
    bool m_keepConnected = false;
    bool m_reconnecting = false; // the context connecting is a background one
    pa_time_event *m_reconnect = nullptr;

    // Guarded by the loop's lock.
    pa_stream *m_stream = nullptr;
    Source m_streamSource = Source::Microphone;
    AudioFormat m_streamFormat;
    BufferCallback m_callback;
    int m_framesPerBuffer = 0;
    std::vector<float> m_pending;
    // The stream's timeline: where on the capture clock (in seconds) its
    // frame 0 was captured, and how many frames were read since. Samples are
    // placed back to back along it; it moves only with the server's timing.
    pa_defer_event *m_readLater = nullptr;
    bool m_readLaterArmed = false;
    bool m_timed = false;
    bool m_timingRequested = false;
    qint64 m_timingSlot = 0; // the slot of the capture clock last asked in
    double m_timelineStart = 0;
    double m_startAsked = 0; // when the stream was let run
    qint64 m_streamFrames = 0;
    bool m_haveDevices = false;
    std::atomic<quint64> m_opened{0};     // streams opened so far
    std::atomic<bool> m_streamOpen{false}; // a stream is open and has not failed
    std::vector<double> m_estimates; // recent placements of frame 0, newest last
    qint64 m_periodBytes = 0; // the server's write position moved by multiples of this
    double m_lag = 0; // how far behind the sound the last read was, seconds
    QString m_lastInput;
    // Main thread: input notices wait here until the server is quiet.
    QTimer m_inputSettle;
    quint64 m_noticeOpened = 0;
    QString m_lastOutput;
};

} // namespace vintrel
