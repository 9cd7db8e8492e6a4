// Decoding real audio and video files, made with sox and ffmpeg at test time,
// into the 16 kHz mono floats that recognition takes.
#include "support/httpsserver.h"
#include "support/testenv.h"

#include "Vintrel/platform/audiodecoder.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>

using namespace vintrel;

namespace {

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAll().constData());
        return false;
    }
    return true;
}

bool ffmpeg(const QStringList &args)
{
    return run(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                     QStringLiteral("error"), QStringLiteral("-y")}
                                             + args);
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

float peak(const std::vector<float> &samples)
{
    float m = 0;
    for (float s : samples)
        m = std::max(m, std::fabs(s));
    return m;
}

} // namespace

class WhisperDecodeTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_dir.isValid());
        // 10 s of stereo float at 44.1 kHz in CAF, as the capture engine writes.
        QVERIFY(run(QStringLiteral("sox"),
                    {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                     QStringLiteral("2"), QStringLiteral("-e"), QStringLiteral("floating-point"),
                     QStringLiteral("-b"), QStringLiteral("32"), path(QStringLiteral("stereo.caf")),
                     QStringLiteral("synth"), QStringLiteral("10"), QStringLiteral("sine"),
                     QStringLiteral("440"), QStringLiteral("vol"), QStringLiteral("0.5")}));
        // 3 s of AAC in M4A, as the library stores a recording's audio.
        QVERIFY(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("sine=frequency=440:sample_rate=48000:duration=3"), QStringLiteral("-c:a"),
                        QStringLiteral("aac"), QStringLiteral("-movflags"), QStringLiteral("+faststart"),
                        path(QStringLiteral("tone.m4a"))}));
        // A 2 s video with a tone, as dragged onto the window.
        QVERIFY(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("testsrc=size=160x120:rate=10:duration=2"), QStringLiteral("-f"),
                        QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("sine=frequency=880:sample_rate=22050:duration=2"), QStringLiteral("-c:v"),
                        QStringLiteral("mpeg4"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                        QStringLiteral("-shortest"), path(QStringLiteral("clip.mp4"))}));
        // 10 s imports in MP3 and M4A (AAC), to be damaged by the tests.
        QVERIFY(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("sine=frequency=440:sample_rate=44100:duration=10"), QStringLiteral("-c:a"),
                        QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("64k"),
                        path(QStringLiteral("long.mp3"))}));
        QVERIFY(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("sine=frequency=440:sample_rate=48000:duration=10"), QStringLiteral("-c:a"),
                        QStringLiteral("aac"), path(QStringLiteral("long.m4a"))}));
        QVERIFY(run(QStringLiteral("sox"),
                    {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("8000"), QStringLiteral("-c"),
                     QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
                     path(QStringLiteral("phone.wav")), QStringLiteral("synth"), QStringLiteral("1"),
                     QStringLiteral("sine"), QStringLiteral("300")}));
    }

    void decodesTo16kMono_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("tolerance");
        QTest::newRow("CAF float stereo 44.1 kHz, 10 s") << "stereo.caf" << 160000 << 16;
        QTest::newRow("M4A AAC 48 kHz, 3 s") << "tone.m4a" << 48000 << 400;
        QTest::newRow("MP4 video with a tone, 2 s") << "clip.mp4" << 32000 << 800;
        QTest::newRow("WAV 16-bit 8 kHz, 1 s") << "phone.wav" << 16000 << 16;
        QTest::newRow("WAV whose header claims ten times its length") << "overstated.wav" << 16000 << 16;
    }
    void decodesTo16kMono()
    {
        if (!QFileInfo::exists(path(QStringLiteral("overstated.wav")))) {
            // As a recorder that streams WAV leaves it: the data chunk's size
            // says more than the file holds.
            QByteArray bytes = readBytes(path(QStringLiteral("phone.wav")));
            const qsizetype data = bytes.indexOf("data");
            QVERIFY(data > 0);
            const quint32 claim = quint32(bytes.size() - data - 8) * 10;
            for (int i = 0; i < 4; ++i)
                bytes[data + 4 + i] = char((claim >> (8 * i)) & 0xff);
            QVERIFY(writeBytes(path(QStringLiteral("overstated.wav")), bytes));
        }
        QFETCH(QString, file);
        QFETCH(int, expected);
        QFETCH(int, tolerance);
        const Result<std::vector<float>> samples = loadSamples16k(path(file));
        QVERIFY2(samples.ok(), samples.ok() ? "" : qPrintable(samples.error().message));
        const int count = int(samples->size());
        QVERIFY2(std::abs(count - expected) <= tolerance,
                 qPrintable(QStringLiteral("%1 samples, expected %2").arg(count).arg(expected)));
        QVERIFY(peak(*samples) > 0.05f); // lavfi's sine is at 1/8
        QVERIFY(peak(*samples) <= 1.0f);
    }

    // Both channels carry the same tone at 0.5: their mix stays at 0.5.
    void stereoIsAveraged()
    {
        const Result<std::vector<float>> samples = loadSamples16k(path(QStringLiteral("stereo.caf")));
        QVERIFY(samples.ok());
        QVERIFY2(std::fabs(peak(*samples) - 0.5f) < 0.02f, qPrintable(QString::number(peak(*samples))));
    }

    void probeReadsTheHeader()
    {
        AudioDecoder decoder;
        AudioDecoder::Info info;
        QVERIFY(decoder.probe(path(QStringLiteral("stereo.caf")), &info));
        QCOMPARE(info.sampleRate, 44100);
        QCOMPARE(info.frames, int64_t(441000));
        QCOMPARE(info.duration(), 10.0);
    }

    // A file cut off in the middle, or one in which not one frame decodes,
    // fails: it is not taken for a shorter or an empty recording.
    void damagedFileFails_data()
    {
        QTest::addColumn<bool>("cut");
        QTest::newRow("cut in the middle") << true;
        QTest::newRow("noise in place of all its audio") << false;
    }
    void damagedFileFails()
    {
        QFETCH(bool, cut);
        QByteArray bytes = readBytes(path(QStringLiteral("tone.m4a")));
        if (cut) {
            bytes = bytes.left(bytes.size() / 2);
        } else {
            const qsizetype data = bytes.indexOf("mdat");
            QVERIFY(data > 0);
            QRandomGenerator noise(7);
            for (qsizetype i = data + 4; i < bytes.size(); ++i)
                bytes[i] = char(noise.bounded(256));
        }
        const QString damaged = path(QStringLiteral("damaged.m4a"));
        QVERIFY(writeBytes(damaged, bytes));

        const Result<std::vector<float>> samples = loadSamples16k(damaged);
        QVERIFY(!samples.ok());
        QCOMPARE(samples.error().domain, QStringLiteral("Whisper"));
        QVERIFY2(samples.error().message.startsWith(QStringLiteral("音声ファイルが途中で壊れていて、最後まで読めませんでした")),
                 qPrintable(samples.error().message));
    }

    // A few damaged frames inside an import are skipped, as FFmpeg's own tools
    // do: the rest is transcribed, and the skipped time stays as silence so
    // what follows keeps its place.
    void damagedFramesAreSkipped_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("lost"); // samples the format cannot place again
        // MP3 has no timestamps of its own: frames the damage hid from the
        // parser are lost for good, as they are to FFmpeg's tools.
        QTest::newRow("MP3") << "long.mp3" << 1600;
        QTest::newRow("M4A") << "long.m4a" << 0;
    }
    void damagedFramesAreSkipped()
    {
        QFETCH(QString, file);
        QFETCH(int, lost);
        QByteArray bytes = readBytes(path(file));
        // 400 bytes of noise in the middle of the audio data.
        const qsizetype middle = bytes.size() / 2;
        for (int i = 0; i < 400; ++i)
            bytes[middle + i] = char((i * 37 + 11) & 0xff);
        const QString damaged = path(QStringLiteral("damaged-") + file);
        QVERIFY(writeBytes(damaged, bytes));

        const Result<std::vector<float>> samples = loadSamples16k(damaged);
        QVERIFY2(samples.ok(), samples.ok() ? "" : qPrintable(samples.error().message));
        const int count = int(samples->size());
        QVERIFY2(count >= 160000 - lost - 400 && count <= 160000 + 400,
                 qPrintable(QStringLiteral("%1 samples").arg(count)));
        const std::vector<float> lastSecond(samples->end() - 16000, samples->end());
        QVERIFY(peak(lastSecond) > 0.05f);
    }

    // A header announcing more than a 32-bit sample count holds fails before
    // anything the size of its claim is allocated.
    void hugeAnnouncedLengthFails()
    {
        QVERIFY(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("sine=frequency=440:sample_rate=16000:duration=1"), QStringLiteral("-c:a"),
                        QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("caf"),
                        path(QStringLiteral("liar.caf"))}));
        QFile file(path(QStringLiteral("liar.caf")));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const qsizetype data = bytes.indexOf("data");
        QVERIFY(data > 0);
        // The data chunk's 64-bit big-endian size: about 137 billion frames.
        const QByteArray claim = QByteArray::fromHex("0000007fffffffff");
        bytes.replace(data + 4, 8, claim);
        file.seek(0);
        file.write(bytes);
        file.close();

        const Result<std::vector<float>> samples = loadSamples16k(file.fileName());
        QVERIFY(!samples.ok());
        QCOMPARE(samples.error(), whisperError(QStringLiteral("音声が長すぎて whisper で文字にできません（37時間まで）")));
    }

    // A file that names other locations (a playlist) does not make the
    // decoder reach out to them.
    void playlistIsNotFollowed()
    {
        test::HttpsServer server;
        QVERIFY(server.start());
        test::HttpsReply segment;
        segment.body = QByteArray(188 * 100, '\0');
        server.enqueue(segment);
        QFile playlist(path(QStringLiteral("list.m3u8")));
        QVERIFY(playlist.open(QIODevice::WriteOnly));
        playlist.write("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + server.url(QStringLiteral("/a.ts")).toEncoded()
                       + "\n#EXT-X-ENDLIST\n");
        playlist.close();
        const Result<std::vector<float>> samples = loadSamples16k(playlist.fileName());
        QVERIFY(!samples.ok());
        QTest::qWait(200);
        QCOMPARE(server.requestCount(), 0);
    }

    void reserveIsBounded_data()
    {
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<int>("rate");
        QTest::addColumn<qint64>("reserve");
        QTest::newRow("10 s at 44.1 kHz") << qint64(441000) << 44100 << qint64(176000);
        QTest::newRow("unknown length") << qint64(0) << 44100 << qint64(16000);
        QTest::newRow("two hours") << qint64(7200) * 48000 << 48000 << qint64(16000) * 3600 + 16000;
        QTest::newRow("a lie of 137 billion frames") << qint64(137438953470) << 16000
                                                      << qint64(16000) * 3600 + 16000;
    }
    void reserveIsBounded()
    {
        QFETCH(qint64, frames);
        QFETCH(int, rate);
        QFETCH(qint64, reserve);
        QCOMPARE(AudioDecoder::reserveFor(frames, rate), reserve);
    }

    void unreadableFilesFailWithTheDecodersReason_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("missing") << "missing.caf";
        QTest::newRow("not audio") << "notes.txt";
        QTest::newRow("a folder") << "folder.caf";
    }
    void unreadableFilesFailWithTheDecodersReason()
    {
        QFETCH(QString, file);
        QFile notes(path(QStringLiteral("notes.txt")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("これは音声ではありません\n");
        notes.close();
        QDir().mkpath(path(QStringLiteral("folder.caf")));

        const Result<std::vector<float>> samples = loadSamples16k(path(file));
        QVERIFY(!samples.ok());
        QCOMPARE(samples.error().domain, QStringLiteral("FFmpeg"));
        QVERIFY(samples.error().code < 0);
        QVERIFY2(samples.error().message.startsWith(QStringLiteral("音声ファイルを開けませんでした（")),
                 qPrintable(samples.error().message));
    }
};

QTEST_GUILESS_MAIN(WhisperDecodeTest)
#include "tst_whisperdecode.moc"
