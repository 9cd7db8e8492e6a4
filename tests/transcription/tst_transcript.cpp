// The transcript text: stamps, echo dropping, the merge of two tracks into
// speaker turns, timed paragraphs, and the two-track run over a recording.
#include "support/testenv.h"

#include "Vintrel/platform/speechrecognizer.h"
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/transcribefile.h"
#include "Vintrel/transcription/transcript.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTest>
#include <QThread>

using namespace vintrel;

namespace {

using Segments = QList<TranscriptSegment>;

// Answers each file by its name; records what it was asked, in order.
class ScriptedRecognizer : public SpeechRecognizer {
public:
    QHash<QString, QList<RecognizedSpeech>> results;
    QHash<QString, Error> failures;
    QStringList recognized;
    QMutex mutex;

    std::optional<QString> supportedLocale(const QString &) override { return QStringLiteral("ja-JP"); }
    bool needsLanguageData(const QString &) override { return false; }
    void installLanguageData(const QString &, std::function<void(Result<void>)> done) override { done({}); }
    Result<void> recognize(const QString &path, const QString &,
                           const std::function<void(const RecognizedSpeech &)> &onResult) override
    {
        const QString name = QFileInfo(path).fileName();
        {
            QMutexLocker lock(&mutex);
            recognized.append(name);
        }
        if (failures.contains(name))
            return failures.value(name);
        for (const RecognizedSpeech &r : results.value(name))
            onResult(r);
        return {};
    }
};

RecognizedSpeech said(double start, const QString &text)
{
    return {true, text, start, start + 1};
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

class TranscriptTest : public QObject {
    Q_OBJECT

    std::shared_ptr<ScriptedRecognizer> m_recognizer;

    Recording recordingWith(const QStringList &tracks, const QStringList &attendees = {})
    {
        static int n = 0;
        Recording r;
        r.id = QStringLiteral("2026-01-0%1_100000").arg(++n);
        r.title = QStringLiteral("会議");
        r.audioName = QStringLiteral("audio.m4a");
        r.tracks = tracks;
        if (!attendees.isEmpty())
            r.attendees = attendees;
        QDir().mkpath(r.folderPath());
        for (const QString &track : {QStringLiteral("system.caf"), QStringLiteral("mic.caf")}) {
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"),
                         {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=440:sample_rate=16000:duration=1"), QStringLiteral("-c:a"),
                          QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("caf"),
                          r.filePath(track)});
            ffmpeg.waitForFinished(30000);
        }
        return r;
    }

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("apple"));
    }

    void init()
    {
        m_recognizer = std::make_shared<ScriptedRecognizer>();
        setSpeechRecognizer(m_recognizer);
    }

    void stamps_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("stamp");
        QTest::newRow("start") << 0.0 << "[00:00] ";
        QTest::newRow("truncated, not rounded") << 59.99 << "[00:59] ";
        QTest::newRow("an hour and a quarter") << 4503.9 << "[75:03] ";
        QTest::newRow("three-digit minutes") << 6000.0 << "[100:00] ";
    }
    void stamps()
    {
        QFETCH(double, seconds);
        QFETCH(QString, stamp);
        QCOMPARE(transcriptStamp(seconds), stamp);
    }

    void echoes_data()
    {
        QTest::addColumn<double>("systemStart");
        QTest::addColumn<QString>("systemText");
        QTest::addColumn<double>("micStart");
        QTest::addColumn<QString>("micText");
        QTest::addColumn<bool>("echo");
        QTest::newRow("greeting heard back") << 0.0 << "こんにちは。" << 1.0 << "こんにちは" << true;
        QTest::newRow("exactly 3.0 s apart") << 0.0 << "こんにちは。" << 3.0 << "こんにちは" << false;
        QTest::newRow("3.0 s before") << 5.0 << "こんにちは。" << 2.0 << "こんにちは" << false;
        QTest::newRow("just under 3 s") << 0.0 << "こんにちは。" << 2.99 << "こんにちは" << true;
        QTest::newRow("short reply inside a longer line") << 10.0 << "はい、そうです" << 10.5 << "はい" << true;
        QTest::newRow("ratio exactly 0.7") << 0.0 << "abcdefghij" << 0.5 << "abcdefgxyz" << false;
        QTest::newRow("ratio 0.8") << 0.0 << "abcdefghij" << 0.5 << "abcdefghyz" << true;
        QTest::newRow("no case folding") << 0.0 << "ABCDE" << 0.5 << "abcde" << false;
        // A decomposed が is one character, not か plus a mark.
        QTest::newRow("characters are graphemes") << 0.0 << "かき" << 0.5 << "か\u3099き" << false;
        QTest::newRow("different words") << 0.0 << "ありがとう" << 0.2 << "では次に" << false;
    }
    void echoes()
    {
        QFETCH(double, systemStart);
        QFETCH(QString, systemText);
        QFETCH(double, micStart);
        QFETCH(QString, micText);
        QFETCH(bool, echo);
        QCOMPARE(isEcho({micStart, micText}, {systemStart, systemText}), echo);
    }

    void assembly_data()
    {
        QTest::addColumn<Segments>("system");
        QTest::addColumn<Segments>("mic");
        QTest::addColumn<QString>("partner");
        QTest::addColumn<QString>("text");
        QTest::newRow("echo dropped")
            << Segments{{0.0, "こんにちは。"}} << Segments{{1.0, "こんにちは"}} << "田中"
            << "[00:00] 田中：こんにちは。";
        QTest::newRow("one turn of three segments")
            << Segments{} << Segments{{5, "a"}, {8, "b"}, {12, "c"}} << "相手" << "[00:05] 自分：abc";
        QTest::newRow("own line first on equal times")
            << Segments{{5, "どうぞ"}} << Segments{{5, "はい"}} << "相手" << "[00:05] 自分：はい\n[00:05] 相手：どうぞ";
        QTest::newRow("merged by time")
            << Segments{{0, "始めます。"}, {20, "次へ。"}, {25, "以上です。"}} << Segments{{10, "質問です"}}
            << "相手" << "[00:00] 相手：始めます。\n[00:10] 自分：質問です\n[00:20] 相手：次へ。以上です。";
        QTest::newRow("late stamp") << Segments{{4503.9, "遅れて"}} << Segments{} << "相手" << "[75:03] 相手：遅れて";
        QTest::newRow("nothing") << Segments{} << Segments{} << "相手" << "";
    }
    void assembly()
    {
        QFETCH(Segments, system);
        QFETCH(Segments, mic);
        QFETCH(QString, partner);
        QFETCH(QString, text);
        QCOMPARE(assembleTracks(system, mic, partner), text);
    }

    void paragraphs_data()
    {
        QTest::addColumn<Segments>("segments");
        QTest::addColumn<QString>("text");
        QTest::newRow("closes on a sentence end after 30 s")
            << Segments{{0, "今日は"}, {12, "よろしく"}, {31, "お願いします。"}, {35, "では"}}
            << "[00:00] 今日はよろしくお願いします。\n[00:35] では";
        QTest::newRow("closes after 40 s whatever the end")
            << Segments{{0, "始め"}, {41, "続き"}, {50, "次"}} << "[00:00] 始め続き\n[00:50] 次";
        QTest::newRow("question marks close too")
            << Segments{{0, "いいですか"}, {30, "？"}, {31, "はい"}, {61, "本当?"}, {62, "ええ"}}
            << "[00:00] いいですか？\n[00:31] はい本当?\n[01:02] ええ";
        QTest::newRow("a sentence end before 30 s does not close")
            << Segments{{0, "はい。"}, {29.9, "ええ。"}} << "[00:00] はい。ええ。";
        QTest::newRow("empty") << Segments{} << "";
    }
    void paragraphs()
    {
        QFETCH(Segments, segments);
        QFETCH(QString, text);
        QCOMPARE(formatParagraphs(segments), text);
    }

    void twoTracksSystemFirst()
    {
        const Recording r = recordingWith({"mic.caf", "system.caf"}, {"佐藤 <sato@example.com>"});
        m_recognizer->results["system.caf"] = {said(0, "こんにちは。"), said(6, "では始めます")};
        m_recognizer->results["mic.caf"] = {said(1, "こんにちは"), said(4, "よろしくお願いします")};
        QStringList progress;
        bool allOnMain = true;
        const auto result = await(transcribeTracks(r, [&](const QString &text) {
            allOnMain &= QThread::currentThread() == qApp->thread();
            progress.append(text);
        }));
        QVERIFY(result.ok());
        QCOMPARE(*result, QStringLiteral("[00:00] 佐藤：こんにちは。\n[00:04] 自分：よろしくお願いします\n[00:06] 佐藤：では始めます"));
        QCOMPARE(m_recognizer->recognized, (QStringList{"system.caf", "mic.caf"}));
        QCOMPARE(progress.first(), QStringLiteral("相手の声を文字にしています"));
        QVERIFY(progress.indexOf(QStringLiteral("自分の声を文字にしています")) > 0);
        QVERIFY(progress.contains(QStringLiteral("文字にしています 99%")));
        QVERIFY(allOnMain);
    }

    // The method is the one of the start for both tracks, even when the
    // setting changes between them (another pane's "文字にし直す").
    void methodChangedBetweenTheTracks()
    {
        const QString model = QDir::homePath() + QStringLiteral("/whisper-models/ggml-small.bin");
        QDir().mkpath(QFileInfo(model).absolutePath());
        QFile file(model);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a real model");
        file.close();
        const Recording r = recordingWith({"mic.caf", "system.caf"});
        m_recognizer->results["system.caf"] = {said(0, "はい")};
        m_recognizer->results["mic.caf"] = {said(1, "ええ")};
        const auto result = await(transcribeTracks(r, [](const QString &text) {
            if (text == QStringLiteral("自分の声を文字にしています"))
                Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("whisper"));
        }));
        QCOMPARE(effectiveTranscriptionMethod(), QStringLiteral("whisper"));
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("apple"));
        QFile::remove(model);
        QVERIFY2(result.ok(), qPrintable(result.ok() ? QString() : result.error().message));
        QCOMPARE(*result, QStringLiteral("[00:00] 相手：はい\n[00:01] 自分：ええ"));
        QCOMPARE(m_recognizer->recognized, (QStringList{"system.caf", "mic.caf"}));
    }

    void micOnly()
    {
        const Recording r = recordingWith({"mic.caf"});
        m_recognizer->results["mic.caf"] = {said(0, "一人で"), said(3, "話します")};
        QStringList progress;
        const auto result = await(transcribeTracks(r, [&](const QString &text) { progress.append(text); }));
        QVERIFY(result.ok());
        QCOMPARE(*result, QStringLiteral("[00:00] 自分：一人で話します"));
        QVERIFY(!progress.contains(QStringLiteral("相手の声を文字にしています")));
        QCOMPARE(m_recognizer->recognized, QStringList{"mic.caf"});
    }

    void systemFailureStopsBeforeTheMic()
    {
        const Recording r = recordingWith({"system.caf", "mic.caf"});
        m_recognizer->failures["system.caf"] = Error{QStringLiteral("TamselWard"), 1, QStringLiteral("だめでした")};
        m_recognizer->results["mic.caf"] = {said(0, "はい")};
        const auto result = await(transcribeTracks(r, {}));
        QVERIFY(!result.ok());
        QCOMPARE(result.error().message, QStringLiteral("だめでした"));
        QCOMPARE(m_recognizer->recognized, QStringList{"system.caf"});
    }

    void noTracksGiveTheEmptyText_data()
    {
        QTest::addColumn<bool>("absent");
        QTest::newRow("absent list") << true;
        QTest::newRow("list naming neither") << false;
    }
    void noTracksGiveTheEmptyText()
    {
        QFETCH(bool, absent);
        Recording r = recordingWith({"audio.m4a"});
        if (absent)
            r.tracks.reset();
        const auto result = await(transcribeTracks(r, {}));
        QVERIFY(result.ok());
        QCOMPARE(*result, QString());
        QVERIFY(m_recognizer->recognized.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TranscriptTest)
#include "tst_transcript.moc"
