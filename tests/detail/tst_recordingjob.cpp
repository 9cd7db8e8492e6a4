// The detail pane's work without any widget: one job per recording id that
// outlives panes, results written to the job's own recording, one field of
// info.json changed at a time, rules run once per stored summary, and the
// memo written off the UI thread with the last text winning.
#include "Vintrel/delivery/automationrule.h"
#include "Vintrel/detail/core/recordingjobs.h"
#include "Vintrel/detail/core/summarizing.h"
#include "Vintrel/platform/localmodel.h"
#include "Vintrel/platform/speechrecognizer.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/transcribefile.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "support/hostilelibrary.h"
#include "support/httpsserver.h"
#include "support/localmodelstandin.h"
#include "support/testenv.h"
#include "support/aitoolstandin.h"
#include "support/tinywhispermodel.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWaitCondition>
#include <atomic>

using namespace vintrel;

namespace {

// Upper bound in milliseconds for the polling waits. A wait ends as soon as its condition holds,
// so a large value only costs time when a test fails.
constexpr int kLong = 60000;

// Blocks inside recognize() until the test opens the gate.
class GatedRecognizer : public SpeechRecognizer {
public:
    // Atomic because recognize() runs on a worker thread while the test polls the number. It is
    // raised before the gate, so 1 with a closed gate means that a run is under way.
    std::atomic<int> runs{0};
    // Handed out by each run after the gate. No lock guards the list, so a test fills it before it
    // starts a run.
    QList<RecognizedSpeech> results;

    // The gate never closes again: later runs pass straight through, and a test that needs no
    // pause opens it before the first run.
    void open()
    {
        QMutexLocker lock(&m_mutex);
        m_open = true;
        m_changed.wakeAll();
    }

    std::optional<QString> supportedLocale(const QString &locale) override { return locale; }
    bool needsLanguageData(const QString &) override { return false; }
    void installLanguageData(const QString &, std::function<void(Result<void>)> done) override { done({}); }
    Result<void> recognize(const QString &file, const QString &,
                           const std::function<void(const RecognizedSpeech &)> &onResult) override
    {
        ++runs;
        {
            // wait() gives the mutex up while it blocks, so open() and files() can be called
            // during a held run. The loop around it is needed because a wait may also end without
            // the gate being open.
            QMutexLocker lock(&m_mutex);
            m_files << file;
            while (!m_open)
                m_changed.wait(&m_mutex);
        }
        // The lock is released by now, so the callback runs without holding the mutex that files()
        // and open() need.
        for (const RecognizedSpeech &r : results)
            onResult(r);
        return {};
    }

    QStringList files()
    {
        // Copies the list under the lock, since a worker may be adding a file at the same moment.
        QMutexLocker lock(&m_mutex);
        return m_files;
    }

private:
    QMutex m_mutex;
    QWaitCondition m_changed;
    bool m_open = false;
    QStringList m_files;
};

// The on-device model, answering tag requests once the gate opens.
class GatedModel : public LocalModel {
public:
    // Set before the request is made; each call answers with this same text, whatever the prompt.
    QString reply;
    // Raised before the gate, so a test that sees 1 knows the request is in flight and can make
    // its edits while the answer is held back.
    std::atomic<int> calls{0};

    void open()
    {
        QMutexLocker lock(&m_mutex);
        m_open = true;
        m_changed.wakeAll();
    }
    // Both checks answer at once, so a job given this model has no availability answer to wait
    // for.
    Availability availability() override { return Availability::Available; }
    Availability checkAvailability() override { return Availability::Available; }
    Result<QString> respond(const QString &, const QString &) override
    {
        ++calls;
        QMutexLocker lock(&m_mutex);
        while (!m_open)
            m_changed.wait(&m_mutex);
        return reply;
    }

private:
    QMutex m_mutex;
    QWaitCondition m_changed;
    bool m_open = false;
};

// A missing file and an empty one both give empty bytes. Where the difference matters, as in
// emptyTranscript, the test asks for the file's existence as well.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole file. The helper returns void because QVERIFY leaves the function with a
// plain return. The folder must exist already, as opening a file doesn't create it.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Reads what is on disk, not what the library holds in memory. After edits through a job or the
// library, call finishWrites() first. A missing or unreadable file gives an empty object.
QJsonObject storedInfo(const Recording &r)
{
    return QJsonDocument::fromJson(readBytes(r.filePath(QStringLiteral("info.json")))).object();
}

} // namespace

class TestRecordingJob : public QObject {
    Q_OBJECT

    QString m_home;
    // Made once in initTestCase and copied into each recording, so a test may delete its own audio
    // file without harming the others.
    QString m_tone;
    // Counts up over the whole run and is never reset, so no two recordings share an id or a
    // folder.
    int m_serial = 0;

    // A recording of one file (a short tone) stored in the library's root.
    Recording makeRecording(const QString &title = QStringLiteral("定例"))
    {
        Recording r;
        // The serial is padded to two digits: the first recording gets 2025-07-01_100001, the
        // second 2025-07-01_100002.
        r.id = QStringLiteral("2025-07-01_1000%1").arg(++m_serial, 2, 10, QLatin1Char('0'));
        r.title = title;
        r.setDateTime(QDateTime::currentDateTime());
        r.duration = 2;
        r.audioName = QStringLiteral("audio.caf");
        // The folder comes first, because neither writing info.json nor copying the tone creates
        // it. The library learns of the recording only at its next reload(), which most callers do
        // right after.
        QDir().mkpath(r.folderPath());
        writeBytes(r.filePath(QStringLiteral("info.json")), r.encode());
        QFile::copy(m_tone, r.filePath(r.audioName));
        return r;
    }

    void clearSettings()
    {
        // Settings outlive a test method, so a leftover such as sttMethod would steer the tests
        // that follow. A test that sets a further key needs that key in this list.
        for (const char *key : {"tpl", "sttMethod", "autoSummarize", "sumEngine", "useMail", "automationRules",
                                "localModelEnabled", "localModelEndpoint", "localModelName"})
            Settings::remove(QString::fromLatin1(key));
        // No on-device model in these tests unless one is handed in.
        Settings::setValue(QStringLiteral("localModelEnabled"), false);
    }

private slots:
    void initTestCase()
    {
        // The fresh home has to come first: the tone and, later, the whisper models are placed
        // below it, and the settings are written after it.
        m_home = test::useFreshHome();
        m_tone = m_home + QStringLiteral("/tone.caf");
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("sine=frequency=440:sample_rate=16000:duration=2"), QStringLiteral("-c:a"),
                      QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("caf"), m_tone});
        // If ffmpeg can't be started, waitForFinished() returns false. A failure here makes Qt
        // Test skip the test functions, which couldn't copy the tone.
        QVERIFY(ffmpeg.waitForFinished(30000) && ffmpeg.exitCode() == 0);
        standin::install(standin::claudePath());
    }

    // Qt Test calls this before every test function and again before every data row, so rows don't
    // see each other's settings.
    void init() { clearSettings(); }

    void tagInput_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("tag");
        QTest::newRow("plain") << "営業" << "営業";
        QTest::newRow("blanks and both signs") << QString::fromUtf8("  #営業＃ \t") << "営業";
        // Shows the order of the trimming: outer blanks go first, then the signs, and what is left
        // isn't trimmed again, so the blank behind the sign stays.
        QTest::newRow("blank kept inside the signs") << "# 営業" << " 営業";
        QTest::newRow("signs only") << QString::fromUtf8("#＃#") << "";
        QTest::newRow("ideographic space trimmed") << QString::fromUtf8("\u3000見積\u3000") << "見積";
        // Only some blanks count as trimmable: spaces, the tab and the ideographic space go in the
        // rows above, a line break stays.
        QTest::newRow("line break is not trimmed") << "\n営業" << "\n営業";
        QTest::newRow("sign inside stays") << "C#言語" << "C#言語";
    }
    void tagInput()
    {
        QFETCH(QString, input);
        QFETCH(QString, tag);
        QCOMPARE(tagFromInput(input), tag);
    }

    void context_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("memo");
        QTest::addColumn<QString>("context");
        QTest::newRow("nothing to say") << false << " \n\t " << "";
        // The meeting title is empty, yet its line is expected with nothing after the colon. The
        // memo comes last and without its outer blanks and line break.
        QTest::newRow("everything")
            << true << "  大事\n"
            << "\n\n会議名：\n参加者（自分以外）：佐藤 <sato@example.com>\n"
               "文字起こしの「自分」は録った本人、「佐藤」はオンラインの相手の声。\n"
               "録った本人のメモ（文字起こしより優先して信じる）：\n大事";
    }
    void context()
    {
        QFETCH(bool, full);
        QFETCH(QString, memo);
        QFETCH(QString, context);
        Recording r;
        if (full) {
            // Title and track list are assigned empty values here, while the other row leaves the
            // fields as a new Recording has them and expects no context.
            r.calendarTitle = QString();
            r.attendees = QStringList{QStringLiteral("佐藤 <sato@example.com>")};
            r.tracks = QStringList();
        }
        QCOMPARE(summaryContext(r, memo, {}), context);
    }

    // A pane closed mid-run and a new one opened: the second attach finds
    // the running job and starts nothing.
    void attachMidRunGivesOneRun()
    {
        Library library;
        library.reload();
        RecordingJobs jobs(&library);
        auto recognizer = std::make_shared<GatedRecognizer>();
        recognizer->results = {{true, QStringLiteral("こんにちは"), 0.5, 1.0}};
        // Has to be set before the job starts, since the run is meant to end up in the gated
        // recognizer.
        setSpeechRecognizer(recognizer);
        Settings::setValue(QStringLiteral("autoSummarize"), false);
        const Recording r = makeRecording();
        // The recording was written after the first reload, so the library needs this second one
        // to know it.
        library.reload();

        RecordingJob *first = jobs.job(r);
        QSignalSpy tabs(first, &RecordingJob::tabRequested);
        // The call returns true only when it starts a run; the same call returns false further
        // down, first because a run is going on and then because a transcript exists.
        QVERIFY(first->transcribeIfMissing());
        QVERIFY(first->busy());
        // Waits until the worker is inside recognize(). Only then is the second attach certain to
        // happen in the middle of a run.
        QTRY_COMPARE_WITH_TIMEOUT(recognizer->runs.load(), 1, kLong);

        // The first pane is gone; a new one for the same id attaches.
        RecordingJob *second = jobs.job(r);
        QCOMPARE(second, first);
        QVERIFY(second->transcribing());
        QVERIFY(!second->transcribeIfMissing());
        QVERIFY(!second->transcribe(false));

        // The method changes while it runs: the done text names the one that ran.
        QDir().mkpath(m_home + QStringLiteral("/whisper-models"));
        // One byte is not a whole whisper model. The run already under way must neither load it
        // nor be named after it.
        writeBytes(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), "x");
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("whisper"));

        QSignalSpy stored(first, &RecordingJob::transcriptStored);
        recognizer->open();
        QTRY_VERIFY_WITH_TIMEOUT(!first->busy(), kLong);
        QCOMPARE(stored.count(), 1);
        QCOMPARE(recognizer->runs.load(), 1);
        QCOMPARE(QString::fromUtf8(readBytes(r.filePath(QStringLiteral("transcript.txt")))),
                 QStringLiteral("[00:00] こんにちは"));
        // The seconds vary from run to run, so only their form is checked. The name in the
        // brackets is that of the method in force when the run started.
        QVERIFY2(QRegularExpression(QStringLiteral("^文字にしました（標準・\\d+秒）$")).match(first->status()).hasMatch(),
                 qPrintable(first->status()));
        QCOMPARE(tabs.count(), 1);
        // The request names tab 1 here, where only a transcript was made; after an automatic
        // summary the number is 0, as automaticTranscriptionThenSummary shows.
        QCOMPARE(tabs.first().first().toInt(), 1);
        QVERIFY(!second->transcribeIfMissing()); // transcribed now
        // The home folder is shared, so the false model must not be left for later tests.
        QDir(m_home + QStringLiteral("/whisper-models")).removeRecursively();
    }

    // Jobs follow their panes: an idle one goes with its last pane, a working
    // one stays until it is done and then keeps its outcome for the next pane.
    void jobsFollowTheirPanes()
    {
        Library library;
        RecordingJobs jobs(&library);
        auto recognizer = std::make_shared<GatedRecognizer>();
        recognizer->results = {{true, QStringLiteral("はい"), 0.5, 1.0}};
        setSpeechRecognizer(recognizer);
        Settings::setValue(QStringLiteral("autoSummarize"), false);

        // Many panes opened and closed on transcribed recordings leave nothing behind.
        QList<QPointer<RecordingJob>> seen;
        for (int i = 0; i < 20; ++i) {
            const Recording r = makeRecording();
            // The transcript exists before the job is asked for, so transcribeIfMissing() starts
            // nothing and the job stays idle.
            writeBytes(r.filePath(QStringLiteral("transcript.txt")), "[00:00] 自分：長い文字起こし");
            // A bare QObject plays the pane. job() ties the job to this object's lifetime, so
            // deleting it stands for closing the pane.
            auto *pane = new QObject;
            RecordingJob *job = jobs.job(r, pane);
            job->loadFiles(QStringLiteral("録音メモ"));
            QVERIFY(!job->transcribeIfMissing());
            seen.append(job);
            // Two panes of one id: the job stays while either lives.
            auto *second = new QObject;
            QCOMPARE(jobs.job(r, second), job);
            delete pane;
            QVERIFY(jobs.find(r.id));
            delete second;
            // find() forgets the job as soon as the last pane is gone. The object itself may be
            // deleted a little later, which is why the loop below polls.
            QCOMPARE(jobs.find(r.id), nullptr);
        }
        QCOMPARE(jobs.count(), 0);
        for (const QPointer<RecordingJob> &job : seen)
            QTRY_VERIFY(job.isNull());

        // A transcription outlives its pane; a pane opened meanwhile shows the same job.
        const Recording r = makeRecording();
        library.reload();
        auto *pane = new QObject;
        QPointer<RecordingJob> job = jobs.job(r, pane);
        QVERIFY(job->transcribeIfMissing());
        delete pane;
        // Gives pending events a chance to run; a removal queued by the closed pane would show up
        // in the next check.
        QCoreApplication::processEvents();
        QVERIFY(job);
        QCOMPARE(jobs.find(r.id), job.data());
        pane = new QObject;
        QCOMPARE(jobs.job(r, pane), job.data());
        QVERIFY(job->transcribing());
        // Closed again while the gate is still shut, so the run is certain to end without a pane.
        delete pane;

        // It ends with no pane: its status line waits for the next one.
        recognizer->open();
        // The pointer is tested first, so a job deleted too early fails the wait instead of being
        // read after its deletion.
        QTRY_VERIFY_WITH_TIMEOUT(job && !job->busy(), kLong);
        QCoreApplication::processEvents();
        QVERIFY(job);
        QVERIFY2(job->status().startsWith(QStringLiteral("文字にしました")), qPrintable(job->status()));
        pane = new QObject;
        QCOMPARE(jobs.job(r, pane), job.data());
        QCOMPARE(job->transcript(), QStringLiteral("[00:00] はい"));
        // Once that pane has shown it and gone, the job goes too.
        delete pane;
        QTRY_VERIFY(job.isNull());
        QCOMPARE(jobs.find(r.id), nullptr);

        // A job asked for without a pane stays.
        RecordingJob *kept = jobs.job(r);
        auto *other = new QObject;
        QCOMPARE(jobs.job(r, other), kept);
        delete other;
        QCOMPARE(jobs.find(r.id), kept);
    }

    // The build's real whisper.cpp behind the job: a whole model stores its
    // transcript; a damaged one fails with the clear text and stores nothing.
    void whisperModelsThroughTheJob_data()
    {
        QTest::addColumn<QByteArray>("model");
        QTest::addColumn<QString>("failure");
        test::TinyWhisperLayout at;
        // Also fills the layout, whose weights offset tells the next row where to cut.
        const QByteArray whole = test::tinyWhisperModel({}, &at);
        QTest::newRow("whole") << whole << QString();
        // Cuts halfway between the start of the weights and the end of the file: with weights at
        // 1,000 in a file of 5,000 bytes, the first 3,000 bytes remain.
        QTest::newRow("cut inside the weights")
            << whole.left((at.weights + whole.size()) / 2)
            << QStringLiteral("文字にできませんでした：whisper のモデルを読み込めませんでした（ファイルが壊れているか、途中までしかありません）");
        QTest::newRow("1,000 bytes short")
            << whole.left(whole.size() - 1000)
            << QStringLiteral("文字にできませんでした：whisper のモデルを読み込めませんでした（ファイルが壊れているか、途中までしかありません）");
        // Content that isn't a model at all gets the shorter message, without the part about a
        // damaged or incomplete file.
        QTest::newRow("a text file") << QByteArray("Not Found\n")
                                     << QStringLiteral("文字にできませんでした：whisper のモデルを読み込めませんでした");
    }
    void whisperModelsThroughTheJob()
    {
        if (!whisperBuiltIn())
            QSKIP("built without whisper.cpp");
        QFETCH(QByteArray, model);
        QFETCH(QString, failure);
        QDir().mkpath(m_home + QStringLiteral("/whisper-models"));
        writeBytes(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), model);
        // Takes out the gated recognizer of an earlier test, so this run can't be answered by it.
        setSpeechRecognizer(nullptr);
        Settings::setValue(QStringLiteral("autoSummarize"), false);
        Settings::setValue(QStringLiteral("sttMethod"), QStringLiteral("whisper"));
        Library library;
        RecordingJobs jobs(&library);
        const Recording r = makeRecording();
        library.reload();

        RecordingJob *job = jobs.job(r);
        QVERIFY(job->transcribe(false));
        // A real model is loaded and run here, so the limit is three times the usual one.
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), 3 * kLong);
        const QString transcript = r.filePath(QStringLiteral("transcript.txt"));
        // An empty failure text marks the row that must succeed. The others compare the whole
        // status line and require that no transcript file was left behind.
        if (failure.isEmpty()) {
            QVERIFY2(QRegularExpression(QStringLiteral("^文字にしました（whisper・\\d+秒）$")).match(job->status()).hasMatch(),
                     qPrintable(job->status()));
            QVERIFY(QString::fromUtf8(readBytes(transcript)).contains(QStringLiteral("こんにちは")));
        } else {
            QCOMPARE(job->status(), failure);
            QVERIFY(!QFile::exists(transcript));
        }
        QDir(m_home + QStringLiteral("/whisper-models")).removeRecursively();
    }

    // A blank result is stored, but neither summarised nor transcribed again
    // at the next opening.
    void emptyTranscript()
    {
        Library library;
        RecordingJobs jobs(&library);
        auto recognizer = std::make_shared<GatedRecognizer>();
        // Opened before the run, and without results: the recognizer succeeds but reports no
        // speech.
        recognizer->open();
        setSpeechRecognizer(recognizer);
        // The tool would answer if it were asked, so the empty call list at the end shows that no
        // summary was tried.
        standin::scenario({{"stdout", "まとめ"}});
        const Recording r = makeRecording();
        library.reload();

        RecordingJob *job = jobs.job(r);
        QSignalSpy tabs(job, &RecordingJob::tabRequested);
        QVERIFY(job->transcribeIfMissing());
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);
        // Existence is checked on its own because readBytes() gives the same empty bytes for a
        // missing file.
        QVERIFY(QFile::exists(r.filePath(QStringLiteral("transcript.txt"))));
        QCOMPARE(readBytes(r.filePath(QStringLiteral("transcript.txt"))), QByteArray());
        QVERIFY(!job->summarizing());
        QCOMPARE(tabs.count(), 1);
        QCOMPARE(tabs.first().first().toInt(), 1);
        // The empty file counts as a transcript, so opening the recording again doesn't start a
        // second run.
        QVERIFY(!job->transcribeIfMissing());
        QCOMPARE(recognizer->runs.load(), 1);
        QVERIFY(standin::calls().isEmpty());
    }

    // The track list is a hint: without a track it names that the two-track
    // form reads, the one audio file (the mix) is transcribed; no audio at
    // all is a failure, never an empty transcript.
    void trackListIsAHint_data()
    {
        QTest::addColumn<QStringList>("tracks");
        QTest::addColumn<bool>("withMix");
        QTest::addColumn<QString>("transcript"); // empty: a failure
        QTest::newRow("unknown names") << QStringList{"voice.caf", "other.m4a"} << true << "[00:00] こんにちは";
        // Names with paths in them are treated like unknown ones: the recognizer must receive the
        // recording's own audio file and nothing else.
        QTest::newRow("hostile names")
            << QStringList{"../../../etc/passwd", "/dev/zero", "", "mic.caf/.."} << true << "[00:00] こんにちは";
        QTest::newRow("empty list") << QStringList{} << true << "[00:00] こんにちは";
        QTest::newRow("no track and no mix") << QStringList{"voice.caf"} << false << "";
        // Differs from the unknown names above: mic.caf is a name the two-track form reads, so its
        // absence is a failure even though the mix is there.
        QTest::newRow("listed track missing") << QStringList{"mic.caf"} << true << "";
    }
    void trackListIsAHint()
    {
        QFETCH(QStringList, tracks);
        QFETCH(bool, withMix);
        QFETCH(QString, transcript);
        Library library;
        RecordingJobs jobs(&library);
        auto recognizer = std::make_shared<GatedRecognizer>();
        recognizer->results = {{true, QStringLiteral("こんにちは"), 0.5, 1.0}};
        recognizer->open();
        setSpeechRecognizer(recognizer);
        Settings::setValue(QStringLiteral("autoSummarize"), false);
        Recording r = makeRecording();
        r.tracks = tracks;
        // makeRecording() has already stored the record without these tracks, so info.json is
        // written again before the library reads it.
        writeBytes(r.filePath(QStringLiteral("info.json")), r.encode());
        if (!withMix)
            QVERIFY(QFile::remove(r.filePath(r.audioName)));
        library.reload();

        RecordingJob *job = jobs.job(r);
        QVERIFY(job->transcribeIfMissing());
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);
        // An empty expected transcript stands for a failure row. It returns early because there is
        // no transcript to compare.
        if (transcript.isEmpty()) {
            QVERIFY2(job->status().startsWith(QStringLiteral("文字にできませんでした：")), qPrintable(job->status()));
            QVERIFY(!QFile::exists(r.filePath(QStringLiteral("transcript.txt"))));
            return;
        }
        QVERIFY2(job->status().startsWith(QStringLiteral("文字にしました")), qPrintable(job->status()));
        // One file in one run: the mix is handed over once, not once for each listed name.
        QCOMPARE(recognizer->files().size(), 1);
        QCOMPARE(QFileInfo(recognizer->files().first()).fileName(), r.audioName);
        QCOMPARE(job->transcript(), transcript);
        QCOMPARE(readBytes(r.filePath(QStringLiteral("transcript.txt"))), transcript.toUtf8());
    }

    // A new recording: transcribed, then summarised by the first tool found,
    // with the pane busy throughout.
    void automaticTranscriptionThenSummary()
    {
        Library library;
        RecordingJobs jobs(&library);
        auto recognizer = std::make_shared<GatedRecognizer>();
        recognizer->results = {{true, QStringLiteral("見積は来週"), 0.2, 1.0}};
        recognizer->open();
        setSpeechRecognizer(recognizer);
        // autoSummarize was removed by init() and isn't set here, so the default applies, and that
        // is to summarise after transcribing.
        standin::scenario({{"stdout", "- 見積は来週"}});
        const Recording r = makeRecording();
        library.reload();

        RecordingJob *job = jobs.job(r);
        QList<bool> busy;
        // Records the state at every change. Exactly one false, at the end, means there was no
        // idle moment between the transcription and the summary.
        connect(job, &RecordingJob::busyChanged, job, [&] { busy << job->busy(); });
        QSignalSpy tabs(job, &RecordingJob::tabRequested);
        QVERIFY(job->transcribeIfMissing());
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);
        QCOMPARE(busy.count(false), 1);
        QCOMPARE(busy.last(), false);
        QCOMPARE(QString::fromUtf8(readBytes(r.filePath(QStringLiteral("summary_録音メモ.md")))),
                 QStringLiteral("- 見積は来週"));
        QCOMPARE(tabs.count(), 1);
        QCOMPARE(tabs.first().first().toInt(), 0);
        QVERIFY2(job->status().startsWith(QStringLiteral("Claudeでまとめました（")), qPrintable(job->status()));
        // The tool gets its prompt on standard input, and the transcript is in it with its time
        // mark.
        QVERIFY(standin::calls().first().value("stdin").toString().contains(QStringLiteral("[00:00] 見積は来週")));
    }

    // Only the local model can summarise, and its first check has not answered
    // when the transcript is stored: the summary waits for the answer instead
    // of being skipped.
    void firstAutomaticSummaryWaitsForTheLocalModel()
    {
        standin::removeTools();
        // Puts the tool back when the test ends, also when a failed check returns early; otherwise
        // the later tests would find no tool.
        const auto restore = qScopeGuard([] { standin::install(standin::claudePath()); });
        test::ChatServer server;
        server.replies = {QStringLiteral("- 見積は来週")};
        Library library;
        RecordingJobs jobs(&library);
        auto recognizer = std::make_shared<GatedRecognizer>();
        recognizer->results = {{true, QStringLiteral("見積は来週"), 0.2, 1.0}};
        // The gate is still shut, so the transcription starts and is held while the local model is
        // set up.
        setSpeechRecognizer(recognizer);
        const Recording r = makeRecording();
        library.reload();
        RecordingJob *job = jobs.job(r);
        QVERIFY(job->transcribeIfMissing());

        // The settings name the server now: its first check is held there.
        server.holdLists = true;
        Settings::setValue(QStringLiteral("localModelEndpoint"), server.endpoint());
        Settings::setValue(QStringLiteral("localModelName"), QStringLiteral("qwen2.5:7b"));
        // Switched on last, so that endpoint and model name are already in place when the setting
        // takes effect.
        Settings::setValue(QStringLiteral("localModelEnabled"), true);
        // The gate opens only after the first check has reached the server and is held there. This
        // fixes the order: the transcript is stored while the answer is still open.
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests.isEmpty(), kLong);
        recognizer->open();
        QTRY_VERIFY_WITH_TIMEOUT(job->status().startsWith(QStringLiteral("文字にしました")), kLong);
        // The transcript is done, but the job stays busy and no chat request has gone out, so it
        // is waiting and hasn't given up.
        QVERIFY(job->busy());
        QVERIFY(server.chats().isEmpty());

        // Lets the held check be answered; the summary that was waiting can now start.
        server.release();
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);
        // The summary call, then the tags of the recording without any.
        QVERIFY(!server.chats().isEmpty());
        // The transcript travels in the second message of the request, at index 1.
        QVERIFY(server.chats().first().body.value("messages").toArray().at(1).toObject().value("content").toString()
                    .contains(QStringLiteral("[00:00] 見積は来週")));
        QCOMPARE(QString::fromUtf8(readBytes(r.filePath(QStringLiteral("summary_録音メモ.md")))),
                 QStringLiteral("- 見積は来週"));
        QVERIFY2(job->status().startsWith(QStringLiteral("まとめました（")), qPrintable(job->status()));
    }

    // With "useMail" on and an attendee address, Claude Code reads the mail first.
    void gmailContextSummary()
    {
        Library library;
        RecordingJobs jobs(&library);
        Recording r = makeRecording();
        r.attendees = QStringList{QStringLiteral("佐藤 <sato@example.com>")};
        // The attendee was added after makeRecording() had stored the record, so the file is
        // written again before the reload.
        writeBytes(r.filePath(QStringLiteral("info.json")), r.encode());
        writeBytes(r.filePath(QStringLiteral("transcript.txt")), "[00:01] 自分：話");
        library.reload();
        Settings::setValue(QStringLiteral("useMail"), true);
        standin::scenario({{"stdout", "まとめ（メールより）"}});
        RecordingJob *job = jobs.job(r);
        QVERIFY(job->summarize(RecordingJob::Engine::Claude));
        // The status tells the user that mail is read as well; a summary without mail shows
        // another text, as in templateSwitchedMidSummary.
        QCOMPARE(job->status(), QStringLiteral("参加者とのメールも読んで、Claudeでまとめています"));
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);
        const QJsonObject call = standin::calls().first();
        // The mail instructions open the prompt, and of the attendee entry only the address is
        // used for the search, not the name.
        QVERIFY(call.value("stdin").toString().startsWith(
            QStringLiteral("まず Gmail の search_threads で、次の人たちとの直近60日のメールを探してください：sato@example.com（")));
        const QStringList argv = standin::strings(call.value("argv"));
        // The search tool also has to be named on the command line, not just in the prompt.
        QVERIFY2(argv.join(u' ').contains(QStringLiteral("mcp__claude_ai_Gmail__search_threads")), qPrintable(argv.join(u' ')));
        QCOMPARE(job->summaryText(QStringLiteral("録音メモ")), QStringLiteral("まとめ（メールより）"));
    }

    // The summary goes to the file of the template chosen when it started,
    // and the automatic summary follows an automatic transcription.
    void templateSwitchedMidSummary()
    {
        Library library;
        RecordingJobs jobs(&library);
        const Recording r = makeRecording();
        writeBytes(r.filePath(QStringLiteral("transcript.txt")), "[00:01] 自分：見積の話");
        library.reload();
        Settings::setValue(QStringLiteral("tpl"), QStringLiteral("議事録"));
        // The three seconds of sleep keep the tool running while the template setting is changed.
        standin::scenario({{"stdout", "## 決まったこと\n- 見積を出す"}, {"sleep", 3}});

        RecordingJob *job = jobs.job(r);
        QSignalSpy stored(job, &RecordingJob::summaryStored);
        QVERIFY(job->summarize(RecordingJob::Engine::Claude));
        QCOMPARE(job->status(), QStringLiteral("Claudeでまとめています（30秒ほど）"));
        QVERIFY(!job->summarize(RecordingJob::Engine::Codex)); // one at a time
        // Waits until the tool has been called, so the switch falls into a running summary and not
        // before its start.
        QTRY_COMPARE_WITH_TIMEOUT(standin::calls().size(), 1, kLong);
        Settings::setValue(QStringLiteral("tpl"), QStringLiteral("3行まとめ"));
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);

        QCOMPARE(stored.count(), 1);
        // The signal carries the name of the template the summary was made for, not of the one
        // selected now.
        QCOMPARE(stored.first().at(0).toString(), QStringLiteral("議事録"));
        QCOMPARE(QString::fromUtf8(readBytes(r.filePath(QStringLiteral("summary_議事録.md")))),
                 QStringLiteral("## 決まったこと\n- 見積を出す"));
        // The newly chosen template gets neither a file nor a text in memory.
        QVERIFY(!QFile::exists(r.filePath(QStringLiteral("summary_3行まとめ.md"))));
        QVERIFY(job->summaryText(QStringLiteral("3行まとめ")).isEmpty());
        QVERIFY2(job->status().startsWith(QStringLiteral("Claudeでまとめました（")), qPrintable(job->status()));
        QCOMPARE(standin::calls().size(), 1);
        QVERIFY(standin::calls().first().value("stdin").toString().contains(QStringLiteral("見積の話")));
    }

    // `tpl` is free text: a name that is not a plain file name stores nothing.
    void unsafeTemplateName()
    {
        Library library;
        RecordingJobs jobs(&library);
        const Recording r = makeRecording();
        writeBytes(r.filePath(QStringLiteral("transcript.txt")), "[00:01] 自分：話");
        // Put into the summary's file name, this would be summary_x/../../escape.md: one step back
        // into the recording's folder, a second one out of it. The last check therefore looks in
        // the parent folder.
        Settings::setValue(QStringLiteral("tpl"), QStringLiteral("x/../../escape"));
        standin::scenario({{"stdout", "まとめ"}});
        RecordingJob *job = jobs.job(r);
        // The summary still starts and runs; the name is refused when the result is to be stored,
        // and the status line says so.
        QVERIFY(job->summarize(RecordingJob::Engine::Claude));
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);
        QVERIFY2(job->status().contains(QStringLiteral("ファイル名に使えません")), qPrintable(job->status()));
        QCOMPARE(QDir(r.folderPath()).entryList({QStringLiteral("summary_*")}, QDir::Files), QStringList());
        QVERIFY(!QFile::exists(QFileInfo(r.folderPath()).absolutePath() + QStringLiteral("/escape.md")));
    }

    // While the model thinks about tags, the user files the recording,
    // renames it or types a tag: all of it survives.
    void editsDuringAITagging_data()
    {
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("tags");
        QTest::newRow("automatic, nothing typed") << false << "" << QStringList{"営業", "見積"};
        // A tag typed during an automatic run wins: the model's answer is dropped instead of being
        // mixed with it.
        QTest::newRow("automatic, a tag typed") << false << "手入力" << QStringList{"手入力"};
        // A forced run replaces the old tag that was stored before it, but keeps the one typed
        // while it ran and puts it after the model's tags.
        QTest::newRow("forced, a tag typed") << true << "手入力" << QStringList{"営業", "見積", "手入力"};
    }
    void editsDuringAITagging()
    {
        QFETCH(bool, force);
        QFETCH(QString, typed);
        QFETCH(QStringList, tags);
        Library library;
        GatedModel model;
        // Two tags in one line, separated by the ideographic comma; the job splits them into 営業
        // and 見積.
        model.reply = QStringLiteral("営業、見積");
        // The model is declared before the jobs, so it still exists when they are destroyed.
        RecordingJobs jobs(&library, nullptr, &model);
        Recording r = makeRecording();
        if (force) {
            r.tags = QStringList{QStringLiteral("古い")};
            writeBytes(r.filePath(QStringLiteral("info.json")), r.encode());
        }
        library.reload();
        RecordingJob *job = jobs.job(r);

        QVERIFY(job->autoTag(force, QStringLiteral("見積の打ち合わせ")));
        // The request is now held at the gate, so the edits below happen while the model is
        // answering.
        QTRY_COMPARE_WITH_TIMEOUT(model.calls.load(), 1, kLong);
        // The pane's stale copy of the record is what these calls hold.
        library.setGroup(r, QStringLiteral("顧客A"));
        job->commitTitle(QStringLiteral("新しい題"));
        if (!typed.isEmpty())
            QVERIFY(job->addTag(typed));
        QVERIFY(job->tagging());
        model.open();
        QTRY_VERIFY_WITH_TIMEOUT(!job->tagging(), kLong);
        // Changes to info.json may still be waiting to be written, so this has to come before the
        // file is read.
        library.finishWrites();
        QCOMPARE(storedInfo(r).value("tags").toVariant().toStringList(), tags);
        const QJsonObject info = storedInfo(r);
        QCOMPARE(info.value("group").toString(), QStringLiteral("顧客A"));
        QCOMPARE(info.value("title").toString(), QStringLiteral("新しい題"));
        // The job's own copy must match the file, including the group, which was set through the
        // library and not through the job.
        QCOMPARE(job->tags(), tags);
        QCOMPARE(job->recording().group, std::optional<QString>(QStringLiteral("顧客A")));
        QCOMPARE(library.message(), QString());
    }

    void tagEdits()
    {
        Library library;
        RecordingJobs jobs(&library);
        const Recording r = makeRecording();
        library.reload();
        RecordingJob *job = jobs.job(r);
        // Blanks and sign are trimmed as in tagInput, so the next call with the plain word is a
        // duplicate and is refused.
        QVERIFY(job->addTag(QStringLiteral(" #営業 ")));
        QVERIFY(!job->addTag(QStringLiteral("営業")));
        // Only a sign: nothing is left after trimming, and an empty tag isn't added.
        QVERIFY(!job->addTag(QStringLiteral("＃")));
        QCOMPARE(job->tags(), QStringList{QStringLiteral("営業")});
        job->removeTag(QStringLiteral("営業"));
        library.finishWrites();
        // With the last tag gone the key disappears from info.json; no empty list is stored.
        QVERIFY(!storedInfo(r).contains("tags"));
        QVERIFY(job->tags().isEmpty());
        // A recording gone meanwhile: no folder is made again, nothing said.
        QDir(r.folderPath()).removeRecursively();
        job->commitTitle(QStringLiteral("x"));
        // The tag is accepted by the job although the folder is gone; only the write comes to
        // nothing, without a message.
        QVERIFY(job->addTag(QStringLiteral("y")));
        library.finishWrites();
        QVERIFY(!QFileInfo::exists(r.folderPath()));
        QCOMPARE(library.message(), QString());
    }

    // Immediate rules post once for one summary, with the summary just
    // stored; the asking rules wait on the job for the next pane.
    void rulesAfterSummary()
    {
        test::HttpsServer server;
        QVERIFY(server.start());
        // The server's certificate comes from a test authority, which has to be trusted before a
        // rule posts to it over HTTPS.
        test::installTestCa(server);
        test::HttpsReply accepted;
        accepted.status = 200;
        server.enqueue(accepted);

        AutomationRule now;
        now.name = QStringLiteral("すぐ送る");
        now.webhookURL = server.url(QStringLiteral("/hook")).toString();
        // Without confirmation the rule posts by itself once the summary is stored. The second
        // rule differs in this flag and so must not reach the server.
        now.confirm = false;
        AutomationRule ask;
        ask.name = QStringLiteral("聞いてから");
        ask.webhookURL = server.url(QStringLiteral("/ask")).toString();
        ask.confirm = true;
        saveAutomationRules({now, ask});

        Library library;
        RecordingJobs jobs(&library);
        const Recording r = makeRecording();
        writeBytes(r.filePath(QStringLiteral("transcript.txt")), "[00:01] 自分：話");
        library.reload();
        // Half a second of sleep keeps the summary running while the second pane attaches and asks
        // for another.
        standin::scenario({{"stdout", "今日のまとめ"}, {"sleep", 0.5}});

        RecordingJob *job = jobs.job(r);
        QSignalSpy pending(job, &RecordingJob::confirmationPending);
        QVERIFY(job->summarize(RecordingJob::Engine::Claude));
        RecordingJob *again = jobs.job(r); // a second pane on the same id
        QVERIFY(!again->summarize(RecordingJob::Engine::Claude));
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);

        // The job stays busy until the immediate rule has posted, so the request has arrived by
        // the time the wait above ends.
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().first().path, QByteArray("/hook"));
        const QJsonObject body = QJsonDocument::fromJson(server.requests().first().body).object();
        QCOMPARE(body.value("summary").toString(), QStringLiteral("今日のまとめ"));
        // The result of the rule takes the place of the line about the finished summary, and it
        // names only the host.
        QCOMPARE(job->status(), QStringLiteral("Webhook に送りました（127.0.0.1）"));
        QCOMPARE(pending.count(), 1);
        QVERIFY(job->hasPendingConfirmation());
        // Taking hands over the rules together with the summary and the recording they belong to,
        // and clears them, so a second pane can't ask again.
        const std::optional<PendingConfirmation> taken = job->takePendingConfirmation();
        QVERIFY(taken);
        QCOMPARE(taken->rules.size(), 1);
        QCOMPARE(taken->rules.first().name, QStringLiteral("聞いてから"));
        QCOMPARE(taken->summary, QStringLiteral("今日のまとめ"));
        QCOMPARE(taken->recording.id, r.id);
        QVERIFY(!job->hasPendingConfirmation());
        // A second post, or one from the asking rule, would come late if at all, so the count is
        // checked again after a short wait.
        QTest::qWait(200);
        QCOMPARE(server.requestCount(), 1);
    }

    // A Gmail draft that ends while a transcription runs leaves the pane busy.
    void busyFlagsAreSeparate()
    {
        Library library;
        RecordingJobs jobs(&library);
        auto recognizer = std::make_shared<GatedRecognizer>();
        // The gate stays shut, so the transcription is certain to be still running when the draft
        // is finished.
        setSpeechRecognizer(recognizer);
        Settings::setValue(QStringLiteral("autoSummarize"), false);
        standin::scenario({{"stdout", "https://mail.google.com/mail/#drafts/1"}});
        const Recording r = makeRecording();
        library.reload();
        RecordingJob *job = jobs.job(r);
        QVERIFY(job->transcribe(false));
        // A mail draft may run next to a transcription, while a summary is refused further down
        // for as long as the transcription lasts.
        QVERIFY(job->draftThankYouInGmail(QStringLiteral("まとめ")));
        QVERIFY(job->draftingMail());
        QTRY_VERIFY_WITH_TIMEOUT(!job->draftingMail(), kLong);
        QVERIFY(job->transcribing());
        QVERIFY(job->busy());
        QVERIFY(!job->summarize(RecordingJob::Engine::Claude));
        // Frees the held worker and waits for the job to end before the jobs and the library are
        // destroyed.
        recognizer->open();
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);
    }

    void memo()
    {
        Library library;
        RecordingJobs jobs(&library);
        const Recording r = makeRecording();
        const QString path = r.filePath(QStringLiteral("memo.txt"));
        writeBytes(path, "前のメモ");
        library.reload();
        RecordingJob *job = jobs.job(r);

        // Showing the memo writes nothing.
        QSignalSpy idle(job, &RecordingJob::memoIdleChanged);
        // Loading also tells the job what is stored, which lets it see that the save on the next
        // line changes nothing.
        QCOMPARE(job->loadFiles(QStringLiteral("録音メモ")).memo.text, QStringLiteral("前のメモ"));
        job->saveMemo(QStringLiteral("前のメモ"));
        QVERIFY(job->memoIdle());
        QCOMPARE(idle.count(), 0);

        // Every keystroke saved; the last text wins.
        QString text;
        // Thirteen characters make thirteen saves, each longer than the one before. They may
        // overtake the writer, so only the last text is certain to reach the file.
        for (const QChar c : QStringLiteral("今日決めたこと：見積は来週")) {
            text += c;
            job->saveMemo(text);
        }
        // Both reads give the newest text at once, whether or not the file has caught up; the file
        // itself is compared only when the memo is idle.
        QCOMPARE(job->memoText(), text);
        QCOMPARE(job->loadFiles(QStringLiteral("録音メモ")).memo.text, text); // a new pane sees the newest
        QTRY_VERIFY_WITH_TIMEOUT(job->memoIdle(), kLong);
        QCOMPARE(QString::fromUtf8(readBytes(path)), text);
        // A memo of nothing but blanks and line breaks isn't stored: its file is removed.
        job->saveMemo(QStringLiteral(" \n"));
        QTRY_VERIFY_WITH_TIMEOUT(job->memoIdle() && !QFile::exists(path), kLong);

        // A memo that is not UTF-8 is never overwritten.
        const Recording other = makeRecording();
        const QString otherPath = other.filePath(QStringLiteral("memo.txt"));
        // The byte 0xFF never occurs in UTF-8, so this can't be decoded and written back
        // unchanged.
        writeBytes(otherPath, "\xff\xfe\x82\xa0");
        library.reload();
        RecordingJob *otherJob = jobs.job(other);
        const RecordingFiles files = otherJob->loadFiles(QStringLiteral("録音メモ"));
        QVERIFY(files.memo.readOnly);
        QVERIFY(!files.memo.message.isEmpty());
        // The save is ignored because the memo was loaded as read-only; the job is idle right away
        // and the bytes stay as they were.
        otherJob->saveMemo(QStringLiteral("上書き"));
        QVERIFY(otherJob->memoIdle());
        QCOMPARE(readBytes(otherPath), QByteArray("\xff\xfe\x82\xa0"));
        QCOMPARE(library.message(), QString());
    }


    // What goes into the AI prompt is read under the library's rules: a
    // transcript or memo linked out of the root is not sent, a huge
    // transcript only up to its cap (read in full once the head was shown).
    void promptStaysInsideTheRoot()
    {
        QTemporaryDir outside;
        // Fills the library's root, with the other folder as the place outside it, so it has to
        // come before the reload that lists the recordings.
        test::makeHostileLibrary(Library::root(), outside.path());
        Library library;
        library.reload();
        RecordingJobs jobs(&library);
        for (const QString &id : {test::kPlainId, test::kFifoId, test::kLongId}) {
            standin::scenario({{"stdout", "まとめ"}});
            Recording r;
            for (const Recording &item : library.items())
                if (item.id == id)
                    r = item;
            // If the id isn't listed, r is still a blank record, and this check stops the test
            // before a job is made for it.
            QCOMPARE(r.id, id);
            RecordingJob *job = jobs.job(r);
            // Loads the way a pane does, so the long transcript is first held as a head only;
            // summarize() must not be content with that.
            job->loadFiles(QStringLiteral("録音メモ"));
            QVERIFY(job->summarize(RecordingJob::Engine::Claude));
            QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), kLong);
            // The loop makes several calls, and the last one belongs to the recording just
            // summarised.
            const QString prompt = standin::calls().last().value("stdin").toString();
            QVERIFY(!prompt.contains(QString::fromUtf8(test::kSecret)));
            if (id == test::kLongId) {
                QVERIFY(prompt.contains(test::kLongFirstLine));
                // More than 1,048,576 characters were sent, so the text was read again beyond the
                // head, yet the marker at its end lies past the cap.
                QVERIFY(prompt.size() > 1024 * 1024); // more than the head shown at first
                QVERIFY(!prompt.contains(QStringLiteral("tail-marker")));
            }
        }
    }


    // A memo or summary larger than the read cap is shown from its head; the
    // memo is then not editable, so saving never drops the rest of it.
    void hugeMemoAndSummaryAreCut()
    {
        const Recording r = makeRecording();
        QByteArray text;
        // 5 << 20 is 5,242,880 bytes. A line has ten characters of three bytes and a line break,
        // 31 bytes in all, so 169,126 lines are needed.
        while (text.size() < (5 << 20))
            text += QStringLiteral("とても長いメモの一行\n").toUtf8();
        writeBytes(r.filePath(QStringLiteral("memo.txt")), text);
        writeBytes(r.filePath(QStringLiteral("summary_録音メモ.md")), text);
        const RecordingFiles files = readRecordingFiles(r, QStringLiteral("録音メモ"));
        QVERIFY(files.memo.readOnly);
        QVERIFY(!files.memo.message.isEmpty());
        QVERIFY(files.memo.text.size() < text.size());
        // The cut falls after a whole line, so no line and no multi-byte character is split.
        QVERIFY(files.memo.text.endsWith(u'\n'));
        QVERIFY(files.summaryCut);
        QVERIFY(files.summary.size() < text.size());
        Library library;
        library.reload();
        RecordingJobs jobs(&library);
        RecordingJob *job = jobs.job(r);
        // The read-only state comes from this load, so it has to happen before the save that must
        // be ignored.
        job->loadFiles(QStringLiteral("録音メモ"));
        job->saveMemo(QStringLiteral("上書き"));
        QTRY_VERIFY(job->memoIdle());
        QCOMPARE(readBytes(r.filePath(QStringLiteral("memo.txt"))), text);
    }

    void files()
    {
        const Recording r = makeRecording();
        QVERIFY(!transcriptFileExists(r));
        // Two slides at the same second: one whose name leads out of the folder, one with a plain
        // file name.
        writeBytes(r.filePath(QStringLiteral("slides.json")), "[{\"file\":\"../x.jpg\",\"second\":3,\"text\":\"a\"},"
                                                                "{\"file\":\"0001_00003.jpg\",\"second\":3,\"text\":\"b\"}]");
        const RecordingFiles files = readRecordingFiles(r, QStringLiteral("録音メモ"));
        QCOMPARE(files.slides.size(), 2);
        // The entry stays in the list, but it gets an empty path and so no picture.
        QCOMPARE(slideImagePath(r, files.slides[0]), QString());
        QCOMPARE(slideImagePath(r, files.slides[1]), r.folderPath() + QStringLiteral("/slides/0001_00003.jpg"));
        // Two dots alone contain no slash, but they name the parent folder and are refused as
        // well.
        QCOMPARE(slideImagePath(r, Slide{QStringLiteral(".."), 0, {}}), QString());
        // Broken JSON gives an empty list, so a damaged file looks like a recording without
        // slides.
        writeBytes(r.filePath(QStringLiteral("slides.json")), "{");
        QVERIFY(readSlides(r).isEmpty());
    }
};

QTEST_MAIN(TestRecordingJob)
#include "tst_recordingjob.moc"
