// Transcription of one file: the choice of method, the recognizer path with
// its one-time language data and progress texts, and the errors.
#include "support/testenv.h"

#include "Vintrel/platform/speechrecognizer.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/transcribefile.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTimer>

using namespace vintrel;

namespace {

using Segments = QList<TranscriptSegment>;

class ScriptedRecognizer : public SpeechRecognizer {
public:
    bool supported = true;
    bool needsData = true;
    std::optional<Error> installFailure;
    int installs = 0;
    int runs = 0;
    QList<RecognizedSpeech> results;

    std::optional<QString> supportedLocale(const QString &locale) override
    {
        return supported && locale == QLatin1String("ja-JP") ? std::optional<QString>(locale) : std::nullopt;
    }
    bool needsLanguageData(const QString &) override { return needsData; }
    void installLanguageData(const QString &, std::function<void(Result<void>)> done) override
    {
        ++installs;
        QTimer::singleShot(10, qApp, [this, done] {
            if (installFailure) {
                done(*installFailure);
                return;
            }
            needsData = false;
            done({});
        });
    }
    Result<void> recognize(const QString &, const QString &,
                           const std::function<void(const RecognizedSpeech &)> &onResult) override
    {
        ++runs;
        for (const RecognizedSpeech &r : results)
            onResult(r);
        return {};
    }
};

template <class T>
T await(QFuture<T> future)
{
    while (!future.isFinished())
        QTest::qWait(10);
    QCoreApplication::processEvents();
    return future.result();
}

bool makeTone(const QString &path, int seconds)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:sample_rate=16000:duration=%1").arg(seconds),
                  QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("caf"),
                  path});
    return ffmpeg.waitForFinished(30000) && ffmpeg.exitCode() == 0;
}

} // namespace

class TranscriptFileTest : public QObject {
    Q_OBJECT

    QString m_home;
    QString m_tenSeconds;
    QString m_empty;
    std::shared_ptr<ScriptedRecognizer> m_recognizer;

    Result<Segments> transcribe(const QString &path, QStringList *progress)
    {
        bool onMain = true;
        auto result = await(transcribeFile(path, [&](const QString &text) {
            onMain &= QThread::currentThread() == qApp->thread();
            progress->append(text);
        }));
        if (!onMain)
            qWarning("progress off the main thread");
        return onMain ? result : Result<Segments>(Error{QStringLiteral("test"), 1, QStringLiteral("off main")});
    }

private slots:
    void initTestCase()
    {
        m_home = test::useFreshHome();
        m_tenSeconds = m_home + QStringLiteral("/ten.caf");
        QVERIFY(makeTone(m_tenSeconds, 10));
        // A WAV header with no frames at all.
        m_empty = m_home + QStringLiteral("/empty.wav");
        QFile empty(m_empty);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.write(QByteArray::fromHex("52494646240000005741564566"
                                        "6d74201000000001000100803e0000007d0000020010006461746100000000"));
        empty.close();
    }

    void init()
    {
        QDir(modelsFolder()).removeRecursively();
        QDir(m_home + QStringLiteral("/whisper-models")).removeRecursively();
        Settings::remove(QStringLiteral("sttMethod"));
        m_recognizer = std::make_shared<ScriptedRecognizer>();
        setSpeechRecognizer(m_recognizer);
    }

    void method_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<bool>("model");
        QTest::addColumn<QString>("method");
        QTest::newRow("absent") << QVariant() << true << "apple";
        QTest::newRow("apple") << QVariant("apple") << true << "apple";
        QTest::newRow("empty") << QVariant("") << true << "apple";
        QTest::newRow("capital W") << QVariant("Whisper") << true << "apple";
        QTest::newRow("whisper without a model") << QVariant("whisper") << false << "apple";
        QTest::newRow("whisper with a model") << QVariant("whisper") << true << "whisper";
    }
    void method()
    {
        QFETCH(QVariant, setting);
        QFETCH(bool, model);
        QFETCH(QString, method);
        if (setting.isValid())
            Settings::setValue(QStringLiteral("sttMethod"), setting);
        if (model) {
            QDir().mkpath(m_home + QStringLiteral("/whisper-models"));
            QFile f(m_home + QStringLiteral("/whisper-models/ggml-small.bin"));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QCOMPARE(effectiveTranscriptionMethod(), method);
    }

    void appErrorCarriesTheMessage()
    {
        const Error e = appError(QStringLiteral("テスト"));
        QCOMPARE(e.domain, QStringLiteral("TamselWard"));
        QCOMPARE(e.code, 1);
        QCOMPARE(e.message, QStringLiteral("テスト"));
    }

    void collectsFinalResultsWithProgress()
    {
        m_recognizer->needsData = false;
        m_recognizer->results = {
            {false, QStringLiteral("途中"), 0.0, 1.0},                 // not final: nothing at all
            {true, QStringLiteral("\u3000 はじめに\t"), 0.5, 2.0},     // blanks trimmed
            {true, QStringLiteral("   "), 2.0, 4.25},                  // blank: progress only
            {true, QStringLiteral("改行は\n残る"), 4.3, 7.0},
            {true, QStringLiteral("終わり"), 9.5, 12.0},               // past the end: 99%, not 100%
        };
        QStringList progress;
        const auto result = transcribe(m_tenSeconds, &progress);
        QVERIFY(result.ok());
        QCOMPARE(*result, (Segments{{0.5, QStringLiteral("はじめに")},
                                    {4.3, QStringLiteral("改行は\n残る")},
                                    {9.5, QStringLiteral("終わり")}}));
        QCOMPARE(progress, (QStringList{QStringLiteral("文字にしています 20%"), QStringLiteral("文字にしています 42%"),
                                        QStringLiteral("文字にしています 70%"), QStringLiteral("文字にしています 99%")}));
        QCOMPARE(m_recognizer->installs, 0);
    }

    void zeroLengthFileReportsNoProgress()
    {
        m_recognizer->needsData = false;
        m_recognizer->results = {{true, QStringLiteral("何か"), 0.0, 1.0}};
        QStringList progress;
        const auto result = transcribe(m_empty, &progress);
        QVERIFY2(result.ok(), result.ok() ? "" : qPrintable(result.error().message));
        QCOMPARE(result->size(), 1);
        QCOMPARE(progress, QStringList());
    }

    void languageDataInstalledOnce()
    {
        m_recognizer->results = {{true, QStringLiteral("はい"), 0.0, 5.0}};
        QStringList progress;
        QVERIFY(transcribe(m_tenSeconds, &progress).ok());
        QCOMPARE(progress, (QStringList{QStringLiteral("日本語の文字起こしデータを入れています（初回だけ）"),
                                        QStringLiteral("文字にしています 50%")}));
        progress.clear();
        QVERIFY(transcribe(m_tenSeconds, &progress).ok());
        QCOMPARE(progress, QStringList{QStringLiteral("文字にしています 50%")});
        QCOMPARE(m_recognizer->installs, 1);
    }

    void failures_data()
    {
        QTest::addColumn<bool>("supported");
        QTest::addColumn<bool>("installFails");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("message");
        QTest::newRow("no Japanese") << false << false << "ten.caf" << "TamselWard"
                                     << "このPCの文字起こしは日本語に対応していません";
        QTest::newRow("install fails") << true << true << "ten.caf" << "TamselWard"
                                       << "ダウンロードに失敗しました（404）";
        QTest::newRow("file cannot be opened") << true << false << "missing.caf" << "FFmpeg"
                                               << "音声ファイルを開けませんでした（";
    }
    void failures()
    {
        QFETCH(bool, supported);
        QFETCH(bool, installFails);
        QFETCH(QString, file);
        QFETCH(QString, domain);
        QFETCH(QString, message);
        m_recognizer->supported = supported;
        if (installFails)
            m_recognizer->installFailure = appError(QStringLiteral("ダウンロードに失敗しました（404）"));
        QStringList progress;
        const auto result = transcribe(m_home + u'/' + file, &progress);
        QVERIFY(!result.ok());
        QCOMPARE(result.error().domain, domain);
        QVERIFY2(result.error().message.startsWith(message), qPrintable(result.error().message));
        QCOMPARE(m_recognizer->runs, 0);
    }

    // Without whisper.cpp in the build, neither method can run, and both say so.
    void buildWithoutWhisper()
    {
        if (whisperBuiltIn())
            QSKIP("this build carries whisper.cpp");
        setSpeechRecognizer(nullptr);
        QStringList progress;
        auto apple = transcribe(m_tenSeconds, &progress);
        QVERIFY(!apple.ok());
        QCOMPARE(apple.error(), appError(QStringLiteral("このPCの文字起こしは日本語に対応していません")));

        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("whisper"));
        QDir().mkpath(modelsFolder());
        QFile model(downloadedWhisperModelPath());
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.close();
        auto whisper = transcribe(m_tenSeconds, &progress);
        QVERIFY(!whisper.ok());
        QCOMPARE(whisper.error().domain, QStringLiteral("Whisper"));
        QVERIFY2(whisper.error().message.contains(QStringLiteral("whisper.cpp が入っていない")),
                 qPrintable(whisper.error().message));
        QCOMPARE(progress, QStringList());
    }
};

QTEST_GUILESS_MAIN(TranscriptFileTest)
#include "tst_transcriptfile.moc"
