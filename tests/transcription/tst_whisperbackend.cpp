// The whisper.cpp backend, built against a stand-in of the whisper.cpp API:
// the parameters it asks for, the segments it returns, its failures and the
// release of the context; plus the model locator and the recognizer that
// runs on the same backend.
#include "support/httpsserver.h"
#include "support/testenv.h"
#include "whisperdouble.h"

#include "Vintrel/platform/speechrecognizer.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/modelfiledownload.h"
#include "Vintrel/transcription/transcribefile.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whisperspeechrecognizer.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>

using namespace vintrel;
using whisperdouble::Script;
using whisperdouble::Segment;

namespace {

void touch(const QString &path, const QByteArray &data = "model")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

template <class T>
T await(QFuture<T> future)
{
    while (!future.isFinished())
        QTest::qWait(10);
    QCoreApplication::processEvents(); // progress texts queued before the end
    return future.result();
}

} // namespace

class WhisperBackendTest : public QObject {
    Q_OBJECT

    QString m_home;
    QString m_tone;

    void clearModels()
    {
        QDir(modelsFolder()).removeRecursively();
        QDir(m_home + QStringLiteral("/whisper-models")).removeRecursively();
    }

private slots:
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
        QVERIFY(ffmpeg.waitForFinished(30000));
        QCOMPARE(ffmpeg.exitCode(), 0);
        QVERIFY(whisperBuiltIn());
    }

    void init()
    {
        clearModels();
        whisperdouble::reset();
    }

    void asksForTheDocumentedParameters()
    {
        const std::vector<float> samples(32000, 0.25f);
        const auto result = runWhisper(QStringLiteral("/models/ggml-x.bin"), samples);
        QVERIFY(result.ok());
        const auto &rec = whisperdouble::record();

        const std::vector<std::string> order{"whisper_log_set", "whisper_context_default_params",
                                             "whisper_init_from_file_with_params", "whisper_full_default_params",
                                             "whisper_full", "whisper_full_n_segments", "whisper_free"};
        QCOMPARE(rec.calls, order);
        QVERIFY(rec.logCallbackSet);
        QCOMPARE(rec.modelPath, std::string("/models/ggml-x.bin"));
        QVERIFY(rec.contextParams.use_gpu);
        QVERIFY(rec.contextParams.flash_attn);
        QCOMPARE(rec.strategyAsked, int(WHISPER_SAMPLING_BEAM_SEARCH));

        const whisper_full_params &p = rec.fullParams;
        QCOMPARE(p.n_threads, whisperThreadCount(QThread::idealThreadCount()));
        QCOMPARE(p.n_max_text_ctx, 0);
        QVERIFY(p.no_context);
        QVERIFY(!p.print_special);
        QVERIFY(!p.print_progress);
        QVERIFY(!p.print_realtime);
        QVERIFY(!p.print_timestamps);
        QCOMPARE(rec.language, std::string("ja"));
        QCOMPARE(p.greedy.best_of, 5);
        QCOMPARE(p.beam_search.beam_size, 5);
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

        QCOMPARE(rec.samples, 32000);
        QCOMPARE(rec.firstSample, 0.25f);
    }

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

    void segmentsAreTimedTrimmedAndBlanksLeftOut()
    {
        Script script;
        script.segments = {{12345, 12500, std::string(" こんにちは\n")},
                           {12500, 12600, std::string("   ")},
                           {12600, 12700, std::string("\n")},
                           {12700, 12800, std::nullopt},
                           {0, 50, std::string("\tはい。 ")}};
        whisperdouble::reset(script);
        const auto result = runWhisper(QStringLiteral("m.bin"), std::vector<float>(16000));
        QVERIFY(result.ok());
        const QList<TranscriptSegment> expected{{123.45, QStringLiteral("こんにちは")},
                                                {0.0, QStringLiteral("はい。")}};
        QCOMPARE(*result, expected);
    }

    // Each way out of a run releases the context exactly once.
    void failuresAndRelease_data()
    {
        QTest::addColumn<bool>("failInit");
        QTest::addColumn<int>("fullResult");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("made");
        QTest::newRow("success") << false << 0 << QString() << 1;
        QTest::newRow("model does not load") << true << 0 << QStringLiteral("whisper のモデルを読み込めませんでした") << 0;
        QTest::newRow("run stops") << false << -7 << QStringLiteral("whisper が止まりました（-7）") << 1;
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
        const auto result = runWhisper(QStringLiteral("m.bin"), std::vector<float>(1600));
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
        QCOMPARE(rec.badFrees, 0);
        QCOMPARE(whisperdouble::liveContexts(), 0);
        if (failInit)
            QVERIFY(std::find(rec.calls.begin(), rec.calls.end(), "whisper_full") == rec.calls.end());
    }

    void streamsSegmentsWhileRunning()
    {
        Script script;
        script.segments = {{0, 250, std::string(" 一つ目 ")}, {250, 1000, std::string("  ")},
                           {1000, 1999, std::string("二つ目")}};
        whisperdouble::reset(script);
        QList<WhisperSegment> heard;
        const auto result = runWhisper(QStringLiteral("m.bin"), std::vector<float>(1600),
                                       [&](const WhisperSegment &s) { heard.append(s); });
        QVERIFY(result.ok());
        QCOMPARE(heard.size(), 3);
        QCOMPARE(heard[0].text, QStringLiteral(" 一つ目 "));
        QCOMPARE(heard[0].end, 2.5);
        QCOMPARE(heard[2].start, 10.0);
        QCOMPARE(heard[2].end, 19.99);
        QCOMPARE(result->size(), 2);
    }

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
        QTest::newRow("other names are not models") << QStringList{"~/ggml-tiny.bin", "~/model.bin"} << QString();
    }
    void modelLocator()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, chosen);
        auto resolve = [&](const QString &name) {
            return name == QLatin1String("models") ? downloadedWhisperModelPath()
                                                   : m_home + QStringLiteral("/whisper-models/") + name.mid(2);
        };
        for (const QString &name : present)
            touch(resolve(name));
        const std::optional<QString> found = whisperModelPath();
        if (chosen.isEmpty())
            QCOMPARE(found, std::nullopt);
        else
            QCOMPARE(found, std::optional<QString>(resolve(chosen)));
    }

    void transcribesAFileWithTheLocatedModel()
    {
        touch(m_home + QStringLiteral("/whisper-models/ggml-small.bin"));
        touch(m_home + QStringLiteral("/whisper-models/ggml-medium.bin"));
        Script script;
        script.segments = {{150, 300, std::string("テストです。")}};
        whisperdouble::reset(script);
        const auto result = await(transcribeWithWhisper(m_tone));
        QVERIFY2(result.ok(), result.ok() ? "" : qPrintable(result.error().message));
        QCOMPARE(*result, (QList<TranscriptSegment>{{1.5, QStringLiteral("テストです。")}}));
        const auto &rec = whisperdouble::record();
        QCOMPARE(QString::fromStdString(rec.modelPath), m_home + QStringLiteral("/whisper-models/ggml-medium.bin"));
        QVERIFY(std::abs(rec.samples - 32000) <= 16);
    }

    void transcriptionFailures_data()
    {
        QTest::addColumn<bool>("model");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("messageStart");
        QTest::newRow("no model") << false << "tone.caf" << "Whisper" << "whisper のモデルが入っていません";
        QTest::newRow("missing file") << true << "gone.caf" << "FFmpeg" << "音声ファイルを開けませんでした（";
    }
    void transcriptionFailures()
    {
        QFETCH(bool, model);
        QFETCH(QString, file);
        QFETCH(QString, domain);
        QFETCH(QString, messageStart);
        if (model)
            touch(downloadedWhisperModelPath());
        const auto result = await(transcribeWithWhisper(m_home + u'/' + file));
        QVERIFY(!result.ok());
        QCOMPARE(result.error().domain, domain);
        QVERIFY2(result.error().message.startsWith(messageStart), qPrintable(result.error().message));
        // whisper.cpp never starts on these.
        QCOMPARE(whisperdouble::record().contextsMade, 0);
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
        model.streamBytes = WhisperSpeechRecognizer::languageDataMinimumBytes + 1;
        server.enqueue(model);
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("apple"));
        setSpeechRecognizer(nullptr); // the real one

        Script script;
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
        QCOMPARE(progress, (QStringList{QStringLiteral("日本語の文字起こしデータを入れています（初回だけ）"),
                                        QStringLiteral("文字にしています 60%"), QStringLiteral("文字にしています 90%"),
                                        QStringLiteral("文字にしています 99%")}));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().first().path, QByteArray("/acct/whisper.cpp/resolve/main/ggml-small.bin"));
        QCOMPARE(QFileInfo(WhisperSpeechRecognizer::languageDataPath()).size(), model.streamBytes);
        QCOMPARE(QString::fromStdString(whisperdouble::record().modelPath), WhisperSpeechRecognizer::languageDataPath());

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
        QCOMPARE(result.error(), appError(QStringLiteral("ダウンロードに失敗しました（404）")));
        QVERIFY(!QFileInfo::exists(WhisperSpeechRecognizer::languageDataPath()));
        QCOMPARE(whisperdouble::record().contextsMade, 0);
    }
};

QTEST_GUILESS_MAIN(WhisperBackendTest)
#include "tst_whisperbackend.moc"
