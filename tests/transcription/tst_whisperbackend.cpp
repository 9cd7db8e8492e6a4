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
using whisperdouble::ModelFile;
using whisperdouble::Script;
using whisperdouble::Segment;
using whisperdouble::Throw;

namespace {

void touch(const QString &path, const QByteArray &data = "model")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

QByteArray modelBytes(ModelFile kind = ModelFile::Whole)
{
    const std::string bytes = whisperdouble::modelFileBytes(kind);
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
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
    QString m_model; // a model file whisper.cpp loads whole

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
        m_model = m_home + QStringLiteral("/model.bin");
        touch(m_model, modelBytes());
    }

    void init()
    {
        clearModels();
        whisperdouble::reset();
    }

    void asksForTheDocumentedParameters()
    {
        const std::vector<float> samples(32000, 0.25f);
        const auto result = runWhisper(m_model, samples);
        QVERIFY(result.ok());
        const auto &rec = whisperdouble::record();

        const std::vector<std::string> order{"whisper_log_set", "whisper_context_default_params",
                                             "whisper_init_from_file_with_params", "whisper_model_n_vocab",
                                             "whisper_model_n_text_state", "whisper_full_default_params",
                                             "whisper_full", "whisper_full_n_segments", "whisper_free"};
        QCOMPARE(rec.calls, order);
        QVERIFY(rec.logCallbackSet);
        QCOMPARE(rec.modelPath, m_model.toStdString());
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
        const auto result = runWhisper(m_model, std::vector<float>(16000));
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
        const auto result = runWhisper(m_model, std::vector<float>(1600),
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
        touch(m_home + QStringLiteral("/whisper-models/ggml-medium.bin"), modelBytes());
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

    // Files whisper.cpp refuses, and files it loads without the weights to
    // recognise anything: a clear error, and whisper_full never runs on them.
    void unusableModels_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("made");
        const QString notLoaded = QStringLiteral("whisper のモデルを読み込めませんでした");
        const QString noWeights
            = QStringLiteral("whisper のモデルを読み込めませんでした（ファイルが壊れているか、途中までしかありません）");
        const QByteArray whole = modelBytes();
        const QByteArray vocabulary = modelBytes(ModelFile::HeaderAndVocabulary);
        QTest::newRow("missing") << QByteArray() << false << notLoaded << 0;
        QTest::newRow("not a model") << QByteArray("<html>Not Found</html>") << true << notLoaded << 0;
        QTest::newRow("header and vocabulary only") << vocabulary << true << noWeights << 1;
        QTest::newRow("first 1,000 bytes") << whole.left(1000) << true << noWeights << 1;
        QTest::newRow("first 100 bytes") << whole.left(100) << true << noWeights << 1;
        QTest::newRow("weights cut short") << whole.left(vocabulary.size() + (whole.size() - vocabulary.size()) / 2)
                                           << true << notLoaded << 0;
    }
    void unusableModels()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, exists);
        QFETCH(QString, error);
        QFETCH(int, made);
        const QString path = m_home + QStringLiteral("/unusable.bin");
        QFile::remove(path);
        if (exists)
            touch(path, bytes);
        Script script;
        script.segments = {{0, 100, std::string("x")}};
        whisperdouble::reset(script);
        const auto result = runWhisper(path, std::vector<float>(16000, 0.1f));
        QVERIFY(!result.ok());
        QCOMPARE(result.error(), whisperError(error));
        const auto &rec = whisperdouble::record();
        QCOMPARE(rec.fullRuns, 0);
        QCOMPARE(rec.contextsMade, made);
        QCOMPARE(rec.contextsFreed, made);
        QCOMPARE(whisperdouble::liveContexts(), 0);
    }

    // The stand-in is as honest as whisper.cpp: a cut model that slips past
    // the loader throws inside whisper_full.
    void cutModelThrowsInsideWhisper()
    {
        const QString path = m_home + QStringLiteral("/cut.bin");
        touch(path, modelBytes().left(1000));
        whisperdouble::reset();
        whisper_context *ctx = whisper_init_from_file_with_params(path.toUtf8().constData(),
                                                                  whisper_context_default_params());
        QVERIFY(ctx);
        const std::vector<float> samples(1600);
        QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                                 whisper_full(ctx, whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH),
                                              samples.data(), int(samples.size())));
        whisper_free(ctx);
    }

    // Whatever whisper.cpp throws becomes the run's whisper error; the context
    // is still released, and a file transcription ends with that error.
    void exceptionsBecomeWhisperErrors_data()
    {
        QTest::addColumn<int>("initThrows");
        QTest::addColumn<int>("fullThrows");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("made");
        QTest::newRow("loading throws") << int(Throw::OutOfRange) << int(Throw::Nothing)
                                        << QStringLiteral("whisper が止まりました（vector::_M_range_check") << 0;
        QTest::newRow("the run throws") << int(Throw::Nothing) << int(Throw::OutOfRange)
                                        << QStringLiteral("whisper が止まりました（vector::_M_range_check") << 1;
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
        QVERIFY(heard.isEmpty());
        QCOMPARE(whisperdouble::record().contextsMade, made);
        QCOMPARE(whisperdouble::record().contextsFreed, made);
        QCOMPARE(whisperdouble::liveContexts(), 0);

        // Both file paths finish with it: the whisper method and the recognizer.
        touch(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), modelBytes());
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
        setModelDownloadBaseForTesting(server.url(QStringLiteral("/acct")));
        const QString own = m_home + QStringLiteral("/whisper-models/ggml-small.bin");
        touch(own, modelBytes());
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("apple"));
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
        model.streamBytes = WhisperSpeechRecognizer::languageDataMinimumBytes + 1;
        model.streamPrefix = modelBytes();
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
        QCOMPARE(WhisperSpeechRecognizer::languageDataPath(), WhisperSpeechRecognizer::languageDataDownloadPath());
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
