// whisper.cpp itself. Compiled only when the build finds whisper.cpp (and by
// the tests, against a stand-in of its API).
#include "whisperbackend.h"

#include "whispermodelfile.h"
#include "whispertranscription.h"

#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <QtConcurrent>
#include <atomic>
#include <mutex>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <whisper.h>

namespace vintrel {

namespace {

// Given to whisper_log_set to keep the library's log lines off the program's error output.
void discardLog(enum ggml_log_level, const char *, void *) {}

// Lives on the stack of runGuarded and borrows the caller's callback, so it is valid only while
// whisper_full runs.
struct SegmentSink {
    const std::function<void(const WhisperSegment &)> *onSegment;
    double seconds; // of the audio
};

// whisper.cpp passes only the number of new segments, and those are the last ones of its list:
// with 5 in total and 2 new, indices 3 and 4 are reported.
void newSegments(struct whisper_context *ctx, struct whisper_state *, int newCount, void *userData)
{
    const auto *sink = static_cast<const SegmentSink *>(userData);
    const int total = whisper_full_n_segments(ctx);
    for (int i = std::max(total - newCount, 0); i < total; ++i) {
        const char *text = whisper_full_get_segment_text(ctx, i);
        if (!text)
            continue;
        // A window without timestamps ends at the window's end (30 s), even
        // past the end of the audio.
        const double start = double(whisper_full_get_segment_t0(ctx, i)) / 100.0;
        // Times come in hundredths of a second. For 12.5 seconds of audio, an end of 3000 (30 s)
        // is cut to 12.5, and the start is then held to at most that end.
        const double end = std::min(double(whisper_full_get_segment_t1(ctx, i)) / 100.0, sink->seconds);
        (*sink->onSegment)({std::min(start, end), end, QString::fromUtf8(text)});
    }
}

// The same for a track decoded in a state of its own (the context has none).
struct TrackSegmentSink {
    const std::function<void(int, const WhisperSegment &)> *onSegment;
    int track;
    double seconds;
};

// Runs on the thread decoding this track, so two tracks may call the same `onSegment` at the same
// time; the track index tells them apart.
void newTrackSegments(struct whisper_context *, struct whisper_state *state, int newCount, void *userData)
{
    const auto *sink = static_cast<const TrackSegmentSink *>(userData);
    const int total = whisper_full_n_segments_from_state(state);
    for (int i = std::max(total - newCount, 0); i < total; ++i) {
        const char *text = whisper_full_get_segment_text_from_state(state, i);
        if (!text)
            continue;
        const double start = double(whisper_full_get_segment_t0_from_state(state, i)) / 100.0;
        const double end = std::min(double(whisper_full_get_segment_t1_from_state(state, i)) / 100.0, sink->seconds);
        (*sink->onSegment)(sink->track, {std::min(start, end), end, QString::fromUtf8(text)});
    }
}

struct ContextFree {
    void operator()(whisper_context *ctx) const { whisper_free(ctx); }
};
// The string comes from strdup, so it has to go back through free, not delete.
struct TextFree {
    void operator()(char *text) const { std::free(text); }
};

// Runs in progress and the stop that ends them: a run ends when the stop
// count moves past the one it started with.
std::atomic<quint64> stopCount{0};
// Guards runsActive and is the mutex that runsEnded waits with.
QMutex runsMutex;
QWaitCondition runsEnded;
int runsActive = 0;

// Comparing counts instead of setting a flag means nothing has to be reset. A run that started at
// 2 is stopped once the count is 3, while a run started after that holds 3 and goes on.
struct RunStop {
    quint64 startedAt;
    bool stopped() const { return stopCount.load() != startedAt; }
};

// Returning true tells whisper.cpp to abort the computation.
bool abortRun(void *data)
{
    return static_cast<const RunStop *>(data)->stopped();
}

// The opposite sense of abortRun: returning false is what stops the run before the next encoding.
bool beginEncoding(struct whisper_context *, struct whisper_state *, void *data)
{
    return !static_cast<const RunStop *>(data)->stopped();
}

// Counts a run for as long as the object lives, so early returns and exceptions also count it out
// and wake stopWhisperRuns.
struct ActiveRun {
    ActiveRun()
    {
        QMutexLocker lock(&runsMutex);
        ++runsActive;
    }
    ~ActiveRun()
    {
        QMutexLocker lock(&runsMutex);
        --runsActive;
        runsEnded.wakeAll();
    }
};

// Connects once per process. Without an application object it returns before the once flag is
// used, so a later run can still make the connection.
void hookQuit()
{
    static std::once_flag once;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    std::call_once(once, [app] { QObject::connect(app, &QCoreApplication::aboutToQuit, app, &stopWhisperRuns); });
}

Error stoppedError()
{
    return whisperError(QStringLiteral("文字起こしを止めました"));
}

// Zero means no override; whisperThreadBudget then derives the number from the machine.
std::atomic<int> threadsForTesting{0};

// whisper.cpp trusts the file: a damaged one could load half, keep the
// memory it took, or end the program. Only a whole model gets to it.
std::optional<Error> unusableModel(const QString &modelPath)
{
    switch (checkWhisperModelFile(modelPath)) {
    case WhisperModelCheck::Usable:
        return std::nullopt;
    case WhisperModelCheck::NotAModel:
        return whisperError(QStringLiteral("whisper のモデルを読み込めませんでした"));
    case WhisperModelCheck::Damaged:
        return whisperError(
            QStringLiteral("whisper のモデルを読み込めませんでした（ファイルが壊れているか、途中までしかありません）"));
    }
    return std::nullopt;
}

whisper_context_params contextParams()
{
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
#ifdef VINTREL_WHISPER_FLASH_ATTN
    params.flash_attn = true;
#endif
    return params;
}

// The Japanese beam-search run; `language` must outlive it.
whisper_full_params fullParams(int threads, char *language, const RunStop &stop)
{
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.n_threads = threads;
    // This and no_context keep earlier text from being fed to the decoder as a prompt, so a wrong
    // or repeated phrase does not carry over into the next window.
    params.n_max_text_ctx = 0;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = language;
    // Used in beam search too: whisper.cpp takes best_of candidates when it retries a window at a
    // higher temperature, and beam_size on the first try.
    params.greedy.best_of = 5;
    params.beam_search.beam_size = 5;
    params.encoder_begin_callback = beginEncoding;
    // The callback data is a plain void pointer, hence the cast; abortRun and beginEncoding only
    // read it. `stop` must outlive the run, since only its address is kept.
    params.encoder_begin_callback_user_data = const_cast<RunStop *>(&stop);
    params.abort_callback = abortRun;
    params.abort_callback_user_data = const_cast<RunStop *>(&stop);
    return params;
}

// Takes the accessors as functions so that results held in a context and in a separate state share
// one path. Null and blank texts are left out, so the result may be shorter than `count`. A t0 of
// 1250 becomes 12.5 seconds.
QList<TranscriptSegment> trimmedSegments(int count, const std::function<const char *(int)> &text,
                                         const std::function<int64_t(int)> &t0)
{
    QList<TranscriptSegment> segments;
    for (int i = 0; i < count; ++i) {
        const char *raw = text(i);
        if (!raw)
            continue;
        const QString trimmed = trimBlanksAndNewlines(QString::fromUtf8(raw));
        if (trimmed.isEmpty())
            continue;
        segments.append({double(t0(i)) / 100.0, trimmed});
    }
    return segments;
}

// Does the whole run for one track: check the model, load it, decode, copy the results. Exceptions
// pass through to guarded(), after the context has been released.
Result<QList<TranscriptSegment>> runGuarded(const QString &modelPath, const std::vector<float> &samples,
                                            const std::function<void(const WhisperSegment &)> &onSegment,
                                            quint64 startedAt)
{
    if (const std::optional<Error> refused = unusableModel(modelPath))
        return *refused;
    const RunStop stop{startedAt};
    // Catches a stop that came during the model check, before the costly load begins.
    if (stop.stopped())
        return stoppedError();

    whisper_log_set(discardLog, nullptr);

    // Released on every way out of this function, exceptions included.
    std::unique_ptr<whisper_context, ContextFree> ctx(
        whisper_init_from_file_with_params(modelPath.toUtf8().constData(), contextParams()));
    if (!ctx)
        return whisperError(QStringLiteral("whisper のモデルを読み込めませんでした"));

    // The parameters hold only the pointer, so this copy has to live until whisper_full returns.
    const std::unique_ptr<char, TextFree> language(strdup("ja"));
    whisper_full_params params = fullParams(whisperThreadBudget(), language.get(), stop);
    // The samples are taken as 16000 per second: 480000 of them make 30.0 seconds.
    SegmentSink sink{&onSegment, double(samples.size()) / 16000.0};
    if (onSegment) {
        params.new_segment_callback = newSegments;
        params.new_segment_callback_user_data = &sink;
    }

    // The cast cannot overflow, as runWhisper has already refused more than INT_MAX samples.
    const int rc = whisper_full(ctx.get(), params, samples.data(), int(samples.size()));
    // A stopped run ends early, with or without an error code: none of it counts.
    if (stop.stopped())
        return stoppedError();
    if (rc != 0)
        return whisperError(QStringLiteral("whisper が止まりました（%1）").arg(rc));

    // The texts belong to the context; trimmedSegments copies them into QStrings before it is
    // freed on return.
    whisper_context *c = ctx.get();
    return trimmedSegments(
        whisper_full_n_segments(c), [c](int i) { return whisper_full_get_segment_text(c, i); },
        [c](int i) { return whisper_full_get_segment_t0(c, i); });
}

// whisper.cpp is C++ inside and throws on damaged models (std::out_of_range
// from whisper_full); none of it may end the app.
template <class F>
auto guarded(F &&run) -> decltype(run())
{
    try {
        return run();
    } catch (const std::exception &e) {
        return whisperError(QStringLiteral("whisper が止まりました（%1）").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        return whisperError(QStringLiteral("whisper が止まりました（原因の分からないエラー）"));
    }
}

struct StateFree {
    void operator()(whisper_state *state) const { whisper_free_state(state); }
};

// One track of a meeting: its own state over the shared model. A track stops
// when the program stops runs or when another track of the meeting failed.
struct TrackRun {
    const std::vector<float> *samples = nullptr;
    RunStop stop;
    std::atomic<bool> *meetingFailed = nullptr;
    std::atomic<bool> toldToStopForOther{false}; // whisper.cpp was told to stop because another track failed
    // Set by runTrack when it ends; runTracksGuarded reads it after the waits to pass over this
    // track's error.
    bool stoppedForOther = false;
    // Empty until the track has ended.
    std::optional<Result<QList<TranscriptSegment>>> result;
};

// The program-wide stop is checked first, so toldToStopForOther is set only when the failure of
// another track is the cause. A track cannot see its own failure here, because the flag is raised
// after its run has ended.
bool abortTrack(void *data)
{
    auto *track = static_cast<TrackRun *>(data);
    if (track->stop.stopped())
        return true;
    if (!track->meetingFailed->load())
        return false;
    track->toldToStopForOther = true;
    return true;
}

// Inverted, since this callback returns true to go on. Asking abortTrack also records the reason
// for the stop.
bool beginTrackEncoding(struct whisper_context *, struct whisper_state *, void *data)
{
    return !abortTrack(data);
}

Result<QList<TranscriptSegment>> runTrack(whisper_context *ctx, TrackRun &track, int index, int threads,
                                          const std::function<void(int, const WhisperSegment &)> &onSegment)
{
    std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(ctx));
    if (!state)
        return whisperError(QStringLiteral("whisper のモデルを読み込めませんでした"));
    const std::unique_ptr<char, TextFree> language(strdup("ja"));
    whisper_full_params params = fullParams(threads, language.get(), track.stop);
    // These four settings replace the ones from fullParams, which know only the program-wide stop
    // and not a failed sibling.
    params.encoder_begin_callback = beginTrackEncoding;
    params.encoder_begin_callback_user_data = &track;
    params.abort_callback = abortTrack;
    params.abort_callback_user_data = &track;
    const std::vector<float> &samples = *track.samples;
    TrackSegmentSink sink{&onSegment, index, double(samples.size()) / 16000.0};
    if (onSegment) {
        params.new_segment_callback = newTrackSegments;
        params.new_segment_callback_user_data = &sink;
    }

    const int rc = whisper_full_with_state(ctx, state.get(), params, samples.data(), int(samples.size()));
    // The order of these checks matters: an aborted run may also return an error code, which would
    // otherwise be taken for a failure of this track's own.
    if (track.stop.stopped())
        return stoppedError();
    // Asks whether this track was told to stop, not whether another one has failed. A track that
    // fails by itself at about the same moment thus keeps its own error.
    if (track.toldToStopForOther.load()) {
        // Ended early because another track failed: that failure is the one to tell.
        track.stoppedForOther = true;
        return stoppedError();
    }
    if (rc != 0)
        return whisperError(QStringLiteral("whisper が止まりました（%1）").arg(rc));

    whisper_state *s = state.get();
    return trimmedSegments(
        whisper_full_n_segments_from_state(s), [s](int i) { return whisper_full_get_segment_text_from_state(s, i); },
        [s](int i) { return whisper_full_get_segment_t0_from_state(s, i); });
}

// Loads the model once, decodes the tracks in parallel and gathers the results only after all of
// them have ended.
Result<QList<QList<TranscriptSegment>>> runTracksGuarded(const QString &modelPath,
                                                         const QList<const std::vector<float> *> &tracks,
                                                         const std::function<void(int)> &onTrackDone,
                                                         const std::function<void(int, const WhisperSegment &)> &onSegment,
                                                         quint64 startedAt)
{
    if (const std::optional<Error> refused = unusableModel(modelPath))
        return *refused;
    if (RunStop{startedAt}.stopped())
        return stoppedError();

    whisper_log_set(discardLog, nullptr);
    // The weights are read once and shared: each track only adds its own state.
    std::unique_ptr<whisper_context, ContextFree> ctx(
        whisper_init_from_file_with_params_no_state(modelPath.toUtf8().constData(), contextParams()));
    if (!ctx)
        return whisperError(QStringLiteral("whisper のモデルを読み込めませんでした"));

    const int count = int(tracks.size());
    // With a budget of 8 and two tracks each gets 4; with a budget of 1 the division gives 0 and
    // is raised to 1.
    const int threads = std::max(1, whisperThreadBudget() / std::max(count, 1));
    std::atomic<bool> failed{false};
    // Sized once and never grown: the atomic member makes TrackRun immovable, and the running
    // threads hold references to the elements.
    std::vector<TrackRun> runs(size_t(std::max(count, 0)));
    // Each call writes only to its own element, so the results need no lock. Raising `failed` is
    // what makes abortTrack end the other tracks.
    auto run = [&](int i) {
        TrackRun &track = runs[size_t(i)];
        track.result = guarded([&] { return runTrack(ctx.get(), track, i, threads, onSegment); });
        if (!track.result->ok())
            failed = true;
        else if (onTrackDone)
            onTrackDone(i);
    };
    // All the elements are filled in before the first track starts, as runTrack and its callbacks
    // read these fields.
    for (int i = 0; i < count; ++i) {
        runs[size_t(i)].samples = tracks[i];
        runs[size_t(i)].stop = RunStop{startedAt};
        runs[size_t(i)].meetingFailed = &failed;
    }
    // Every track but the first on the sibling pool, the first right here.
    QList<QFuture<void>> others;
    for (int i = 1; i < count; ++i)
        others.append(QtConcurrent::run(pools::transcriptionTracks(), [&run, i] { run(i); }));
    if (count > 0)
        run(0);
    // The pool's tasks use `run`, the context and `failed` by reference, so this function must not
    // go on to its returns before they have ended.
    for (QFuture<void> &other : others)
        other.waitForFinished();

    // A stop outranks everything else: even tracks that had ended well are thrown away.
    if (RunStop{startedAt}.stopped())
        return stoppedError();
    // Goes in the order of the tracks, not of the failures. If track 1 fails and track 0 was
    // stopped because of it, track 0 is passed over and the error of track 1 is returned.
    for (const TrackRun &track : runs) {
        if (!track.result->ok() && !track.stoppedForOther)
            return track.result->error();
    }
    QList<QList<TranscriptSegment>> segments;
    // Every result holds a value here: a track stopped for another implies one that failed by
    // itself, and that has already returned above.
    for (TrackRun &track : runs)
        segments.append(std::move(*track.result).value());
    return segments;
}

} // namespace

bool whisperBuiltIn()
{
    return true;
}

Result<QList<TranscriptSegment>> runWhisper(const QString &modelPath, const std::vector<float> &samples,
                                            const std::function<void(const WhisperSegment &)> &onSegment)
{
    // The sample count is passed to whisper.cpp as an int. INT_MAX samples at 16000 per second are
    // about 37.3 hours, hence the limit in the message.
    if (samples.size() > size_t(INT_MAX))
        return whisperError(QStringLiteral("音声が長すぎて whisper で文字にできません（37時間まで）"));

    hookQuit();
    // Taken before the model check and load, so a stop during either of them also ends this run.
    const quint64 startedAt = stopCount.load();
    // Outlives the guarded call, so stopWhisperRuns goes on waiting until the context has been
    // freed as well.
    const ActiveRun active;
    return guarded([&] { return runGuarded(modelPath, samples, onSegment, startedAt); });
}

Result<QList<QList<TranscriptSegment>>> runWhisperTracks(
    const QString &modelPath, const QList<const std::vector<float> *> &tracks,
    const std::function<void(int)> &onTrackDone, const std::function<void(int, const WhisperSegment &)> &onSegment)
{
    // Every track is measured before anything is loaded, so one that is too long fails the whole
    // meeting at once.
    for (const std::vector<float> *samples : tracks) {
        if (samples->size() > size_t(INT_MAX))
            return whisperError(QStringLiteral("音声が長すぎて whisper で文字にできません（37時間まで）"));
    }
    hookQuit();
    const quint64 startedAt = stopCount.load();
    const ActiveRun active;
    return guarded([&] { return runTracksGuarded(modelPath, tracks, onTrackDone, onSegment, startedAt); });
}

void setWhisperThreadsForTesting(int threads)
{
    // Negative numbers count as 0, which removes the override.
    threadsForTesting = std::max(threads, 0);
}

int whisperThreadBudget()
{
    const int set = threadsForTesting.load();
    return set > 0 ? set : whisperThreadCount(QThread::idealThreadCount());
}

void stopWhisperRuns()
{
    // Moved on before the wait, so that the runs counted in runsActive can see the stop and end.
    // It is never set back.
    ++stopCount;
    // The runs notice within one step of their computation; waiting for them
    // keeps whisper.cpp from being torn down under a run at exit.
    QDeadlineTimer deadline(10000);
    QMutexLocker lock(&runsMutex);
    // Waiting releases the mutex, which the destructor of ActiveRun needs to count itself out. The
    // loop is there because one wake-up may mean that only one of several runs has ended; with
    // none active it returns at once.
    while (runsActive > 0 && !deadline.hasExpired())
        runsEnded.wait(&runsMutex, deadline);
}

} // namespace vintrel
