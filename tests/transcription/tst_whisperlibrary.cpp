// The real whisper.cpp, as built with the app, through the app's own backend,
// on a tiny model the test writes: it loads, runs to the end, returns timed
// segments; damaged models are refused before whisper.cpp sees them; a run
// can be stopped.
#include "support/testenv.h"
#include "support/tinywhispermodel.h"

#include "Vintrel/platform/speechrecognizer.h"
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/workpools.h"
#include "Vintrel/transcription/transcribefile.h"
#include "Vintrel/transcription/transcript.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>
#include <atomic>
#include <cmath>

#ifdef VINTREL_HAVE_WHISPER
#include <whisper.h>
#endif

using namespace vintrel;

namespace {

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// A tone with a little noise: something for the encoder to look at.
std::vector<float> toneSamples(double seconds)
{
    std::vector<float> samples(size_t(seconds * 16000));
    uint32_t noise = 12345;
    for (size_t i = 0; i < samples.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        samples[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0))
                     + 0.05f * (float(noise >> 8) / float(1 << 24) - 0.5f);
    }
    return samples;
}

template <class T>
T await(QFuture<T> future)
{
    while (!future.isFinished())
        QTest::qWait(10);
    QCoreApplication::processEvents();
    return future.result();
}

} // namespace

class WhisperLibraryTest : public QObject {
    Q_OBJECT

    QString m_home;
    QString m_model;
    QString m_tone; // 3 s
    test::TinyWhisperLayout m_layout;
    QByteArray m_bytes;

private slots:
    void initTestCase()
    {
        if (!whisperBuiltIn())
            QSKIP("built without whisper.cpp (VINTREL_WHISPER=off)");
        m_home = test::useFreshHome();
        m_bytes = test::tinyWhisperModel({}, &m_layout);
        m_model = m_home + QStringLiteral("/tiny.bin");
        writeFile(m_model, m_bytes);
        m_tone = m_home + QStringLiteral("/tone.caf");
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("sine=frequency=440:sample_rate=44100:duration=3"), QStringLiteral("-ac"),
                      QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), QStringLiteral("-f"),
                      QStringLiteral("caf"), m_tone});
        QVERIFY(ffmpeg.waitForFinished(30000));
        QCOMPARE(ffmpeg.exitCode(), 0);
    }

    void cleanup()
    {
        QDir(m_home + QStringLiteral("/whisper-models")).removeRecursively();
        Settings::remove(QStringLiteral("sttMethod"));
    }

    // whisper.cpp loads the model, whisp_full runs over the whole audio and
    // the segments lie inside it.
    void runsToTheEnd()
    {
        const double seconds = 3.0;
        QList<WhisperSegment> heard;
        const auto result = runWhisper(m_model, toneSamples(seconds), [&](const WhisperSegment &s) { heard.append(s); });
        QVERIFY2(result.ok(), result.ok() ? "" : qPrintable(result.error().message));
        QVERIFY(!heard.isEmpty());
        for (const WhisperSegment &s : heard) {
            QVERIFY2(s.start >= 0 && s.start <= s.end && s.end <= seconds + 0.01,
                     qPrintable(QStringLiteral("%1–%2").arg(s.start).arg(s.end)));
        }
        for (const TranscriptSegment &s : *result) {
            QVERIFY(s.start >= 0 && s.start <= seconds);
            QVERIFY(!s.text.isEmpty());
            QCOMPARE(s.text, s.text.trimmed());
        }
    }

    // The same model where the app looks for it: both methods transcribe a
    // stereo 44.1 kHz file.
    void transcribesFilesWhereTheAppLooks()
    {
        writeFile(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), m_bytes);
        for (const char *method : {"whisper", "apple"}) {
            Settings::setValue(QStringLiteral("sttMethod"), QString::fromLatin1(method));
            setSpeechRecognizer(nullptr);
            QCOMPARE(effectiveTranscriptionMethod(), QString::fromLatin1(method == std::string("whisper") ? "whisper" : "apple"));
            const auto result = await(transcribeFile(m_tone, {}));
            QVERIFY2(result.ok(), result.ok() ? "" : qPrintable(result.error().message));
            for (const TranscriptSegment &s : *result)
                QVERIFY2(s.start >= 0 && s.start <= 3.0, method);
        }
    }

    // Every damaged model is refused with the same clear text, before
    // whisper.cpp could load part of it (and keep that memory) or run on it.
    void damagedModels_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        const QString damaged
            = QStringLiteral("whisper のモデルを読み込めませんでした（ファイルが壊れているか、途中までしかありません）");
        const QByteArray whole = test::tinyWhisperModel({}, &m_layout);
        QByteArray badType = whole;
        badType[44] = 5; // whisper.cpp would abort the program on this ftype
        QTest::newRow("zero bytes") << QByteArray() << damaged;
        QTest::newRow("a text file") << QByteArray("<html><body>Not Found</body></html>\n")
                                     << QStringLiteral("whisper のモデルを読み込めませんでした");
        QTest::newRow("header only") << whole.left(m_layout.melFilters) << damaged;
        QTest::newRow("cut inside the vocabulary") << whole.left((m_layout.vocabulary + m_layout.weights) / 2) << damaged;
        QTest::newRow("header and vocabulary only") << whole.left(m_layout.weights) << damaged;
        QTest::newRow("cut inside the weights") << whole.left((m_layout.weights + whole.size()) / 2) << damaged;
        QTest::newRow("1,000 bytes short") << whole.left(whole.size() - 1000) << damaged;
        QTest::newRow("unknown weight type") << badType << damaged;
    }
    void damagedModels()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        writeFile(m_home + QStringLiteral("/whisper-models/ggml-medium.bin"), bytes);
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("whisper"));
        const auto result = await(transcribeFile(m_tone, {}));
        QVERIFY(!result.ok());
        QCOMPARE(result.error(), whisperError(error));
    }

#ifdef VINTREL_HAVE_WHISPER
    // Why the check is there: whisper.cpp itself loads a model cut 1,000
    // bytes short inside its last tensor as if it were whole.
    void whisperAloneTakesACutModel()
    {
        const QString cut = m_home + QStringLiteral("/cut.bin");
        writeFile(cut, m_bytes.left(m_bytes.size() - 1000));
        whisper_log_set([](enum ggml_log_level, const char *, void *) {}, nullptr);
        whisper_context *ctx = whisper_init_from_file_with_params(cut.toUtf8().constData(),
                                                                  whisper_context_default_params());
        QVERIFY(ctx);
        whisper_free(ctx);
        const auto result = runWhisper(cut, toneSamples(1));
        QVERIFY(!result.ok());
        QVERIFY(result.error().message.endsWith(QStringLiteral("（ファイルが壊れているか、途中までしかありません）")));
    }
#endif

    // Quitting stops a long run in the middle; the next run goes as usual.
    void stopsARunningTranscription()
    {
        std::atomic<int> segments{0};
        QThreadPool pool;
        QElapsedTimer timer;
        timer.start();
        QFuture<Result<QList<TranscriptSegment>>> run = QtConcurrent::run(&pool, [&] {
            return runWhisper(m_model, toneSamples(600), [&](const WhisperSegment &) { ++segments; });
        });
        QTRY_VERIFY_WITH_TIMEOUT(segments.load() > 0, 60000);
        stopWhisperRuns();
        run.waitForFinished();
        QCOMPARE(run.result().error(), whisperError(QStringLiteral("文字起こしを止めました")));
        QVERIFY(runWhisper(m_model, toneSamples(1)).ok());
    }
    // A two-track meeting by the real whisper.cpp, both tracks at once over
    // one model with the threads split, gives the very text of the two tracks
    // run one after the other with all threads, whatever the thread budget;
    // by the whisper method and by the standard one (the small model as the
    // recognizer's language data), whose progress still reads as one track
    // after the other.
    void meetingMatchesOneTrackAfterTheOther_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("threads");
        QTest::newRow("whisper, 2 threads") << "whisper" << 2;
        QTest::newRow("whisper, 6 threads") << "whisper" << 6;
        QTest::newRow("whisper, 7 threads") << "whisper" << 7;
        QTest::newRow("standard, 7 threads") << "apple" << 7;
    }
    void meetingMatchesOneTrackAfterTheOther()
    {
        QFETCH(QString, method);
        QFETCH(int, threads);
        static int n = 0;
        writeFile(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), m_bytes);
        setSpeechRecognizer(nullptr); // the real one
        Recording r;
        r.id = QStringLiteral("2026-03-0%1_100000").arg(++n);
        r.title = QStringLiteral("会議");
        r.audioName = QStringLiteral("audio.m4a");
        r.tracks = QStringList{QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
        QDir().mkpath(r.folderPath());
        // Tracks of unequal length as the capture writes them (48 kHz), so
        // that the own voice keeps lines the other side does not echo.
        for (const auto &[name, seconds] : {std::pair{"system.caf", 35}, std::pair{"mic.caf", 95}}) {
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"),
                         {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("anoisesrc=color=pink:sample_rate=48000:amplitude=0.2:duration=%1").arg(seconds),
                          QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), QStringLiteral("-f"),
                          QStringLiteral("caf"), r.filePath(QString::fromLatin1(name))});
            QVERIFY(ffmpeg.waitForFinished(60000));
            QCOMPARE(ffmpeg.exitCode(), 0);
        }
        setWhisperThreadsForTesting(threads);
        QStringList progress;
        bool allOnMain = true;
        const auto together = await(transcribeTracks(
            r,
            [&](const QString &text) {
                allOnMain &= QThread::currentThread() == qApp->thread();
                progress.append(text);
            },
            method));

        QList<TranscriptSegment> serial[2];
        for (int i = 0; i < 2; ++i) {
            const QString path = r.filePath(i == 0 ? QStringLiteral("system.caf") : QStringLiteral("mic.caf"));
            if (method == QLatin1String("whisper")) {
                const auto samples = loadSamples16k(path);
                QVERIFY(samples.ok());
                const auto run = runWhisper(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), *samples);
                QVERIFY2(run.ok(), run.ok() ? "" : qPrintable(run.error().message));
                serial[i] = *run;
            } else {
                const auto run = await(transcribeFile(path, {}, method));
                QVERIFY2(run.ok(), run.ok() ? "" : qPrintable(run.error().message));
                serial[i] = *run;
            }
        }
        setWhisperThreadsForTesting(0);
        QVERIFY2(together.ok(), together.ok() ? "" : qPrintable(together.error().message));
        QVERIFY(!serial[0].isEmpty());
        const QString expected = assembleTracks(serial[0], serial[1], r.partnerName());
        QCOMPARE(*together, expected);
        QVERIFY(expected.contains(QStringLiteral("相手：")));
        QVERIFY(expected.contains(QStringLiteral("自分：")));

        QVERIFY(allOnMain);
        QCOMPARE(progress.value(0), QStringLiteral("相手の声を文字にしています"));
        if (method == QLatin1String("apple")) {
            // The shorter other side ends first; each track's percentages
            // only go up, and the own voice's come after its own heading.
            const qsizetype own = progress.indexOf(QStringLiteral("自分の声を文字にしています"));
            QVERIFY2(own > 0, qPrintable(progress.join(u'|')));
            for (const auto &[from, to] : {std::pair{qsizetype(1), own}, std::pair{own + 1, progress.size()}}) {
                int last = -1;
                for (qsizetype i = from; i < to; ++i) {
                    QVERIFY2(progress[i].startsWith(QStringLiteral("文字にしています ")), qPrintable(progress.join(u'|')));
                    const int share = progress[i].section(u' ', 1).chopped(1).toInt();
                    QVERIFY2(share >= last, qPrintable(progress.join(u'|')));
                    last = share;
                }
            }
        }
    }
};

QTEST_GUILESS_MAIN(WhisperLibraryTest)
#include "tst_whisperlibrary.moc"
