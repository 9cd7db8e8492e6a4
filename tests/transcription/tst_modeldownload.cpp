// The whisper model download against a real HTTPS server on loopback.
#include "support/httpsserver.h"
#include "support/testenv.h"

#include "Vintrel/shared/paths.h"
#include "Vintrel/transcription/modelfiledownload.h"
#include "Vintrel/transcription/whispermodeldownloader.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace vintrel;
using namespace vintrel::test;

namespace {

// Base path plus published path: initTestCase() sets a base ending in /acct and the downloader
// appends the rest. Compared with the path the server really received, not with the URL that was
// asked for.
const QByteArray modelPath = "/acct/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
// Opens with a full stop because it is glued straight onto the error text. Where the error's
// middle part comes from the network layer, the test can only check its start and this ending.
const QString kOwnModelHint = QStringLiteral("。手元にあるモデルのファイルを ~/whisper-models/ggml-large-v3-turbo.bin に置けば、それを使います");

// Peak resident memory of this process in kB.
qint64 peakResidentKb()
{
    // Linux only: where the file cannot be opened the result is -1, and the difference of two
    // readings in sizeThreshold() is then 0.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // For a line such as "VmHWM:   51200 kB", mid(6) drops the label, trimmed() the padding, and
    // the first word left is 51200.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Runs the downloader to its end, keeping every progress value seen.
bool finishDownload(WhisperModelDownloader &downloader, QList<std::optional<double>> *progress = nullptr,
                    int timeoutMs = 120000)
{
    // Stays a null connection when no list is given; disconnecting that later just returns false.
    QMetaObject::Connection c;
    if (progress)
        c = QObject::connect(&downloader, &WhisperModelDownloader::progressChanged, &downloader,
                             [&] { progress->append(downloader.progress()); });
    QElapsedTimer timer;
    timer.start();
    // qWait() runs the event loop, which the transfer needs to move on. A download that has
    // already ended skips the loop, so calling this late is harmless.
    while (downloader.downloading() && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    // The lambda refers to this function's own parameters, so it must be cut off before they go
    // out of scope. The downloader usually lives on in the caller.
    QObject::disconnect(c);
    // False means the time ran out with the download still running; callers wrap this in QVERIFY.
    return !downloader.downloading();
}

// Hidden entries are included because partial files begin with a dot; without that flag the checks
// for leftovers would miss them. A folder that does not exist gives an empty list, the same as an
// empty one.
QStringList modelsFolderEntries()
{
    return QDir(modelsFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Creates missing parent folders first, since init() removes them. A failed QVERIFY here marks the
// test as failed but returns from this helper alone, so the caller carries on.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Returns at most n bytes, and an empty array when the file cannot be opened. Asking for 100 bytes
// of the 9-byte "old model" therefore also proves that nothing follows it.
QByteArray readHead(const QString &path, qint64 n)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(n) : QByteArray();
}

} // namespace

// Qt Test runs the slots in the order they are declared, which matters here: the first test needs
// the certificate still unknown, and the later ones need it accepted. One server and its running
// request count are shared by them all.
class ModelDownloadTest : public QObject {
    Q_OBJECT

    HttpsServer m_server;
    // Home folder made for this run; the user's own models are looked up in whisper-models below
    // it.
    QString m_home;

private slots:
    void initTestCase()
    {
        // Has to come first: init() deletes the models folder and a folder under this home
        // recursively.
        m_home = useFreshHome();
        QVERIFY(m_server.start());
        // The base outlives the single test, so a test that changes it has to put it back.
        setModelDownloadBaseForTesting(m_server.url(QStringLiteral("/acct")));
    }

    // Runs first, before the test CA is trusted: the certificate is checked.
    void untrustedServerIsRefused()
    {
        WhisperModelDownloader downloader;
        downloader.start();
        // The list is left out, so only the end of the download matters here; 30 seconds replace
        // the usual two minutes.
        QVERIFY(finishDownload(downloader, nullptr, 30000));
        QVERIFY(downloader.error().has_value());
        // The colon form carries a connection error; an answer that did arrive is reported by its
        // status in brackets instead.
        QVERIFY2(downloader.error()->startsWith(QStringLiteral("ダウンロードに失敗しました：")),
                 qPrintable(*downloader.error()));
        // No way to fetch it: the text says where a model of one's own goes.
        QVERIFY2(downloader.error()->endsWith(kOwnModelHint), qPrintable(*downloader.error()));
        // The TLS handshake fails before any HTTP request is sent, so the server counts none.
        QCOMPARE(m_server.requestCount(), 0);
        QCOMPARE(modelsFolderEntries(), QStringList());
        // Every later download relies on this. A failed check above returns from the test before
        // reaching it, so the later tests would then fail as well.
        installTestCa(m_server);
    }

    // Runs before each test and each data row. Both folders are emptied because a model in either
    // one makes installed() true.
    void init()
    {
        QDir(modelsFolder()).removeRecursively();
        QDir(m_home + QStringLiteral("/whisper-models")).removeRecursively();
        // A cancelled or stalled transfer of the previous test may still be closing; waiting for
        // it keeps it out of the next test's requests.
        QTRY_COMPARE(m_server.openConnections(), 0);
    }

    void modelUrlEndsInThePublishedPath()
    {
        // This base ends in a slash while the server's does not; the expected URL shows that no
        // double slash results.
        setModelDownloadBaseForTesting(QUrl(QStringLiteral("https://models.example/acct/")));
        QCOMPARE(modelDownloadUrl(QStringLiteral("ggml-large-v3-turbo.bin")).toString(),
                 QStringLiteral("https://models.example/acct/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin"));
        setModelDownloadBaseForTesting(m_server.url(QStringLiteral("/acct")));
    }

    void failedStatusesLeaveNoFile_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("error");
        // Every answer with a status other than 200 is told by its status.
        for (int status : {204, 400, 401, 403, 404, 405, 409, 410, 418, 429, 500, 501, 503, 504})
            QTest::newRow(qPrintable(QString::number(status)))
                << status << qint64(status == 204 ? 0 : 120)
                << QStringLiteral("ダウンロードに失敗しました（%1）").arg(status) + kOwnModelHint;
        // The status is fine but 1,000 bytes is far too small for a model, so the page is refused
        // and the message shows 200.
        QTest::newRow("1,000-byte page with 200") << 200 << qint64(1000)
                                                  << QStringLiteral("ダウンロードに失敗しました（200）") + kOwnModelHint;
    }
    void failedStatusesLeaveNoFile()
    {
        QFETCH(int, status);
        QFETCH(qint64, bytes);
        QFETCH(QString, error);
        // The count runs on through all tests, so just the increase is meaningful.
        const int before = m_server.requestCount();
        HttpsReply reply;
        reply.status = status;
        // Row 204 has an empty body, as HTTP allows none with that status; the other error rows
        // send 120 bytes.
        reply.body = QByteArray(bytes, 'x');
        m_server.enqueue(reply);
        // Left by a download that a crash cut short.
        writeFile(modelsFolder() + QStringLiteral("/.ggml-large-v3-turbo.bin.Ab12Cd.part"), "partial");

        WhisperModelDownloader downloader;
        // The leftover partial file must not pass for an installed model.
        QVERIFY(!downloader.installed());
        downloader.start();
        // No event loop has run since start(), so the running state and the progress of 0 must be
        // set inside the call itself.
        QVERIFY(downloader.downloading());
        QCOMPARE(downloader.progress(), std::optional<double>(0.0));
        QVERIFY(finishDownload(downloader));
        QCOMPARE(downloader.error(), std::optional<QString>(error));
        QCOMPARE(downloader.progress(), std::nullopt);
        QVERIFY(!downloader.installed());
        // Empty means two things: this download left nothing, and the older partial file was
        // cleared away too.
        QCOMPARE(modelsFolderEntries(), QStringList());

        // Exactly one more request: a failed download is not tried again by itself.
        QCOMPARE(m_server.requestCount(), before + 1);
        const HttpsRequest request = m_server.requests().last();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, modelPath);
    }

    // The size test is strict: 500,000,000 bytes is still an error page.
    void sizeThreshold_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("500,000,000") << qint64(500'000'000) << false;
        QTest::newRow("500,000,001") << qint64(500'000'001) << true;
    }
    void sizeThreshold()
    {
        QFETCH(qint64, bytes);
        QFETCH(bool, accepted);
        const QString target = downloadedWhisperModelPath();
        // A small old file shows which body ends up in place: replaced when the download is
        // accepted, kept when it is refused.
        writeFile(target, "old model");
        HttpsReply reply;
        // The server generates the body; its byte at position i is streamedByte(i), which the
        // check further down relies on.
        reply.streamBytes = bytes;
        m_server.enqueue(reply);

        // This is a high-water mark that never falls, so its growth during the download is what
        // counts. The limit of 100 * 1024 kB is about a fifth of the body.
        const qint64 peakBefore = peakResidentKb();
        WhisperModelDownloader downloader;
        // The 9-byte file counts as installed: the size limit applies to what is downloaded, not
        // to a file already there.
        QVERIFY(downloader.installed());
        QList<std::optional<double>> progress;
        downloader.start();
        QVERIFY(finishDownload(downloader, &progress));
        // The body streams to disk: memory stays far below its size.
        QVERIFY2(peakResidentKb() - peakBefore < 100 * 1024,
                 qPrintable(QStringLiteral("peak grew by %1 kB").arg(peakResidentKb() - peakBefore)));

        QVERIFY(downloader.installed());
        QCOMPARE(downloader.progress(), std::nullopt);
        // Recording starts after start(), so the first 0 is not in the list. More than two entries
        // means steps were reported besides the final 1.0 and the return to absent.
        QVERIFY(progress.size() > 2);
        // Holds for the refused body too: progress reaches 1.0 before the size is judged.
        QVERIFY(progress.contains(std::optional<double>(1.0)));
        if (accepted) {
            QCOMPARE(downloader.error(), std::nullopt);
            QCOMPARE(QFileInfo(target).size(), bytes);
            // The size alone would not reveal a body written in the wrong order or with wrong
            // content, so the first 40 bytes are compared as well.
            QByteArray expected;
            for (int i = 0; i < 40; ++i)
                expected += streamedByte(i);
            QCOMPARE(readHead(target, 40), expected);
        } else {
            QCOMPARE(downloader.error(), std::optional<QString>(QStringLiteral("ダウンロードに失敗しました（200）") + kOwnModelHint));
            QCOMPARE(readHead(target, 100), QByteArray("old model"));
        }
        // Nothing but the model itself is left behind.
        QCOMPARE(modelsFolderEntries(), QStringList{QStringLiteral("ggml-large-v3-turbo.bin")});
    }

    void unannouncedLengthKeepsProgressAtZero()
    {
        HttpsReply reply;
        reply.streamBytes = 3'000'000;
        // Without an announced length there is no total to divide by, so progress has to stay at
        // 0.
        reply.announceLength = false;
        // Copied before the stall is set, so the second reply runs to its end.
        HttpsReply stalled = reply;
        stalled.stallAfterBytes = 2'000'000;
        // Replies are used in the order they are queued: the stalled one serves the first
        // downloader, the complete one the second.
        m_server.enqueue(stalled);
        m_server.enqueue(reply);
        {
            // Halfway through, with bytes arrived.
            WhisperModelDownloader downloader;
            const int before = m_server.requestCount();
            downloader.start();
            QVERIFY(m_server.waitForRequests(before + 1));
            // The wait above ends once the request is in; this gives the body time to arrive.
            QTest::qWait(500);
            QVERIFY(downloader.downloading());
            QCOMPARE(downloader.progress(), std::optional<double>(0.0));
            downloader.cancel();
        }
        WhisperModelDownloader downloader;
        QList<std::optional<double>> progress;
        downloader.start();
        QVERIFY(finishDownload(downloader, &progress));
        // All values while running are 0; the last change is back to absent.
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), std::nullopt);
        // The closing absent value is taken off so that each remaining one can be compared with 0.
        progress.removeLast();
        for (const auto &value : progress)
            QCOMPARE(value, std::optional<double>(0.0));
        // 3,000,000 bytes is below the size limit, so even a complete transfer ends in the 200
        // error.
        QCOMPARE(downloader.error(), std::optional<QString>(QStringLiteral("ダウンロードに失敗しました（200）") + kOwnModelHint));
    }

    void brokenConnectionKeepsOldModel()
    {
        const QString target = downloadedWhisperModelPath();
        writeFile(target, "old model");
        HttpsReply reply;
        reply.streamBytes = 600'000'000;
        // The connection closes after 2,000,000 of 600,000,000 announced bytes. The status was
        // 200, yet the error must be the connection kind with the colon.
        reply.closeAfterBytes = 2'000'000;
        m_server.enqueue(reply);
        WhisperModelDownloader downloader;
        downloader.start();
        QVERIFY(finishDownload(downloader));
        QVERIFY(downloader.error().has_value());
        QVERIFY2(downloader.error()->startsWith(QStringLiteral("ダウンロードに失敗しました：")),
                 qPrintable(*downloader.error()));
        QVERIFY(downloader.installed());
        QCOMPARE(readHead(target, 100), QByteArray("old model"));
        QCOMPARE(modelsFolderEntries(), QStringList{QStringLiteral("ggml-large-v3-turbo.bin")});
    }

    void cancelInTheMiddle()
    {
        const QString target = downloadedWhisperModelPath();
        writeFile(target, "old model");
        HttpsReply stalled;
        stalled.streamBytes = 600'000'000;
        stalled.stallAfterBytes = 1'000'000;
        m_server.enqueue(stalled);

        WhisperModelDownloader downloader;
        downloader.start();
        // Waits until bytes have arrived, so that the cancel really hits a running transfer. The
        // stall at 1,000,000 of 600,000,000 bytes leaves progress near 0.0017, just above 0.
        QTRY_VERIFY(downloader.progress().value_or(0) > 0);
        QVERIFY(downloader.installed());
        downloader.cancel();
        // No event loop has run since cancel(), so the state must change within the call.
        QCOMPARE(downloader.progress(), std::nullopt);
        QVERIFY(!downloader.downloading());
        // Lets late signals of the aborted transfer arrive; none of them may turn the cancel into
        // an error.
        QTest::qWait(300);
        QCOMPARE(downloader.error(), std::nullopt);
        QVERIFY(downloader.installed());
        QCOMPARE(readHead(target, 100), QByteArray("old model"));
        // Retried because the partial file may disappear slightly after the cancel.
        QTRY_COMPARE(modelsFolderEntries(), QStringList{QStringLiteral("ggml-large-v3-turbo.bin")});
    }

    // The end of a cancelled transfer must not touch a download started after it.
    void cancelledTransferDoesNotDisturbTheNextOne()
    {
        HttpsReply stalled;
        stalled.streamBytes = 600'000'000;
        stalled.stallAfterBytes = 500'000;
        m_server.enqueue(stalled);
        m_server.enqueue(stalled);

        WhisperModelDownloader downloader;
        const int before = m_server.requestCount();
        downloader.start();
        QTRY_VERIFY(downloader.progress().value_or(0) > 0);
        downloader.cancel();
        // Started with no event loop in between, so anything the first transfer still has to
        // deliver arrives while the second is running.
        downloader.start();
        QVERIFY(m_server.waitForRequests(before + 2));
        QTRY_VERIFY(downloader.progress().value_or(0) > 0);
        // Leaves time for such late events before the second download is checked to be untouched.
        QTest::qWait(300);
        QVERIFY(downloader.downloading());
        QVERIFY(downloader.progress().has_value());
        QCOMPARE(downloader.error(), std::nullopt);
        downloader.cancel();
    }

    void startTwiceMakesOneRequest()
    {
        HttpsReply stalled;
        stalled.streamBytes = 600'000'000;
        // The stall keeps the first download running while start() is called again.
        stalled.stallAfterBytes = 1000;
        m_server.enqueue(stalled);
        WhisperModelDownloader downloader;
        QSignalSpy errors(&downloader, &WhisperModelDownloader::errorChanged);
        QSignalSpy progress(&downloader, &WhisperModelDownloader::progressChanged);
        const int before = m_server.requestCount();
        downloader.start();
        // start() announces the change from absent to 0 before it returns; the second call must
        // announce nothing.
        QCOMPARE(progress.size(), 1);
        downloader.start();
        QCOMPARE(progress.size(), 1);
        QVERIFY(m_server.waitForRequests(before + 1));
        QTest::qWait(300);
        QCOMPARE(m_server.requestCount(), before + 1);
        QCOMPARE(errors.size(), 0);
        downloader.cancel();
    }

    void homeFolderModelCountsAsInstalled()
    {
        // A different model name in the user's own folder is enough for installed() to be true.
        writeFile(m_home + QStringLiteral("/whisper-models/ggml-small.bin"), "small");
        WhisperModelDownloader downloader;
        QVERIFY(downloader.installed());
        HttpsReply reply;
        reply.status = 404;
        m_server.enqueue(reply);
        downloader.start();
        QVERIFY(finishDownload(downloader));
        // A failed download does not take away the model in the home folder.
        QVERIFY(downloader.installed());
    }

    // A model that cannot be put in place keeps whatever was there.
    void failedRenameKeepsTheOldModel()
    {
        const QString target = modelsFolder() + QStringLiteral("/ggml-test.bin");
        // Makes the target a folder with a file in it, so renaming the downloaded file onto it
        // must fail.
        writeFile(target + QStringLiteral("/inside"), "old model");
        HttpsReply reply;
        reply.streamBytes = 5000;
        m_server.enqueue(reply);
        // The last argument is the size limit: 5,000 bytes pass 1,000, so the download gets as far
        // as saving.
        ModelFileDownload download(m_server.url(QStringLiteral("/m.bin")), target, 1000);
        QSignalSpy finished(&download, &ModelFileDownload::finished);
        download.start();
        QTRY_COMPARE(finished.size(), 1);
        // The signal carries an optional error; an absent one would mean success.
        const auto error = finished.first().first().value<std::optional<QString>>();
        QVERIFY(error.has_value());
        QVERIFY2(error->startsWith(QStringLiteral("モデルを保存できませんでした：")), qPrintable(*error));
        QCOMPARE(readHead(target + QStringLiteral("/inside"), 100), QByteArray("old model"));
        QCOMPARE(modelsFolderEntries(), QStringList{QStringLiteral("ggml-test.bin")});
    }

    // A cancel that meets a finished body while it is synced and renamed
    // settles at once: the target stays as it was and never changes later,
    // and a download started right after puts its own body in place.
    void cancelWhileSavingSettlesAtOnce_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("cancel") << false;
        QTest::newRow("cancel, then start again at once") << true;
    }
    void cancelWhileSavingSettlesAtOnce()
    {
        QFETCH(bool, restart);
        const QString target = modelsFolder() + QStringLiteral("/ggml-test.bin");
        writeFile(target, "old model");
        HttpsReply first;
        // Large enough to leave real work for the sync, and above the limit of 1,000 so that
        // saving begins at all.
        first.streamBytes = 30'000'000;
        m_server.enqueue(first);
        HttpsReply second;
        second.body = QByteArray(6000, 'n');
        if (restart)
            m_server.enqueue(second);

        auto download = std::make_unique<ModelFileDownload>(m_server.url(QStringLiteral("/m.bin")), target, 1000);
        QSignalSpy finished(download.get(), &ModelFileDownload::finished);
        bool cancelled = false;
        QByteArray atCancel;
        std::unique_ptr<ModelFileDownload> next;
        std::unique_ptr<QSignalSpy> nextFinished;
        // Runs inside the signal, at the moment the body is complete and being saved. It records
        // values and leaves the checks to the test body, as a failed QCOMPARE in here would only
        // leave the lambda.
        connect(download.get(), &ModelFileDownload::saving, this, [&] {
            download->abort();
            cancelled = true;
            // Read straight after abort(), before any further event, to catch a target that had
            // already been replaced.
            atCancel = readHead(target, 100);
            if (restart) {
                // Aims at the same target while the cancelled body may still be on disk.
                next = std::make_unique<ModelFileDownload>(m_server.url(QStringLiteral("/m.bin")), target, 1000);
                nextFinished = std::make_unique<QSignalSpy>(next.get(), &ModelFileDownload::finished);
                next->start();
            }
        });
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(cancelled, 60000);
        QCOMPARE(atCancel, QByteArray("old model"));
        if (restart) {
            QTRY_COMPARE_WITH_TIMEOUT(nextFinished->size(), 1, 60000);
            QCOMPARE(nextFinished->first().first().value<std::optional<QString>>(), std::nullopt);
        }
        // The cancelled body is gone once only the target is left.
        QTRY_COMPARE_WITH_TIMEOUT(modelsFolderEntries(), QStringList{QStringLiteral("ggml-test.bin")}, 60000);
        // After a restart the first 100 of the second body's 6,000 bytes are expected; without
        // one, the old file.
        QCOMPARE(readHead(target, 100), restart ? QByteArray(100, 'n') : QByteArray("old model"));
        // A cancelled download reports no end, neither success nor error.
        QCOMPARE(finished.size(), 0);
    }

    // The same download machinery installs a file that passes the size test.
    void smallModelFileLandsInPlace()
    {
        const QString target = modelsFolder() + QStringLiteral("/ggml-test.bin");
        HttpsReply reply;
        reply.streamBytes = 5000;
        m_server.enqueue(reply);
        // 5,000 is just one above the limit of 4,999, and the limit itself would not be enough.
        ModelFileDownload download(m_server.url(QStringLiteral("/m.bin")), target, 4999);
        QSignalSpy finished(&download, &ModelFileDownload::finished);
        download.start();
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().value<std::optional<QString>>(), std::nullopt);
        QCOMPARE(QFileInfo(target).size(), qint64(5000));
        QCOMPARE(modelsFolderEntries(), QStringList{QStringLiteral("ggml-test.bin")});
    }
};

// Needs no display: the tests get an event loop without a GUI application.
QTEST_GUILESS_MAIN(ModelDownloadTest)
#include "tst_modeldownload.moc"
