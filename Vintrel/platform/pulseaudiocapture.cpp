#include "pulseaudiocapture.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <numeric>
#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <thread>

namespace vintrel {

// The connection's own thread running a PulseAudio main loop, with the lock,
// wait and signal of libpulse's threaded main loop. While a stream records it
// takes what the server sent in batches, at most one every `coalesce`
// interval while data comes faster than that: the server sends every chunk a
// device produces as it comes (a call app at 20 ms latency makes hundreds a
// second), and each wake-up of a thread costs far more than the chunk. A batch takes everything that waits
// in the socket, however much: a server without a shared-memory ring
// (PipeWire's pulse server) sends data as many small messages, and a loop
// that handled one of them per wake-up would fall behind until the server
// drops seconds. Replies that another thread or a device query waits for
// end the pause at once.
class PulseLoop {
public:
    static constexpr std::chrono::milliseconds coalesce{50};
    // As the thread shows in top and in /proc (at most 15 bytes).
    static constexpr char threadName[] = "sound-capture";

    static std::unique_ptr<PulseLoop> create()
    {
        pa_mainloop *mainloop = pa_mainloop_new();
        if (!mainloop)
            return nullptr;
        return std::unique_ptr<PulseLoop>(new PulseLoop(mainloop));
    }
    ~PulseLoop()
    {
        stop();
        pa_mainloop_free(m_mainloop);
    }

    pa_mainloop_api *api() { return pa_mainloop_get_api(m_mainloop); }
    bool start()
    {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            return false;
        }
        return true;
    }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        lock();
        pa_mainloop_quit(m_mainloop, 0);
        pa_mainloop_wakeup(m_mainloop);
        unlock();
        wakeUp();
        m_thread.join();
    }
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    // With the lock held once: releases it until signal(). Whoever waits
    // waits for the server: the loop stops pausing until then.
    void wait()
    {
        Awake awake(*this);
        m_condition.wait(m_mutex);
    }
    void waitFor(std::chrono::milliseconds limit)
    {
        Awake awake(*this);
        m_condition.wait_for(m_mutex, limit);
    }
    void signal() { m_condition.notify_all(); }
    void setCoalescing(bool on) { m_coalescing.store(on); }
    // Loop thread: the batch being handled carried stream data.
    void noteData()
    {
        if (m_batch == m_dataBatch)
            return;
        m_frequent = m_batch - m_dataBatch < coalesce;
        m_dataBatch = m_batch;
    }
    // While held, replies are read as they come (no pause between batches).
    void holdAwake() { ++m_awake; wakeUp(); }
    void releaseAwake() { --m_awake; }

private:
    struct Awake {
        explicit Awake(PulseLoop &loop) : loop(loop) { loop.holdAwake(); }
        ~Awake() { loop.releaseAwake(); }
        PulseLoop &loop;
    };

    explicit PulseLoop(pa_mainloop *mainloop) : m_mainloop(mainloop)
    {
        pa_mainloop_set_poll_func(m_mainloop, &PulseLoop::pollWithoutLock, this);
    }

    void run()
    {
        pthread_setname_np(pthread_self(), threadName);
        std::lock_guard guard(m_mutex);
        int result = 0;
        while (pa_mainloop_iterate(m_mainloop, 1, &result) >= 0) {
        }
    }

    void wakeUp()
    {
        std::lock_guard guard(m_pauseMutex);
        m_pauseCondition.notify_all();
    }

    // Ends when the pause is over or someone needs the loop awake.
    void pauseUntil(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock guard(m_pauseMutex);
        m_pauseCondition.wait_until(guard, until, [this] { return m_awake.load() > 0; });
    }

    static int pollWithoutLock(pollfd *fds, unsigned long count, int timeout, void *self)
    {
        auto *loop = static_cast<PulseLoop *>(self);
        loop->m_mutex.unlock();
        int result = -1;
        // A timeout of 0 means work is due (a deferred read): never pause then.
        if (loop->m_coalescing.load() && timeout != 0 && loop->m_awake.load() == 0) {
            // Whatever already waits is taken at once, all of it, one message
            // after the other; only an empty socket starts a pause, and only
            // while the server sends data more often than a batch: a server
            // that sends a fragment a tenth of a second (as asked) is simply
            // waited for, with one wake-up per fragment instead of two.
            result = ::poll(fds, nfds_t(count), 0);
            if (result == 0) {
                const auto now = std::chrono::steady_clock::now();
                auto until = loop->m_frequent ? std::max(now, loop->m_dataBatch + coalesce) : now;
                if (timeout > 0)
                    until = std::min(until, now + std::chrono::milliseconds(timeout));
                if (until > now) {
                    loop->pauseUntil(until);
                    result = ::poll(fds, nfds_t(count), 0);
                }
                if (result == 0) {
                    const auto paused = std::chrono::steady_clock::now() - now;
                    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(paused).count());
                    result = ::poll(fds, nfds_t(count), timeout < 0 ? -1 : std::max(0, timeout - ms));
                }
            }
            loop->m_batch = std::chrono::steady_clock::now();
        } else {
            result = ::poll(fds, nfds_t(count), timeout);
        }
        loop->m_mutex.lock();
        return result;
    }

    pa_mainloop *m_mainloop;
    std::recursive_mutex m_mutex;
    std::condition_variable_any m_condition;
    std::thread m_thread;
    std::atomic<bool> m_coalescing{false};
    std::atomic<int> m_awake{0};
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseCondition;
    // Loop thread only: when the current batch was taken, when the last one
    // with stream data was, and whether data came within a batch of the one
    // before.
    std::chrono::steady_clock::time_point m_batch;
    std::chrono::steady_clock::time_point m_dataBatch;
    bool m_frequent = false;
};

namespace {

// Large fragments: a client asking for small ones makes a PipeWire server
// shrink its whole graph's quantum, and the user's call app stutters. Where a
// fragment belongs comes from the server's timing, not from its size.
constexpr pa_usec_t fragmentUsec = 100 * 1000;
// Buffers handed over when the caller takes what arrives (framesPerBuffer 0).
constexpr double deliverySeconds = 0.1;
// The server's timing disagreeing with the samples counted by more than this
// (plus what the timing itself is unsure of) means the source produced
// nothing for a while, or the server dropped data: a new stretch starts.
constexpr double gapSeconds = 0.1;
// The longest period a server hands a stream at once. PipeWire gives a
// stream that joins during a period of its graph the whole period, up to
// 8192 frames (0.17 s at 48 kHz), sound from before the stream started, and
// says its device holds nothing: placing that at the start would put each
// track of a meeting late by where in the period it joined.
constexpr double serverPeriodSeconds = 0.2;
// Smaller disagreements move the timeline with the server's timing, by the
// earliest placement of the last few replies: a reply's numbers can only be
// older than its stamp says (PipeWire measures once per period of its graph),
// so they place late, never early, and a hiccup of the graph places a few
// replies in a row tens of milliseconds late before it settles back. A track
// follows them only when all agree, and the writer never takes padding back.
// The timing itself moves when
// the device's clock drifts from ours, and when a server that cannot keep up
// (PipeWire on a busy machine skips periods of its graph) delivers less than
// the time that passed: every track of the machine then loses the same
// stretch, and following it closely keeps them together.
constexpr size_t followCount = 3;
constexpr size_t estimateCount = 31;
// While a stream starts, its device settles on the latency asked for, and the
// timing it reports in the meantime says the first samples are older than
// they are (a null sink's monitor: 0.3 s falling to 0.1 s over half a second
// of steady samples). So the first seconds are held back and placed by the
// median of the reads after the first one: the samples themselves are
// continuous.
constexpr double settleSeconds = 2.0;
constexpr double settledTimingSeconds = 1.0;
// How often the server is asked for its timing while a stream records.
constexpr std::chrono::milliseconds timingInterval{200};
// How long the server must stay quiet after an input change before it is told.
constexpr std::chrono::milliseconds inputSettleTime{150};
// How often a connection that dropped is tried again.
constexpr std::chrono::milliseconds reconnectInterval{250};
// How long a stop waits for the fragments captured before it.
constexpr std::chrono::milliseconds lastFragmentWait{300};
// How long a call waits for the server's answer. A server that takes the
// connection but does not answer (one coming up or going down) would
// otherwise hold the caller, the UI thread, for libpulse's own 30 s a
// request, and a change of devices makes several.
constexpr std::chrono::milliseconds replyWait{5000};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double clockSeconds(CaptureClock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

CaptureClock::time_point clockPoint(double seconds)
{
    return CaptureClock::time_point(
        std::chrono::duration_cast<CaptureClock::duration>(std::chrono::duration<double>(seconds)));
}

// The server's own text for an error number (it has no Japanese one).
QString serverReason(int code)
{
    return QString::fromUtf8(pa_strerror(code));
}

// Whether there is time left before `deadline`; waits a little for the loop.
bool waitBefore(PulseLoop &loop, CaptureClock::time_point deadline)
{
    const auto left = deadline - CaptureClock::now();
    if (left <= CaptureClock::duration::zero())
        return false;
    loop.waitFor(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1),
                          std::chrono::milliseconds(100)));
    return true;
}

Error timedOut(const QString &domain, const QString &what)
{
    return Error{domain, PA_ERR_TIMEOUT, what + QStringLiteral("（") + serverReason(PA_ERR_TIMEOUT) + QStringLiteral("）")};
}

bool contextUsable(pa_context *context)
{
    return context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

// Notices of the server and of its sources and sinks.
void subscribeToDevices(pa_context *context)
{
    const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE
                                             | PA_SUBSCRIPTION_MASK_SINK);
    if (pa_operation *op = pa_context_subscribe(context, mask, nullptr, nullptr))
        pa_operation_unref(op);
}

QString applicationName()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QStringLiteral("Vintrel") : name;
}

} // namespace

PulseAudioCapture::PulseAudioCapture(QObject *parent) : AudioCapture(parent)
{
    m_inputSettle.setSingleShot(true);
    m_inputSettle.setInterval(inputSettleTime);
    QObject::connect(&m_inputSettle, &QTimer::timeout, this, [this] {
        // (Unless that opening failed: the next device may be ready now.)
        if (m_opened.load() == m_noticeOpened || !m_streamOpen.load())
            emit inputChanged();
    });
}

PulseAudioCapture::~PulseAudioCapture()
{
    stop();
    if (m_loop) {
        if (m_loopRunning) {
            m_loop->lock();
            m_keepConnected = false;
            if (m_reconnect) {
                m_loop->api()->time_free(m_reconnect);
                m_reconnect = nullptr;
            }
            dropContext();
            m_loop->unlock();
            m_loop->stop();
        }
        m_loop.reset();
    }
}

Error PulseAudioCapture::failure(const QString &domain, const QString &what) const
{
    const int code = m_context ? pa_context_errno(m_context) : PA_ERR_INTERNAL;
    return Error{domain, code, what + QStringLiteral("（") + serverReason(code) + QStringLiteral("）")};
}

const PulseAudioCapture::Device *PulseAudioCapture::Snapshot::microphone() const
{
    for (const Device &device : sources)
        if (device.name == defaultSource && !device.monitor)
            return &device;
    for (const Device &device : sources)
        if (!device.monitor)
            return &device;
    return nullptr;
}

const PulseAudioCapture::Device *PulseAudioCapture::Snapshot::outputSink() const
{
    for (const Device &device : sinks)
        if (device.name == defaultSink)
            return &device;
    return nullptr;
}

// With the loop locked.
void PulseAudioCapture::dropContext()
{
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

// With the loop locked.
bool PulseAudioCapture::makeContext(bool autospawn)
{
    dropContext();
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName().toUtf8().constData());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
    m_context = pa_context_new_with_proplist(m_loop->api(),
                                             applicationName().toUtf8().constData(), props);
    pa_proplist_free(props);
    if (!m_context)
        return false;
    pa_context_set_state_callback(m_context, &PulseAudioCapture::contextStateCallback, this);
    pa_context_set_subscribe_callback(
        m_context,
        [](pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *self) {
            subscribeCallback(context, int(type), index, self);
        },
        this);
    return pa_context_connect(m_context, nullptr, autospawn ? PA_CONTEXT_NOFLAGS : PA_CONTEXT_NOAUTOSPAWN, nullptr)
        >= 0;
}

Result<void> PulseAudioCapture::connect()
{
    if (!m_loop) {
        m_loop = PulseLoop::create();
        if (!m_loop)
            return Error{connectDomain, PA_ERR_INTERNAL, QStringLiteral("サウンドサーバーの準備ができませんでした")};
    }
    if (!m_loopRunning) {
        if (!m_loop->start())
            return Error{connectDomain, PA_ERR_INTERNAL, QStringLiteral("サウンドサーバーの準備ができませんでした")};
        m_loopRunning = true;
    }

    m_loop->lock();
    // A connection being made again in the background is waited for.
    while (m_context && contextUsable(m_context) && pa_context_get_state(m_context) != PA_CONTEXT_READY)
        m_loop->wait();
    if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        m_loop->unlock();
        return {};
    }
    m_loop->unlock();
    stop();

    m_loop->lock();
    // The connection dropped (the server went away): start over at once.
    if (m_reconnect) {
        m_loop->api()->time_free(m_reconnect);
        m_reconnect = nullptr;
    }
    m_reconnecting = false;
    m_haveDevices = false;
    if (!makeContext(!m_keepConnected) && !m_context) {
        m_loop->unlock();
        return Error{connectDomain, PA_ERR_INTERNAL, QStringLiteral("サウンドサーバーの準備ができませんでした")};
    }
    pa_context_state_t state;
    const auto giveUp = CaptureClock::now() + replyWait;
    bool inTime = true;
    while ((state = pa_context_get_state(m_context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && inTime)
        inTime = waitBefore(*m_loop, giveUp);
    if (state != PA_CONTEXT_READY) {
        const Error error = PA_CONTEXT_IS_GOOD(state)
            ? timedOut(connectDomain, QStringLiteral("サウンドサーバーにつながりません"))
            : failure(connectDomain, QStringLiteral("サウンドサーバーにつながりません"));
        if (PA_CONTEXT_IS_GOOD(state))
            dropContext();
        if (m_keepConnected)
            scheduleReconnect();
        m_loop->unlock();
        return error;
    }
    m_keepConnected = true;
    subscribeToDevices(m_context);
    // Later notices compare against what is there now.
    const Result<Snapshot> now = snapshotNow();
    if (now.ok()) {
        const Device *mic = now->microphone();
        const Device *sink = now->outputSink();
        m_lastInput = mic ? mic->name : QString();
        m_lastOutput = sink ? sink->name : QString();
        m_haveDevices = true;
    }
    m_loop->unlock();
    return {};
}

// A server that goes away takes its devices with it; whatever it offers when
// it is back (a restarted server, or another one taking its place) is a
// change of devices. Its manager restarts it: nothing is spawned from here.
void PulseAudioCapture::connectionLost()
{
    m_lastInput.clear();
    m_lastOutput.clear();
    m_haveDevices = true;
    // The microphone says at once that it is gone; the other side's track
    // simply has no sound until the output is back.
    if (m_stream && m_streamSource == Source::Microphone)
        noticeInputChange();
    scheduleReconnect();
}

void PulseAudioCapture::scheduleReconnect()
{
    if (m_reconnect || !m_keepConnected)
        return;
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, pa_usec_t(reconnectInterval.count()) * 1000);
    m_reconnect = m_loop->api()->time_new(m_loop->api(), &when, &PulseAudioCapture::reconnectCallback, this);
}

void PulseAudioCapture::reconnectCallback(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                                          void *self)
{
    auto *capture = static_cast<PulseAudioCapture *>(self);
    api->time_free(event);
    capture->m_reconnect = nullptr;
    capture->reconnect();
}

// Loop thread: one try; the state callback tells how it went.
void PulseAudioCapture::reconnect()
{
    if (!m_keepConnected || (m_context && contextUsable(m_context)))
        return;
    m_reconnecting = true;
    if (!makeContext(false)) {
        m_reconnecting = false;
        scheduleReconnect();
    }
}

void PulseAudioCapture::contextStateCallback(pa_context *context, void *self)
{
    auto *capture = static_cast<PulseAudioCapture *>(self);
    capture->m_loop->signal();
    if (context != capture->m_context)
        return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY && capture->m_reconnecting) {
        capture->m_reconnecting = false;
        subscribeToDevices(context);
        capture->checkDevices();
    } else if (!PA_CONTEXT_IS_GOOD(state) && capture->m_keepConnected) {
        const bool wasRetry = capture->m_reconnecting;
        capture->m_reconnecting = false;
        if (wasRetry)
            capture->scheduleReconnect();
        else
            capture->connectionLost();
    }
}


namespace {

// One snapshot request in flight: server info, then sources, then sinks.
struct SnapshotQuery {
    PulseAudioCapture::Snapshot snapshot;
    std::function<void(const PulseAudioCapture::Snapshot &)> done;

    void finish(bool ok)
    {
        snapshot.ok = ok;
        done(snapshot);
        delete this;
    }

    static void sinkList(pa_context *, const pa_sink_info *info, int eol, void *data)
    {
        auto *query = static_cast<SnapshotQuery *>(data);
        if (eol) {
            query->finish(eol > 0);
            return;
        }
        PulseAudioCapture::Device device;
        device.name = QString::fromUtf8(info->name);
        device.format = {int(info->sample_spec.rate), int(info->sample_spec.channels)};
        device.monitorSource = QString::fromUtf8(info->monitor_source_name);
        query->snapshot.sinks.append(device);
    }

    static void sourceList(pa_context *context, const pa_source_info *info, int eol, void *data)
    {
        auto *query = static_cast<SnapshotQuery *>(data);
        if (eol < 0) {
            query->finish(false);
        } else if (eol > 0) {
            if (pa_operation *op = pa_context_get_sink_info_list(context, &SnapshotQuery::sinkList, query))
                pa_operation_unref(op);
            else
                query->finish(false);
        } else {
            PulseAudioCapture::Device device;
            device.name = QString::fromUtf8(info->name);
            device.format = {int(info->sample_spec.rate), int(info->sample_spec.channels)};
            device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            query->snapshot.sources.append(device);
        }
    }

    static void serverInfo(pa_context *context, const pa_server_info *info, void *data)
    {
        auto *query = static_cast<SnapshotQuery *>(data);
        if (!info) {
            query->finish(false);
            return;
        }
        query->snapshot.defaultSink = QString::fromUtf8(info->default_sink_name);
        query->snapshot.defaultSource = QString::fromUtf8(info->default_source_name);
        if (pa_operation *op = pa_context_get_source_info_list(context, &SnapshotQuery::sourceList, query))
            pa_operation_unref(op);
        else
            query->finish(false);
    }
};

} // namespace

void PulseAudioCapture::querySnapshot(std::function<void(const Snapshot &)> done)
{
    // Device changes are followed at once, not at the pace of the batches.
    PulseLoop *loop = m_loop.get();
    loop->holdAwake();
    auto *query = new SnapshotQuery{{}, [loop, done = std::move(done)](const Snapshot &snapshot) {
                                        loop->releaseAwake();
                                        done(snapshot);
                                    }};
    if (pa_operation *op = pa_context_get_server_info(m_context, &SnapshotQuery::serverInfo, query))
        pa_operation_unref(op);
    else
        query->finish(false);
}

Result<PulseAudioCapture::Snapshot> PulseAudioCapture::snapshotNow()
{
    if (!contextUsable(m_context))
        return failure(connectDomain, QStringLiteral("サウンドサーバーにつながっていません"));
    struct Wait {
        bool done = false;
        Snapshot snapshot;
    };
    const auto giveUp = CaptureClock::now() + replyWait;
    bool inTime = true;
    while (contextUsable(m_context) && pa_context_get_state(m_context) != PA_CONTEXT_READY && inTime)
        inTime = waitBefore(*m_loop, giveUp);
    if (!contextUsable(m_context))
        return failure(connectDomain, QStringLiteral("サウンドサーバーにつながっていません"));
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return timedOut(connectDomain, QStringLiteral("サウンドサーバーにつながっていません"));
    auto wait = std::make_shared<Wait>();
    PulseLoop *loop = m_loop.get();
    querySnapshot([wait, loop](const Snapshot &snapshot) {
        wait->snapshot = snapshot;
        wait->done = true;
        loop->signal();
    });
    // A dropped connection cancels the requests; its state change wakes us.
    // (A late answer still finds `wait`, which it shares.)
    while (!wait->done && contextUsable(m_context) && inTime)
        inTime = waitBefore(*m_loop, giveUp);
    if (!wait->done && contextUsable(m_context))
        return timedOut(connectDomain, QStringLiteral("サウンドサーバーから装置の一覧を読めません"));
    if (!wait->done || !wait->snapshot.ok)
        return failure(connectDomain, QStringLiteral("サウンドサーバーから装置の一覧を読めません"));
    return wait->snapshot;
}

Result<QString> PulseAudioCapture::deviceName(Source source)
{
    if (!m_loop || !m_context)
        return Error{connectDomain, PA_ERR_BADSTATE, QStringLiteral("サウンドサーバーにつながっていません")};
    m_loop->lock();
    const Result<Snapshot> now = snapshotNow();
    Result<QString> result = QString();
    if (!now.ok()) {
        result = now.error();
    } else if (source == Source::Microphone) {
        const Device *mic = now->microphone();
        m_lastInput = mic ? mic->name : QString();
        if (mic)
            result = mic->name;
        else
            result = Error{deviceDomain, 0, QStringLiteral("使えるマイクがありません")};
    } else {
        const Device *sink = now->outputSink();
        m_lastOutput = sink ? sink->name : QString();
        if (sink)
            result = sink->name;
        else
            result = Error{deviceDomain, 0, QStringLiteral("音の出力先がありません")};
    }
    m_loop->unlock();
    return result;
}

Result<AudioFormat> PulseAudioCapture::deviceFormat(Source source)
{
    if (!m_loop || !m_context)
        return Error{connectDomain, PA_ERR_BADSTATE, QStringLiteral("サウンドサーバーにつながっていません")};
    m_loop->lock();
    const Result<Snapshot> now = snapshotNow();
    Result<AudioFormat> result = AudioFormat{};
    if (!now.ok()) {
        result = Error{formatDomain, now.error().code, now.error().message};
    } else {
        const Device *device = source == Source::Microphone ? now->microphone() : now->outputSink();
        if (!device)
            result = Error{deviceDomain, 0,
                           source == Source::Microphone ? QStringLiteral("使えるマイクがありません")
                                                        : QStringLiteral("音の出力先がありません")};
        else if (!device->format.isValid())
            result = Error{formatDomain, 0, QStringLiteral("装置の音の形式がわかりません")};
        else
            result = device->format;
    }
    m_loop->unlock();
    return result;
}

// A notice from the server: find out whether the input or output we follow
// changed, and tell the main thread.
void PulseAudioCapture::subscribeCallback(pa_context *, int type, unsigned, void *self)
{
    auto *capture = static_cast<PulseAudioCapture *>(self);
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // Sources and sinks change state (idle, running, suspended) all the time;
    // only their coming and going can change which device we follow.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER
        || ((facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK)
            && kind != PA_SUBSCRIPTION_EVENT_CHANGE))
        capture->checkDevices();
}

// With the loop locked. One change often comes as several notices (the
// stream fails, the device list changes, then the session manager picks a new
// default a moment later): they are told as one, once the server has been
// quiet for a moment, so that the microphone is opened once, on the device
// the server settled on. A notice raised before the stream was opened again
// is already answered by that opening.
void PulseAudioCapture::noticeInputChange()
{
    const quint64 opened = m_opened.load();
    QMetaObject::invokeMethod(
        this,
        [this, opened] {
            if (!m_inputSettle.isActive())
                m_noticeOpened = opened;
            m_inputSettle.start();
        },
        Qt::QueuedConnection);
}

void PulseAudioCapture::checkDevices()
{
    querySnapshot([this](const Snapshot &snapshot) {
        if (!snapshot.ok)
            return;
        const Device *mic = snapshot.microphone();
        const Device *sink = snapshot.outputSink();
        const QString input = mic ? mic->name : QString();
        const QString output = sink ? sink->name : QString();
        const bool inputMoved = m_haveDevices && input != m_lastInput;
        const bool outputMoved = m_haveDevices && output != m_lastOutput;
        m_lastInput = input;
        m_lastOutput = output;
        m_haveDevices = true;
        if (inputMoved)
            noticeInputChange();
        if (outputMoved)
            QMetaObject::invokeMethod(this, [this] { emit outputChanged(); }, Qt::QueuedConnection);
    });
}

Result<void> PulseAudioCapture::open(Source source, const AudioFormat &format, int framesPerBuffer,
                                     BufferCallback callback)
{
    stop();
    if (!m_loop || !m_context)
        return Error{streamDomain, PA_ERR_BADSTATE, QStringLiteral("サウンドサーバーにつながっていません")};
    if (!format.isValid() || format.channels > int(PA_CHANNELS_MAX))
        return Error{streamDomain, PA_ERR_INVALID, QStringLiteral("この音の形式では録れません")};

    m_loop->lock();
    const Result<Snapshot> now = snapshotNow();
    QString deviceSource;
    if (now.ok()) {
        if (source == Source::Microphone) {
            if (const Device *mic = now->microphone()) {
                deviceSource = mic->name;
                m_lastInput = mic->name;
            }
        } else if (const Device *sink = now->outputSink()) {
            deviceSource = sink->monitorSource;
            m_lastOutput = sink->name;
        }
    }
    if (deviceSource.isEmpty()) {
        const Error error = now.ok() ? Error{streamDomain, PA_ERR_NOENTITY, QStringLiteral("録る装置がありません")}
                                     : Error{streamDomain, now.error().code, now.error().message};
        m_loop->unlock();
        return error;
    }

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, uint32_t(format.sampleRate), uint8_t(format.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    const QByteArray streamName = source == Source::Microphone ? QByteArrayLiteral("マイク")
                                                               : QByteArrayLiteral("相手の声");
    pa_stream *stream = pa_stream_new(m_context, streamName.constData(), &spec, &map);
    if (!stream) {
        const Error error = failure(streamDomain, QStringLiteral("録音の流れを作れません"));
        m_loop->unlock();
        return error;
    }
    m_stream = stream;
    ++m_opened;
    m_streamSource = source;
    m_streamFormat = format;
    m_callback = std::move(callback);
    m_framesPerBuffer = std::max(0, framesPerBuffer);
    m_pending.clear();
    m_pending.reserve(size_t(std::max(m_framesPerBuffer, format.sampleRate)) * size_t(format.channels));
    m_timed = false;
    m_timingRequested = false;
    m_timelineStart = 0;
    m_estimates.clear();
    m_periodBytes = 0;
    m_lag = 0;
    m_streamFrames = 0;
    pa_stream_set_state_callback(stream, &PulseAudioCapture::streamStateCallback, this);
    pa_stream_set_read_callback(stream, &PulseAudioCapture::streamReadCallback, this);
    pa_stream_set_moved_callback(stream, &PulseAudioCapture::streamMovedCallback, this);
    m_readLater = m_loop->api()->defer_new(m_loop->api(), &PulseAudioCapture::readLaterCallback, this);
    if (m_readLater)
        m_loop->api()->defer_enable(m_readLater, 0);

    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(fragmentUsec, &spec));
    // A stream that the server may not move: when its device goes away it
    // fails, and we choose the next device ourselves (never a monitor as the
    // microphone). Its timing comes from the replies we ask for while it
    // records (followTiming).
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, deviceSource.toUtf8().constData(), &attr, flags) < 0) {
        const Error error = failure(streamDomain, QStringLiteral("録音の流れをつなげません"));
        resetStream();
        m_loop->unlock();
        return error;
    }
    pa_stream_state_t state;
    const auto giveUp = CaptureClock::now() + replyWait;
    bool inTime = true;
    while ((state = pa_stream_get_state(stream)) == PA_STREAM_CREATING && contextUsable(m_context) && inTime)
        inTime = waitBefore(*m_loop, giveUp);
    if (state != PA_STREAM_READY) {
        const Error error = state == PA_STREAM_CREATING && contextUsable(m_context)
            ? timedOut(streamDomain, QStringLiteral("録音の流れをつなげません"))
            : failure(streamDomain, QStringLiteral("録音の流れをつなげません"));
        resetStream();
        m_loop->unlock();
        return error;
    }
    m_streamOpen.store(true);
    m_loop->unlock();
    return {};
}

Result<void> PulseAudioCapture::start()
{
    if (!m_loop)
        return Error{startDomain, PA_ERR_BADSTATE, QStringLiteral("録音の流れがありません")};
    m_loop->lock();
    if (!m_stream) {
        m_loop->unlock();
        return Error{startDomain, PA_ERR_BADSTATE, QStringLiteral("録音の流れがありません")};
    }
    struct Wait {
        bool done = false;
        bool ok = false;
        PulseLoop *loop;
    } wait{false, false, m_loop.get()};
    m_startAsked = clockSeconds(CaptureClock::now());
    pa_operation *op = pa_stream_cork(
        m_stream, 0,
        [](pa_stream *, int success, void *data) {
            auto *w = static_cast<Wait *>(data);
            w->ok = success != 0;
            w->done = true;
            w->loop->signal();
        },
        &wait);
    if (op) {
        const auto giveUp = CaptureClock::now() + replyWait;
        bool inTime = true;
        while (!wait.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING && contextUsable(m_context) && inTime)
            inTime = waitBefore(*m_loop, giveUp);
        if (!wait.done)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    Result<void> result;
    if (!wait.ok || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        result = failure(startDomain, QStringLiteral("録音を始められません"));
        resetStream();
    } else {
        m_loop->setCoalescing(true);
    }
    m_loop->unlock();
    return result;
}

void PulseAudioCapture::stop()
{
    if (!m_loop || !m_loopRunning)
        return;
    m_loop->lock();
    if (m_stream) {
        // What the source captured up to now still belongs to the track: wait
        // a little for the fragments on their way (a busy machine delays
        // them), then take what the server already sent.
        m_loop->setCoalescing(false);
        const double stopAt = clockSeconds(CaptureClock::now());
        const auto giveUp = CaptureClock::now() + lastFragmentWait;
        while (pa_stream_get_state(m_stream) == PA_STREAM_READY && m_timed
               && m_timelineStart + double(m_streamFrames) / m_streamFormat.sampleRate < stopAt
               && CaptureClock::now() < giveUp)
            m_loop->waitFor(std::chrono::milliseconds(20));
        if (pa_stream_get_state(m_stream) == PA_STREAM_READY)
            readAvailable(true);
        deliver(true);
        resetStream();
    }
    m_loop->unlock();
}

// With the loop locked: forget the stream without any further callback.
void PulseAudioCapture::resetStream()
{
    if (!m_stream)
        return;
    m_loop->setCoalescing(false);
    if (m_readLater) {
        m_loop->api()->defer_free(m_readLater);
        m_readLater = nullptr;
        m_readLaterArmed = false;
    }
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
        pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
    m_streamOpen.store(false);
    m_callback = {};
    m_pending.clear();
    m_timed = false;
    m_timingRequested = false;
}

void PulseAudioCapture::streamStateCallback(pa_stream *stream, void *self)
{
    auto *capture = static_cast<PulseAudioCapture *>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && capture->m_stream == stream) {
        capture->m_streamOpen.store(false);
        if (capture->m_streamSource == Source::Microphone)
            capture->noticeInputChange();
    }
    capture->m_loop->signal();
}

void PulseAudioCapture::streamMovedCallback(pa_stream *stream, void *self)
{
    auto *capture = static_cast<PulseAudioCapture *>(self);
    if (capture->m_stream == stream && capture->m_streamSource == Source::Microphone)
        capture->noticeInputChange();
}

// Every chunk the server sends calls this; the reading itself waits until all
// that arrived with this wake-up is in (a deferred event runs after them), so
// that it runs once per wake-up instead of once per chunk.
void PulseAudioCapture::streamReadCallback(pa_stream *, size_t, void *self)
{
    auto *capture = static_cast<PulseAudioCapture *>(self);
    capture->m_loop->noteData();
    if (capture->m_readLater) {
        // Enabling wakes the loop (a write) every time: once is enough.
        if (!capture->m_readLaterArmed)
            capture->m_loop->api()->defer_enable(capture->m_readLater, 1);
        capture->m_readLaterArmed = true;
    } else
        capture->readAvailable();
}

void PulseAudioCapture::readLaterCallback(pa_mainloop_api *api, pa_defer_event *event, void *self)
{
    api->defer_enable(event, 0);
    auto *capture = static_cast<PulseAudioCapture *>(self);
    capture->m_readLaterArmed = false;
    // Asked before the reading, so that the reply is usually in by the time
    // the batch is done and is taken with it, without a wake-up of its own.
    if (capture->m_timed)
        capture->requestTiming();
    capture->readAvailable();
    capture->m_loop->signal(); // a stop may wait for the last fragments
}

void PulseAudioCapture::timingCallback(pa_stream *stream, int success, void *self)
{
    auto *capture = static_cast<PulseAudioCapture *>(self);
    if (capture->m_stream != stream)
        return;
    capture->m_timingRequested = false;
    const pa_timing_info *timing = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (timing)
        capture->followTiming(*timing);
    else if (!capture->m_timed)
        capture->placeByArrival(); // no timing to be had
    capture->readAvailable();
}

void PulseAudioCapture::requestTiming()
{
    if (m_timingRequested || !m_stream)
        return;
    // Once per slot of the capture clock, not per interval since the last
    // request: both tracks of a meeting then ask at about the same moments,
    // and a move of the server's timing reaches both at once.
    const qint64 slot = qint64(CaptureClock::now().time_since_epoch() / timingInterval);
    if (m_timed && slot == m_timingSlot)
        return;
    if (pa_operation *op = pa_stream_update_timing_info(m_stream, &PulseAudioCapture::timingCallback, this)) {
        m_timingRequested = true;
        m_timingSlot = slot;
        pa_operation_unref(op);
    }
}

// The data waiting is taken as captured just now (or, for a source ahead of
// the clock, from the stream's start on).
void PulseAudioCapture::placeByArrival()
{
    const double rate = m_streamFormat.sampleRate;
    const double waiting = double(pa_stream_readable_size(m_stream))
        / double(sizeof(float) * size_t(m_streamFormat.channels)) / rate;
    m_timelineStart = std::max(clockSeconds(CaptureClock::now()) - waiting - double(m_streamFrames) / rate,
                               m_startAsked);
    m_timed = true;
}

// One timing reply: where on the capture clock it places frame 0 of the
// stream. The reply's own numbers are used as the server stamped them, not
// libpulse's interpolation between replies: PipeWire's pulse server feeds
// that interpolation poorly (it drifted by 5 % and jumped back by up to
// 0.2 s at each reply), and a reply carries everything needed. Samples that
// arrive together after a stall of this process are a backlog: the timing
// agrees with the count and they go back to back. Only when the timing runs
// ahead of the count did the source produce nothing (or the server drop
// data), and the next samples start a new stretch later on.
void PulseAudioCapture::followTiming(const pa_timing_info &timing)
{
    if (timing.read_index_corrupt || timing.write_index_corrupt)
        return;
    const double rate = m_streamFormat.sampleRate;
    const double bytesPerSecond = rate * double(sizeof(float) * size_t(m_streamFormat.channels));
    // A server that writes whole periods of its graph (PipeWire) moves its
    // write position by multiples of one; a reply that comes later in a
    // period than the one before places up to that period later.
    if (timing.write_index > 0)
        m_periodBytes = std::gcd(m_periodBytes, qint64(timing.write_index));
    const double period = std::min(double(m_periodBytes) / bytesPerSecond, serverPeriodSeconds);
    // The server stamps its reply on the wall clock; ours is monotonic.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const double now = clockSeconds(CaptureClock::now());
    const double age = double(wall.tv_sec) + double(wall.tv_nsec) / 1e9
        - (double(timing.timestamp.tv_sec) + double(timing.timestamp.tv_usec) / 1e6);
    if (age < -0.5 || age > 5)
        return; // the wall clock stepped meanwhile
    // The next frame we read was captured before the stamp by the queue
    // between the server and us and what the device still holds; a monitor's
    // sound is heard when its output plays it, later.
    const double queued = double(timing.write_index - timing.read_index) / bytesPerSecond;
    const double captured = now - age - queued - double(timing.source_usec) / 1e6 + double(timing.sink_usec) / 1e6;
    // No sound reaches a stream from before it started, beyond what its
    // device held then or one period of the server: a source that hands out
    // blocks ahead of the clock (a virtual one) would otherwise be placed
    // seconds in the past.
    const double held = std::max(double(timing.source_usec) / 1e6, serverPeriodSeconds);
    const double estimate = std::max(captured - double(m_streamFrames) / rate, m_startAsked - held);
    auto remember = [this](double placement) {
        m_estimates.push_back(placement);
        if (m_estimates.size() > estimateCount)
            m_estimates.erase(m_estimates.begin());
    };
    if (!m_timed || double(m_streamFrames) < settleSeconds * rate) {
        if (!m_timed || double(m_streamFrames) < settledTimingSeconds * rate)
            m_estimates.clear();
        remember(estimate);
        m_timelineStart = median(m_estimates);
        m_timed = true;
        return;
    }
    const double error = estimate - m_timelineStart;
    const double unsure = gapSeconds + double(timing.transport_usec) / 1e6;
    if (error > unsure + period || error < -unsure) {
        // What is waiting belongs to the stretch before the change.
        deliver(true);
        m_timelineStart = estimate;
        m_estimates.assign(1, estimate);
        return;
    }
    remember(estimate);
    m_timelineStart = *std::min_element(
        m_estimates.end() - std::ptrdiff_t(std::min(followCount, m_estimates.size())), m_estimates.end());
}

void PulseAudioCapture::readAvailable(bool stopping)
{
    if (!m_stream)
        return;
    if (!m_timed) {
        // The data waits in the stream's queue until the first timing.
        if (!stopping) {
            requestTiming();
            return;
        }
        placeByArrival();
    }
    const size_t frameBytes = sizeof(float) * size_t(m_streamFormat.channels);
    // Each call into libpulse costs a system call (its fork check): ask for
    // the readable size once.
    size_t left = pa_stream_readable_size(m_stream);
    while (left > 0) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(m_stream, &data, &bytes) < 0 || bytes == 0)
            break;
        const qint64 frames = qint64(bytes / frameBytes);
        // A hole in the stream (data absent) keeps the time it stands for, as silence.
        append(static_cast<const float *>(data), frames);
        pa_stream_drop(m_stream);
        left -= std::min(left, bytes);
    }
    const double readUpTo = m_timelineStart + double(m_streamFrames) / m_streamFormat.sampleRate;
    m_lag = std::max(0.0, clockSeconds(CaptureClock::now()) - readUpTo);
    deliver(false);
}

void PulseAudioCapture::append(const float *data, qint64 frames)
{
    if (frames <= 0)
        return;
    const size_t channels = size_t(m_streamFormat.channels);
    if (data)
        m_pending.insert(m_pending.end(), data, data + size_t(frames) * channels);
    else
        m_pending.resize(m_pending.size() + size_t(frames) * channels, 0.0f);
    m_streamFrames += frames;
}

// Hands over whole buffers (or, with `everything`, all that waits).
void PulseAudioCapture::deliver(bool everything)
{
    const int channels = m_streamFormat.channels;
    if (channels <= 0 || m_pending.empty())
        return;
    const double rate = m_streamFormat.sampleRate;
    if (!everything && double(m_streamFrames) < settleSeconds * rate)
        return;
    const qint64 waiting = qint64(m_pending.size() / size_t(channels));
    // Placed by the timeline as it stands now, which may have moved since
    // these samples were read.
    const double pendingStart = m_timelineStart + double(m_streamFrames - waiting) / rate;
    qint64 used = 0;
    if (m_framesPerBuffer > 0) {
        while (waiting - used >= m_framesPerBuffer) {
            if (m_callback)
                m_callback(AudioBuffer{m_pending.data() + used * channels, m_framesPerBuffer, m_streamFormat,
                                       clockPoint(pendingStart + double(used) / rate), m_lag});
            used += m_framesPerBuffer;
        }
    } else if (double(waiting) >= deliverySeconds * rate) {
        if (m_callback)
            m_callback(AudioBuffer{m_pending.data(), waiting, m_streamFormat, clockPoint(pendingStart), m_lag});
        used = waiting;
    }
    if (everything && used < waiting) {
        if (m_callback)
            m_callback(AudioBuffer{m_pending.data() + used * channels, waiting - used, m_streamFormat,
                                   clockPoint(pendingStart + double(used) / rate), m_lag});
        used = waiting;
    }
    if (used >= waiting) {
        m_pending.clear();
    } else if (used > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + qsizetype(used * channels));
    }
}

} // namespace vintrel
