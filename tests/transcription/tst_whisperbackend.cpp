// The whisper.cpp backend, built against a stand-in of the whisper.cpp API:
// the parameters it asks for, the segments it returns, its failures and the
// release of the context; plus the model locator and the recognizer that
// runs on the same backend.
#include "support/httpsserver.h"
#include "support/testenv.h"
#include "support/tinywhispermodel.h"
#include "whisperdouble.h"

#include "Vintrel/platform/speechrecognizer.h"
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/modelfiledownload.h"
#include "Vintrel/transcription/transcript.h"
#include "Vintrel/transcription/transcribefile.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whisperspeechrecognizer.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

using namespace vintrel;
using whisperdouble::Script;
using whisperdouble::Segment;
using whisperdouble::Throw;

namespace {

// Creates the parent folders first, so a test can name a path in a folder that init() has just
// removed. An existing file is cut to nothing before the write, and the data is on disk once the
// QFile goes out of scope. A failed open returns from this helper only; the calling test goes on,
// marked as failed.
void touch(const QString &path, const QByteArray &data = "model")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// A complete tiny model. With a layout given, it also reports the offsets where the parts of the
// file begin, which unusableModels_data() uses to cut the file at chosen places.
QByteArray modelBytes(test::TinyWhisperLayout *layout = nullptr)
{
    return test::tinyWhisperModel({}, layout);
}

// Waits for a future while the event loop of the test thread keeps running. Blocking in
// waitForFinished() instead would hold up anything queued to this thread, such as progress texts.
// It has no time limit of its own.
template <class T>
T await(QFuture<T> future)
{
    while (!future.isFinished())
        QTest::qWait(10);
    QCoreApplication::processEvents(); // progress texts queued before the end
    return future.result();
}

} // namespace

// The tests share one whisper.cpp double whose script and record are global. The usual course is
// to hand a Script to whisperdouble::reset(), run the backend, then read whisperdouble::record().
// A reset also starts a new record, so what a test wants to know about a run must be read before
// the next reset.
class WhisperBackendTest : public QObject {
    Q_OBJECT

    QString m_home;
    // Two seconds of a sine tone at 44.1 kHz. The rate is not whisper's 16 kHz on purpose of use:
    // file transcriptions have to resample it.
    QString m_tone;
    QString m_model; // a model file whisper.cpp loads whole

    // Empties both places where a model can be found: the app's own models folder and
    // whisper-models in the home. m_model is written only once, in initTestCase(), so it has to
    // lie outside both.
    void clearModels()
    {
        QDir(modelsFolder()).removeRecursively();
        QDir(m_home + QStringLiteral("/whisper-models")).removeRecursively();
    }

private slots:
    // Runs once before the tests; if a check fails here, Qt Test runs none of them. The fresh home
    // comes first because the paths below are built from it.
    void initTestCase()
    {
        m_home = test::useFreshHome();
        m_tone = m_home + QStringLiteral("/tone.caf");
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("sine=frequency=440:sample_rate=44100:duration=2"), QStringLiteral("-c:a"),
                      QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("caf"), m_tone});
        // Also false when ffmpeg cannot be started, so a machine without it fails here and not
        // later with a missing tone file.
        QVERIFY(ffmpeg.waitForFinished(30000));
        QCOMPARE(ffmpeg.exitCode(), 0);
        QVERIFY(whisperBuiltIn());
        m_model = m_home + QStringLiteral("/model.bin");
        touch(m_model, modelBytes());
    }

    // Qt Test calls this before each test function and again before each data row, so every row
    // starts without installed models and with an empty record. Settings are not put back, which
    // is why the tests that depend on sttMethod set it themselves.
    void init()
    {
        clearModels();
        whisperdouble::reset();
    }

    // Runs two seconds of audio (32000 samples at 16 kHz) with no segments scripted and no
    // listener, then compares what reached whisper.cpp with the expected settings.
    void asksForTheDocumentedParameters()
    {
        const std::vector<float> samples(32000, 0.25f);
        const auto result = runWhisper(m_model, samples);
        QVERIFY(result.ok());
        const auto &rec = whisperdouble::record();

        // The whole list is compared, so an extra or repeated call fails as well. The log callback
        // has to be set before the model loads for it to catch the loader's messages, and the
        // segments have to be read before whisper_free, since they belong to the context.
        const std::vector<std::string> order{"whisper_log_set", "whisper_context_default_params",
                                             "whisper_init_from_file_with_params", "whisper_full_default_params",
                                             "whisper_full", "whisper_full_n_segments", "whisper_free"};
        QCOMPARE(rec.calls, order);
        QVERIFY(rec.logCallbackSet);
        QCOMPARE(rec.modelPath, m_model.toStdString());
        QVERIFY(rec.contextParams.use_gpu);
        QVERIFY(rec.contextParams.flash_attn);
        // This is the strategy the defaults were requested for; the one that finally reached
        // whisper_full is compared further down.
        QCOMPARE(rec.strategyAsked, int(WHISPER_SAMPLING_BEAM_SEARCH));

        const whisper_full_params &p = rec.fullParams;
        QCOMPARE(p.n_threads, whisperThreadCount(QThread::idealThreadCount()));
        // With no_context below, this keeps text decoded earlier from being fed back as a prompt
        // for the next window.
        QCOMPARE(p.n_max_text_ctx, 0);
        QVERIFY(p.no_context);
        QVERIFY(!p.print_special);
        QVERIFY(!p.print_progress);
        QVERIFY(!p.print_realtime);
        QVERIFY(!p.print_timestamps);
        // Compared through the string the double keeps, because the language field in the
        // parameters is a bare char pointer that need not outlive the run.
        QCOMPARE(rec.language, std::string("ja"));
        QCOMPARE(p.greedy.best_of, 5);
        QCOMPARE(p.beam_search.beam_size, 5);
        // No listener was passed to runWhisper, so no callback is installed.
        // streamsSegmentsWhileRunning() covers the case with one.
        QVERIFY(p.new_segment_callback == nullptr);
        // Everything else stays at the beam-search defaults.
        const whisper_full_params d = whisperdouble::defaultFullParams(WHISPER_SAMPLING_BEAM_SEARCH);
        QCOMPARE(p.strategy, d.strategy);
        QCOMPARE(p.offset_ms, d.offset_ms);
        QCOMPARE(p.duration_ms, d.duration_ms);
        QCOMPARE(p.translate, d.translate);
        QCOMPARE(p.single_segment, d.single_segment);
        QCOMPARE(p.detect_language, d.detect_language);
        QCOMPARE(p.temperature, d.temperature);
        QCOMPARE(p.beam_search.patience, d.beam_search.patience);

        // The sample count and the first value show that the audio arrives whole and unscaled.
        QCOMPARE(rec.samples, 32000);
        QCOMPARE(rec.firstSample, 0.25f);
    }

    // The rows fit "processors minus two, held between 1 and 8": 4 gives 2 and 10 gives 8, while
    // 16 would give 14 and is capped at 8. For 1 and 2 processors the difference is -1 and 0, and
    // both are raised to 1.
    void threadCounts_data()
    {
        QTest::addColumn<int>("processors");
        QTest::addColumn<int>("threads");
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("2") << 2 << 1;
        QTest::newRow("3") << 3 << 1;
        QTest::newRow("4") << 4 << 2;
        QTest::newRow("10") << 10 << 8;
        QTest::newRow("16") << 16 << 8;
    }
    void threadCounts()
    {
        QFETCH(int, processors);
        QFETCH(int, threads);
        QCOMPARE(whisperThreadCount(processors), threads);
    }

    // Covers the conversion from whisper.cpp's segments to TranscriptSegment: times, trimming, and
    // which segments are dropped.
    void segmentsAreTimedTrimmedAndBlanksLeftOut()
    {
        Script script;
        // Times are in hundredths of a second, so 12345 becomes 123.45. Segments with only spaces,
        // only a line break or no text at all vanish. The last one starts at 0 and still comes
        // second in the result: the order of whisper.cpp is kept, not sorted by time.
        script.segments = {{12345, 12500, std::string(" こんにちは\n")},
                           {12500, 12600, std::string("   ")},
                           {12600, 12700, std::string("\n")},
                           {12700, 12800, std::nullopt},
                           {0, 50, std::string("\tはい。 ")}};
        whisperdouble::reset(script);
        const auto result = runWhisper(m_model, std::vector<float>(16000));
        QVERIFY(result.ok());
        const QList<TranscriptSegment> expected{{123.45, QStringLiteral("こんにちは")},
                                                {0.0, QStringLiteral("はい。")}};
        QCOMPARE(*result, expected);
    }

    // Each way out of a run releases the context exactly once.
    void failuresAndRelease_data()
    {
        // An empty error column means the run succeeds. The made column is the number of contexts
        // created, and the same number must be freed: 0 when loading fails, because there is
        // nothing to release then.
        QTest::addColumn<bool>("failInit");
        QTest::addColumn<int>("fullResult");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("made");
        QTest::newRow("success") << false << 0 << QString() << 1;
        QTest::newRow("model does not load") << true << 0 << QStringLiteral("whisper のモデルを読み込めませんでした") << 0;
        QTest::newRow("run stops") << false << -7 << QStringLiteral("whisper が止まりました（-7）") << 1;
        // Any result of whisper_full other than 0 counts as a failure, not only negative ones, and
        // the number is shown to the user as it is.
        QTest::newRow("run stops, positive code") << false << 3 << QStringLiteral("whisper が止まりました（3）") << 1;
    }
    void failuresAndRelease()
    {
        QFETCH(bool, failInit);
        QFETCH(int, fullResult);
        QFETCH(QString, error);
        QFETCH(int, made);
        Script script;
        script.failInit = failInit;
        script.fullResult = fullResult;
        script.segments = {{0, 100, std::string("x")}};
        whisperdouble::reset(script);
        const auto result = runWhisper(m_model, std::vector<float>(1600));
        if (error.isEmpty()) {
            QVERIFY(result.ok());
        } else {
            QVERIFY(!result.ok());
            QCOMPARE(result.error(), whisperError(error));
            QCOMPARE(result.error().domain, QStringLiteral("Whisper"));
            QCOMPARE(result.error().code, 1);
        }
        const auto &rec = whisperdouble::record();
        QCOMPARE(rec.contextsMade, made);
        QCOMPARE(rec.contextsFreed, made);
        // Equal counts alone would not reveal a context freed twice while another leaked, so wrong
        // frees and contexts still alive are checked too.
        QCOMPARE(rec.badFrees, 0);
        QCOMPARE(whisperdouble::liveContexts(), 0);
        // After a failed load there is no context to run on, so whisper_full must not have been
        // called.
        if (failInit)
            QVERIFY(std::find(rec.calls.begin(), rec.calls.end(), "whisper_full") == rec.calls.end());
    }

    // Segments are heard as they come; one whose window ends after the
    // audio (whisper.cpp gives a window without timestamps its full 30 s)
    // ends with the audio.
    void streamsSegmentsWhileRunning()
    {
        Script script;
        // The scripted times reach 30 s while the audio lasts only 20 s (320000 samples), so the
        // last segment overruns the audio. The third ends at 19.99 s, just inside, and must keep
        // its end.
        script.segments = {{0, 250, std::string(" 一つ目 ")}, {250, 1000, std::string("  ")},
                           {1000, 1999, std::string("二つ目")}, {1999, 3000, std::string("三つ目")}};
        whisperdouble::reset(script);
        QList<WhisperSegment> heard;
        const auto result = runWhisper(m_model, std::vector<float>(16000 * 20),
                                       [&](const WhisperSegment &s) { heard.append(s); });
        QVERIFY(result.ok());
        // The listener hears all four segments, including the blank one, and with their spaces
        // untouched. Only the returned list is trimmed and freed of blanks, hence 3 at the end.
        QCOMPARE(heard.size(), 4);
        QCOMPARE(heard[0].text, QStringLiteral(" 一つ目 "));
        QCOMPARE(heard[0].end, 2.5);
        QCOMPARE(heard[2].start, 10.0);
        QCOMPARE(heard[2].end, 19.99);
        QCOMPARE(heard[3].start, 19.99);
        // Scripted to end at 3000, that is 30 s, and cut to the 20 s of audio.
        QCOMPARE(heard[3].end, 20.0);
        QCOMPARE(result->size(), 3);
    }

    // A meeting's tracks share one model, loaded once without a state; each
    // track decodes over a state of its own, both at the same time, with half
    // the threads and otherwise the settings of a single run; every state and
    // the model are released.
    void meetingTracksShareOneModelAndRunTogether()
    {
        Script script;
        // Both runs share one script, so the double picks the segments by the number of samples.
        // The two tracks therefore need different lengths.
        script.segmentsBySamples[16000] = {{0, 100, std::string(" 相手です ")}, {100, 200, std::string(" ")}};
        script.segmentsBySamples[32000] = {{50, 150, std::string("自分です")}};
        // Asks for two runs under way together, so that the mostRunsAtOnce check does not hang on
        // how the threads happen to be scheduled.
        script.runsTogether = 2;
        whisperdouble::reset(script);
        const std::vector<float> system(16000, 0.5f);
        const std::vector<float> mic(32000, 0.25f);
        QList<int> done;
        // The callback may come from the threads that decode the tracks, so access to the list is
        // guarded.
        QMutex doneMutex;
        const auto result = runWhisperTracks(m_model, {&system, &mic}, [&](int track) {
            QMutexLocker lock(&doneMutex);
            done.append(track);
        });
        // error() is read only when there is one; QVERIFY2 may evaluate its message even when the
        // check passes.
        QVERIFY2(result.ok(), result.ok() ? "" : qPrintable(result.error().message));
        QCOMPARE(result->size(), 2);
        // Results stand in the order the tracks were passed, whichever ends first: index 0 is the
        // other side, index 1 the own voice. Here 50 hundredths become 0.5 s, and the blank
        // segment of the first track is dropped.
        QCOMPARE(result->at(0), (QList<TranscriptSegment>{{0.0, QStringLiteral("相手です")}}));
        QCOMPARE(result->at(1), (QList<TranscriptSegment>{{0.5, QStringLiteral("自分です")}}));
        // Which track finishes first is not fixed, so only the set of reported indexes is checked.
        std::sort(done.begin(), done.end());
        QCOMPARE(done, (QList<int>{0, 1}));

        const auto &rec = whisperdouble::record();
        QCOMPARE(rec.mostRunsAtOnce, 2);
        QCOMPARE(int(std::count(rec.calls.begin(), rec.calls.end(), "whisper_init_from_file_with_params_no_state")), 1);
        QCOMPARE(int(std::count(rec.calls.begin(), rec.calls.end(), "whisper_init_from_file_with_params")), 0);
        QCOMPARE(rec.contextsMade, 1);
        QCOMPARE(rec.contextsFreed, 1);
        QCOMPARE(rec.statesMade, 2);
        QCOMPARE(rec.statesFreed, 2);
        QCOMPARE(rec.badStates, 0);
        QCOMPARE(rec.badFrees, 0);
        // whisper_full without a state would use the context's own, and a context loaded with the
        // no_state function has none.
        QCOMPARE(rec.fullWithoutState, 0);
        QCOMPARE(whisperdouble::liveContexts(), 0);
        QCOMPARE(whisperdouble::liveStates(), 0);
        QVERIFY(rec.contextParams.use_gpu);
        QVERIFY(rec.contextParams.flash_attn);
        QCOMPARE(rec.language, std::string("ja"));
        QCOMPARE(int(rec.stateRuns.size()), 2);
        for (const whisper_full_params &p : rec.stateRuns) {
            QCOMPARE(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
            // With 10 processors a single run gets 8 threads, so each track gets 4. On a small
            // machine the half of 1 is 0, and at least one thread is still required.
            QCOMPARE(p.n_threads, std::max(1, whisperThreadCount(QThread::idealThreadCount()) / 2));
            QCOMPARE(p.n_max_text_ctx, 0);
            QVERIFY(p.no_context);
            QVERIFY(!p.print_special && !p.print_progress && !p.print_realtime && !p.print_timestamps);
            QCOMPARE(p.greedy.best_of, 5);
            QCOMPARE(p.beam_search.beam_size, 5);
        }
    }

    // The threads set for a measurement are split between the tracks.
    void meetingThreadsComeFromTheBudget()
    {
        whisperdouble::reset();
        // Replaces the count worked out from the processors: 6 threads for the meeting make 3 for
        // each track.
        setWhisperThreadsForTesting(6);
        const std::vector<float> a(1600), b(3200);
        const bool ok = runWhisperTracks(m_model, {&a, &b}).ok();
        // Put back before the first check, because a failing QVERIFY leaves the function at once
        // and the override would stay for the tests that follow. Setting 0 returns to the computed
        // count, as the last line confirms.
        setWhisperThreadsForTesting(0);
        QVERIFY(ok);
        for (const whisper_full_params &p : whisperdouble::record().stateRuns)
            QCOMPARE(p.n_threads, 3);
        QCOMPARE(whisperThreadBudget(), whisperThreadCount(QThread::idealThreadCount()));
    }

    // A failing track stops the other one at once; the error told is that of
    // the first track (the other side's) that failed by itself, and no
    // segments come back. Everything is released.
    void meetingTrackFailure_data()
    {
        // A result of 0 does not mean that track succeeds here: with runsUntilAborted it computes
        // until the failing one has it stopped. That stop must not be reported as the error, so
        // the second row expects -5 from the microphone even though the system track comes first.
        QTest::addColumn<int>("systemResult");
        QTest::addColumn<int>("micResult");
        QTest::addColumn<QString>("error");
        QTest::newRow("other side fails, own voice stopped") << -3 << 0 << QStringLiteral("whisper が止まりました（-3）");
        QTest::newRow("own voice fails, other side stopped") << 0 << -5 << QStringLiteral("whisper が止まりました（-5）");
        QTest::newRow("both fail: the other side's") << -3 << -5 << QStringLiteral("whisper が止まりました（-3）");
    }
    void meetingTrackFailure()
    {
        QFETCH(int, systemResult);
        QFETCH(int, micResult);
        QFETCH(QString, error);
        Script script;
        script.segments = {{0, 100, std::string("x")}};
        // 1600 samples mark the other side's track and 3200 the own voice, matching the two
        // vectors below.
        script.fullResultBySamples[1600] = systemResult;
        script.fullResultBySamples[3200] = micResult;
        script.runsUntilAborted = true; // a track that does not fail computes until stopped
        script.runsTogether = 2;        // both under way before either fails
        whisperdouble::reset(script);
        const std::vector<float> system(1600), mic(3200);
        const auto result = runWhisperTracks(m_model, {&system, &mic});
        QVERIFY(!result.ok());
        QCOMPARE(result.error(), whisperError(error));
        // Both states are released, the one of the failed track and the one of the track that was
        // stopped.
        QCOMPARE(whisperdouble::record().statesFreed, 2);
        QCOMPARE(whisperdouble::liveStates(), 0);
        QCOMPARE(whisperdouble::liveContexts(), 0);
    }

    // Quitting stops both tracks of a meeting.
    void stoppedMeetingEndsWithoutSegments()
    {
        Script script;
        script.segments = {{0, 100, std::string("x")}};
        script.runsUntilAborted = true;
        script.runsTogether = 2;
        whisperdouble::reset(script);
        QThreadPool pool;
        const std::vector<float> a(1600), b(3200);
        // Runs in the background because runWhisperTracks returns only when both tracks have
        // ended, and the stop has to come from this thread. The lambda refers to the local
        // vectors, so the future must be waited for before they go.
        auto run = QtConcurrent::run(&pool, [&] { return runWhisperTracks(m_model, {&a, &b}); });
        // Stopping is only meaningful once both tracks are inside whisper.cpp, so this polls until
        // two runs have begun.
        QTRY_COMPARE(whisperdouble::record().fullRuns, 2);
        stopWhisperRuns();
        run.waitForFinished();
        // Being stopped is an error with its own text, not an empty transcript that could be taken
        // for silence.
        QCOMPARE(run.result().error(), whisperError(QStringLiteral("文字起こしを止めました")));
        QCOMPARE(whisperdouble::liveStates(), 0);
        QCOMPARE(whisperdouble::liveContexts(), 0);
    }

    // A meeting by whisper.cpp: both tracks of the recording at once over one
    // model, assembled as one after the other would be.
    void meetingTranscriptByWhisper()
    {
        touch(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), modelBytes());
        Recording r;
        r.id = QStringLiteral("2026-02-01_100000");
        r.title = QStringLiteral("会議");
        r.audioName = QStringLiteral("audio.m4a");
        r.tracks = QStringList{QStringLiteral("system.caf"), QStringLiteral("mic.caf")};
        // The single attendee names the speaker of the system track: the expected lines carry only
        // the name, without the address part. The microphone is labelled 自分.
        r.attendees = QStringList{QStringLiteral("佐藤 <sato@example.com>")};
        // ffmpeg does not create folders, so the recording's folder has to exist before the tracks
        // are written into it.
        QDir().mkpath(r.folderPath());
        // 16 kHz already: the stand-in tells the tracks apart by their length.
        for (const auto &[name, seconds] : {std::pair{"system.caf", 2}, std::pair{"mic.caf", 3}}) {
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"),
                         {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=300:sample_rate=16000:duration=%1").arg(seconds),
                          QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), QStringLiteral("-f"),
                          QStringLiteral("caf"), r.filePath(QString::fromLatin1(name))});
            QVERIFY(ffmpeg.waitForFinished(30000));
            QCOMPARE(ffmpeg.exitCode(), 0);
        }

        Script script;
        // The keys are the track lengths: 2 s at 16 kHz are 32000 samples for system.caf, 3 s are
        // 48000 for mic.caf.
        script.segmentsBySamples[32000] = {{0, 100, std::string("こんにちは。")}, {600, 700, std::string("では始めます")}};
        // The first of these, at 1 s, repeats what the other side said at 0 s apart from the full
        // stop, and the expected transcript leaves it out. The remaining lines of both tracks are
        // merged by start time: 0, 4, 6 and 7 s.
        script.segmentsBySamples[48000] = {{100, 200, std::string("こんにちは")}, {400, 500, std::string("よろしく")},
                                           {700, 800, std::string("お願いします")}};
        script.runsTogether = 2;
        whisperdouble::reset(script);
        QStringList progress;
        // The method is passed explicitly, so the test does not depend on the sttMethod setting.
        const auto result = await(transcribeTracks(r, [&](const QString &text) { progress.append(text); },
                                                   QStringLiteral("whisper")));
        QVERIFY2(result.ok(), result.ok() ? "" : qPrintable(result.error().message));
        QCOMPARE(*result, QStringLiteral("[00:00] 佐藤：こんにちは。\n[00:04] 自分：よろしく\n[00:06] 佐藤：では始めます\n"
                                         "[00:07] 自分：お願いします"));
        QCOMPARE(whisperdouble::record().mostRunsAtOnce, 2);
        QCOMPARE(whisperdouble::record().contextsMade, 1);
        QCOMPARE(progress.first(), QStringLiteral("相手の声を文字にしています"));
        // Only the first text is fixed; at most one more may follow.
        QVERIFY(progress.size() <= 2);
    }

    // In these rows "~/" means the whisper-models folder in the home, not the home itself, and
    // "models" means the path of the app's own downloaded model. The modelLocator() test turns
    // both into real paths.
    void modelLocator_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("none") << QStringList() << QString();
        QTest::newRow("small only") << QStringList{"~/ggml-small.bin"} << "~/ggml-small.bin";
        QTest::newRow("medium beats small") << QStringList{"~/ggml-small.bin", "~/ggml-medium.bin"}
                                            << "~/ggml-medium.bin";
        QTest::newRow("large-v3 beats medium") << QStringList{"~/ggml-medium.bin", "~/ggml-large-v3.bin"}
                                               << "~/ggml-large-v3.bin";
        QTest::newRow("turbo beats large-v3")
            << QStringList{"~/ggml-large-v3.bin", "~/ggml-large-v3-turbo.bin"} << "~/ggml-large-v3-turbo.bin";
        QTest::newRow("the download beats them all")
            << QStringList{"~/ggml-large-v3-turbo.bin", "~/ggml-small.bin", "models"} << "models";
        // Only known file names count. Another ggml model in the same folder is not picked up,
        // even when it is the only one there.
        QTest::newRow("other names are not models") << QStringList{"~/ggml-tiny.bin", "~/model.bin"} << QString();
    }
    void modelLocator()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, chosen);
        // Cuts the two characters "~/" off, so "~/ggml-small.bin" becomes ggml-small.bin inside
        // whisper-models.
        auto resolve = [&](const QString &name) {
            return name == QLatin1String("models") ? downloadedWhisperModelPath()
                                                   : m_home + QStringLiteral("/whisper-models/") + name.mid(2);
        };
        for (const QString &name : present)
            touch(resolve(name));
        // The files hold just the word "model", so the choice rests on names and order of
        // preference. Whether a file is usable is checked later, when it is loaded.
        const std::optional<QString> found = whisperModelPath();
        if (chosen.isEmpty())
            QCOMPARE(found, std::nullopt);
        else
            QCOMPARE(found, std::optional<QString>(resolve(chosen)));
    }

    void transcribesAFileWithTheLocatedModel()
    {
        // Not a loadable model, so if the locator wrongly chose small over medium, the
        // transcription would fail outright.
        touch(m_home + QStringLiteral("/whisper-models/ggml-small.bin"));
        touch(m_home + QStringLiteral("/whisper-models/ggml-medium.bin"), modelBytes());
        Script script;
        script.segments = {{150, 300, std::string("テストです。")}};
        whisperdouble::reset(script);
        const auto result = await(transcribeWithWhisper(m_tone));
        QVERIFY2(result.ok(), result.ok() ? "" : qPrintable(result.error().message));
        QCOMPARE(*result, (QList<TranscriptSegment>{{1.5, QStringLiteral("テストです。")}}));
        const auto &rec = whisperdouble::record();
        QCOMPARE(QString::fromStdString(rec.modelPath), m_home + QStringLiteral("/whisper-models/ggml-medium.bin"));
        // Two seconds at 44.1 kHz are 88200 samples, which become 32000 at 16 kHz. A resampler may
        // end a few samples early or late, so 16 samples, or 1 ms, are allowed either way.
        QVERIFY(std::abs(rec.samples - 32000) <= 16);
    }

    void transcriptionFailures_data()
    {
        QTest::addColumn<bool>("model");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("messageStart");
        // The audio file of this row exists, so the missing model is the only thing wrong.
        QTest::newRow("no model") << false << "tone.caf" << "Whisper" << "whisper のモデルが入っていません";
        // The text stops at the opening bracket because the reason after it varies. Only the start
        // of the message is compared.
        QTest::newRow("missing file") << true << "gone.caf" << "FFmpeg" << "音声ファイルを開けませんでした（";
    }
    void transcriptionFailures()
    {
        QFETCH(bool, model);
        QFETCH(QString, file);
        QFETCH(QString, domain);
        QFETCH(QString, messageStart);
        // This file is no valid model either, yet the row expects the FFmpeg error: the audio has
        // to be opened before the content of the model is looked at.
        if (model)
            touch(downloadedWhisperModelPath());
        const auto result = await(transcribeWithWhisper(m_home + u'/' + file));
        QVERIFY(!result.ok());
        QCOMPARE(result.error().domain, domain);
        QVERIFY2(result.error().message.startsWith(messageStart), qPrintable(result.error().message));
        // whisper.cpp never starts on these.
        QCOMPARE(whisperdouble::record().contextsMade, 0);
    }

    // Files that are no model, and models that are damaged or cut anywhere:
    // a clear error, and whisper.cpp never sees them (no context is made, so
    // none of the memory a failed load keeps is taken).
    void unusableModels_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("error");
        // Two messages are told apart: the plain one for a file that is missing or does not begin
        // like a whisper model, the longer one for a model that is damaged or incomplete. An empty
        // file counts as the second kind.
        const QString notLoaded = QStringLiteral("whisper のモデルを読み込めませんでした");
        const QString damaged
            = QStringLiteral("whisper のモデルを読み込めませんでした（ファイルが壊れているか、途中までしかありません）");
        test::TinyWhisperLayout at;
        const QByteArray whole = modelBytes(&at);
        // QByteArray shares its data until one copy is written to, so changing a byte in these
        // copies leaves the whole model intact for the cuts below.
        QByteArray badType = whole;
        // The header is a 4-byte magic followed by 32-bit fields, lowest byte first. ftype is the
        // eleventh field, at 4 + 10 × 4 = 44, and n_audio_state the third, at 4 + 2 × 4 = 12.
        badType[44] = 5; // ftype 5: no weight type (whisper.cpp aborts the program on it)
        QByteArray badWidth = whole;
        badWidth[12] = 3; // n_audio_state 3: not the text width, and the tensors do not match
        QByteArray badName = whole;
        // The new name is as long as the old one, so every size and offset still fits and only the
        // lookup of the tensor name can fail.
        badName.replace(QByteArrayLiteral("decoder.ln.bias"), QByteArrayLiteral("decoder.ln.bixs"));
        QTest::newRow("missing") << QByteArray() << false << notLoaded;
        QTest::newRow("a text file") << QByteArray("<html>Not Found</html>") << true << notLoaded;
        QTest::newRow("zero bytes") << QByteArray("") << true << damaged;
        QTest::newRow("header only") << whole.left(at.melFilters) << true << damaged;
        QTest::newRow("cut inside the mel filters") << whole.left(1000) << true << damaged;
        QTest::newRow("cut inside the vocabulary") << whole.left((at.vocabulary + at.weights) / 2) << true << damaged;
        QTest::newRow("header and vocabulary only") << whole.left(at.weights) << true << damaged;
        QTest::newRow("cut inside the weights") << whole.left((at.weights + whole.size()) / 2) << true << damaged;
        // Three bytes before the data of the last tensor: all tensors before it are complete, and
        // the file ends within the header of the last one.
        QTest::newRow("cut inside a tensor header") << whole.left(at.lastTensorData - 3) << true << damaged;
        QTest::newRow("1,000 bytes short") << whole.left(whole.size() - 1000) << true << damaged;
        QTest::newRow("one byte short") << whole.left(whole.size() - 1) << true << damaged;
        // Being too long is refused like being too short: a model has to end exactly with its last
        // tensor.
        QTest::newRow("bytes after the last tensor") << whole + QByteArray(40, '\0') << true << damaged;
        QTest::newRow("unknown weight type") << badType << true << damaged;
        QTest::newRow("widths that disagree") << badWidth << true << damaged;
        QTest::newRow("unknown tensor") << badName << true << damaged;
    }
    void unusableModels()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, exists);
        QFETCH(QString, error);
        const QString path = m_home + QStringLiteral("/unusable.bin");
        // This path is outside the folders init() clears, so the file of an earlier row would
        // still be there.
        QFile::remove(path);
        if (exists)
            touch(path, bytes);
        Script script;
        // A segment is scripted so that a model wrongly let through would give a successful run
        // and be noticed.
        script.segments = {{0, 100, std::string("x")}};
        whisperdouble::reset(script);
        const auto result = runWhisper(path, std::vector<float>(16000, 0.1f));
        QVERIFY(!result.ok());
        QCOMPARE(result.error(), whisperError(error));
        QCOMPARE(whisperdouble::record().contextsMade, 0);
        // Not even whisper_log_set has been called, so the file is checked before anything of
        // whisper.cpp is touched.
        QVERIFY(whisperdouble::record().calls.empty());
    }

    // The stand-in is as honest as whisper.cpp: a model cut inside its
    // vocabulary slips past the loader and throws inside whisper_full, and
    // one cut inside its last tensor loads as if it were whole.
    void cutModelsAsWhisperLoadsThem()
    {
        const QString path = m_home + QStringLiteral("/cut.bin");
        // The same 1000-byte cut is among the rows of unusableModels(), where runWhisper refuses
        // it. Here whisper.cpp's functions are called directly, past that check, to show what
        // would happen without it.
        touch(path, modelBytes().left(1000));
        whisperdouble::reset();
        whisper_context *ctx = whisper_init_from_file_with_params(path.toUtf8().constData(),
                                                                  whisper_context_default_params());
        QVERIFY(ctx);
        const std::vector<float> samples(1600);
        QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                                 whisper_full(ctx, whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH),
                                              samples.data(), int(samples.size())));
        // The exception does not release the context, so it is still freed by hand.
        whisper_free(ctx);

        const QByteArray whole = modelBytes();
        touch(path, whole.left(whole.size() - 1000));
        ctx = whisper_init_from_file_with_params(path.toUtf8().constData(), whisper_context_default_params());
        // Loading succeeds although 1000 bytes are missing, so a context that is not null is no
        // proof of a complete model. That is why the backend needs its own check of the file.
        QVERIFY(ctx);
        whisper_free(ctx);
    }

    // Quitting stops a run in the middle: it ends with its own error, no
    // segments, its context released; the next run goes as usual.
    void stoppedRunEndsWithoutSegments()
    {
        Script script;
        script.segments = {{0, 100, std::string("x")}};
        script.runsUntilAborted = true;
        whisperdouble::reset(script);
        QThreadPool pool;
        // On a thread of its own, since the run ends only when it is stopped and this thread has
        // to do that.
        QFuture<Result<QList<TranscriptSegment>>> run
            = QtConcurrent::run(&pool, [this] { return runWhisper(m_model, std::vector<float>(1600)); });
        // Waits until the run is inside whisper_full, so that the stop hits it in the middle.
        QTRY_COMPARE(whisperdouble::record().fullRuns, 1);
        stopWhisperRuns();
        run.waitForFinished(); // the run has ended; its future is told just after
        QCOMPARE(run.result().error(), whisperError(QStringLiteral("文字起こしを止めました")));
        QCOMPARE(whisperdouble::liveContexts(), 0);

        // A stop must only reach the runs under way. If it stayed in force, this ordinary run
        // would end with the same error.
        script.runsUntilAborted = false;
        whisperdouble::reset(script);
        QVERIFY(runWhisper(m_model, std::vector<float>(1600)).ok());
    }

    // Whatever whisper.cpp throws becomes the run's whisper error; the context
    // is still released, and a file transcription ends with that error.
    void exceptionsBecomeWhisperErrors_data()
    {
        QTest::addColumn<int>("initThrows");
        QTest::addColumn<int>("fullThrows");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("made");
        // Throwing while loading leaves no context behind, hence 0 made. The text of a standard
        // exception goes into the brackets; only its beginning is compared here, with the closing
        // bracket checked separately.
        QTest::newRow("loading throws") << int(Throw::OutOfRange) << int(Throw::Nothing)
                                        << QStringLiteral("whisper が止まりました（vector::_M_range_check") << 0;
        QTest::newRow("the run throws") << int(Throw::Nothing) << int(Throw::OutOfRange)
                                        << QStringLiteral("whisper が止まりました（vector::_M_range_check") << 1;
        // A thrown value that is not a std::exception carries no text to show, so a fixed wording
        // takes its place.
        QTest::newRow("the run throws something else")
            << int(Throw::Nothing) << int(Throw::NotAnException)
            << QStringLiteral("whisper が止まりました（原因の分からないエラー）") << 1;
    }
    void exceptionsBecomeWhisperErrors()
    {
        QFETCH(int, initThrows);
        QFETCH(int, fullThrows);
        QFETCH(QString, error);
        QFETCH(int, made);
        Script script;
        script.initThrows = Throw(initThrows);
        script.fullThrows = Throw(fullThrows);
        script.segments = {{0, 100, std::string("x")}};
        whisperdouble::reset(script);
        QList<WhisperSegment> heard;
        const auto result = runWhisper(m_model, std::vector<float>(1600),
                                       [&](const WhisperSegment &s) { heard.append(s); });
        QVERIFY(!result.ok());
        QCOMPARE(result.error().domain, QStringLiteral("Whisper"));
        QCOMPARE(result.error().code, 1);
        QVERIFY2(result.error().message.startsWith(error), qPrintable(result.error().message));
        QVERIFY(result.error().message.endsWith(u'）'));
        // The run threw before it delivered a segment, so the listener must have heard nothing.
        QVERIFY(heard.isEmpty());
        QCOMPARE(whisperdouble::record().contextsMade, made);
        QCOMPARE(whisperdouble::record().contextsFreed, made);
        QCOMPARE(whisperdouble::liveContexts(), 0);

        // Both file paths finish with it: the whisper method and the recognizer.
        touch(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), modelBytes());
        // The two methods reach whisper.cpp by different routes, and ggml-small.bin is a model
        // both of them find. The script is set again for each, which also gives each its own
        // record.
        for (const char *method : {"whisper", "apple"}) {
            Settings::setValue(QStringLiteral("sttMethod"), QString::fromLatin1(method));
            setSpeechRecognizer(nullptr);
            whisperdouble::reset(script);
            const auto file = await(transcribeFile(m_tone, {}));
            QVERIFY2(!file.ok(), method);
            QVERIFY2(file.error().message.startsWith(error), qPrintable(file.error().message));
            QCOMPARE(whisperdouble::liveContexts(), 0);
        }
    }

    // A small model the user already keeps in ~/whisper-models is the
    // recognizer's language data: nothing is downloaded.
    void recognizerUsesTheUsersSmallModel()
    {
        test::HttpsServer server;
        QVERIFY(server.start());
        test::installTestCa(server);
        // Downloads are pointed at the local server, so an unwanted one would show up in
        // requestCount() instead of going out to the network.
        setModelDownloadBaseForTesting(server.url(QStringLiteral("/acct")));
        const QString own = m_home + QStringLiteral("/whisper-models/ggml-small.bin");
        touch(own, modelBytes());
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("apple"));
        // Clears any recognizer set earlier, so that the built-in one is used.
        setSpeechRecognizer(nullptr);
        Script script;
        script.segments = {{50, 120, std::string("手元のモデルです")}};
        whisperdouble::reset(script);

        QStringList progress;
        const auto result = await(transcribeFile(m_tone, [&progress](const QString &t) { progress.append(t); }));
        QVERIFY2(result.ok(), result.ok() ? "" : qPrintable(result.error().message));
        QCOMPARE(*result, (QList<TranscriptSegment>{{0.5, QStringLiteral("手元のモデルです")}}));
        QVERIFY(!progress.contains(QStringLiteral("日本語の文字起こしデータを入れています（初回だけ）")));
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(QString::fromStdString(whisperdouble::record().modelPath), own);
        // The user's file is used where it lies, not copied to the path for downloads.
        QVERIFY(!QFileInfo::exists(WhisperSpeechRecognizer::languageDataDownloadPath()));
    }

    // The platform recognizer runs whisper.cpp with a small model that it
    // downloads into the models folder on first use.
    void recognizerInstallsItsModelOnceThenTranscribes()
    {
        test::HttpsServer server;
        QVERIFY(server.start());
        test::installTestCa(server);
        setModelDownloadBaseForTesting(server.url(QStringLiteral("/acct")));
        test::HttpsReply model;
        model.body = modelBytes();
        // The tiny model is far smaller than a real one and would be turned down as incomplete.
        // The limit is set one byte below its size, so that the complete body just passes.
        WhisperSpeechRecognizer::setLanguageDataMinimumBytesForTesting(model.body.size() - 1);
        server.enqueue(model);
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("apple"));
        setSpeechRecognizer(nullptr); // the real one

        Script script;
        // The leading character is an ideographic space, which must be trimmed like an ordinary
        // one. The blank segment gives no transcript entry but still moves the progress on.
        script.segments = {{0, 120, std::string("\u3000最初です ")}, {120, 180, std::string(" ")},
                           {180, 260, std::string("次です\n")}};
        whisperdouble::reset(script);

        QStringList progress;
        auto collect = [&progress](const QString &text) { progress.append(text); };
        auto first = await(transcribeFile(m_tone, collect));
        QVERIFY2(first.ok(), first.ok() ? "" : qPrintable(first.error().message));
        // Trimmed of blanks only: a line break stays.
        QCOMPARE(*first, (QList<TranscriptSegment>{{0.0, QStringLiteral("最初です")},
                                                   {1.8, QStringLiteral("次です\n")}}));
        // Each percentage is the end of a segment divided by the 2 s of audio: 1.2 s gives 60% and
        // 1.8 s gives 90%. The last segment ends at 2.6 s, past the audio, and the display stops
        // at 99% while the transcription is still running.
        QCOMPARE(progress, (QStringList{QStringLiteral("日本語の文字起こしデータを入れています（初回だけ）"),
                                        QStringLiteral("文字にしています 60%"), QStringLiteral("文字にしています 90%"),
                                        QStringLiteral("文字にしています 99%")}));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().first().path, QByteArray("/acct/whisper.cpp/resolve/main/ggml-small.bin"));
        // Without a small model of the user's own, the language data is the downloaded file;
        // recognizerUsesTheUsersSmallModel() covers the other case.
        QCOMPARE(WhisperSpeechRecognizer::languageDataPath(), WhisperSpeechRecognizer::languageDataDownloadPath());
        QCOMPARE(QFileInfo(WhisperSpeechRecognizer::languageDataPath()).size(), model.body.size());
        QCOMPARE(QString::fromStdString(whisperdouble::record().modelPath), WhisperSpeechRecognizer::languageDataPath());

        // The downloaded model is still on disk, as init() does not run within a test. The second
        // transcription must find it and leave the request count at 1.
        progress.clear();
        whisperdouble::reset(script);
        auto second = await(transcribeFile(m_tone, collect));
        QVERIFY(second.ok());
        QVERIFY(!progress.contains(QStringLiteral("日本語の文字起こしデータを入れています（初回だけ）")));
        QCOMPARE(server.requestCount(), 1);
    }

    void recognizerInstallFailurePassesThrough()
    {
        test::HttpsServer server;
        QVERIFY(server.start());
        test::installTestCa(server);
        setModelDownloadBaseForTesting(server.url(QStringLiteral("/acct")));
        test::HttpsReply missing;
        missing.status = 404;
        server.enqueue(missing);
        setSpeechRecognizer(nullptr);
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("apple"));
        const auto result = await(transcribeFile(m_tone, {}));
        QVERIFY(!result.ok());
        // The error names the HTTP status and tells the user how to go on without the download, by
        // placing a model file by hand. It reaches the caller of transcribeFile unchanged.
        QCOMPARE(result.error(), appError(QStringLiteral("ダウンロードに失敗しました（404）。手元にあるモデルのファイルを ~/whisper-models/ggml-small.bin に置けば、それを使います")));
        // A failed download must not leave a file at this path, or the next run would take it for
        // installed language data.
        QVERIFY(!QFileInfo::exists(WhisperSpeechRecognizer::languageDataPath()));
        QCOMPARE(whisperdouble::record().contextsMade, 0);
    }
};

// Sets up a QCoreApplication without a display. The tests need it for the event loop that await()
// and the QTRY checks keep running.
QTEST_GUILESS_MAIN(WhisperBackendTest)
#include "tst_whisperbackend.moc"
