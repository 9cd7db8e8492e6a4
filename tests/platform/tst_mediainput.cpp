#include "Vintrel/platform/audiodecoder.h"
#include "Vintrel/platform/mediainfo.h"
#include "Vintrel/platform/mediainput.h"
#include "Vintrel/shared/paths.h"
#include "support/playlistbait.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace vintrel;

namespace {
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool makeTone(const QString &path, const QStringList &codec)
{
    return run(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-y", "-f", "lavfi", "-i",
                                                     "sine=frequency=440:duration=2:sample_rate=16000"}
                                             + codec + QStringList{path});
}
} // namespace

class TestMediaInput : public QObject {
    Q_OBJECT
    QTemporaryDir m_outside;
    QString m_folder; // a recording's folder in the library

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_outside.isValid());
        m_folder = recordingsRoot() + QStringLiteral("/2025-07-01_100000");
        QVERIFY(QDir().mkpath(m_folder));
    }

    // What the app writes and what import offers is still read, through the
    // descriptor.
    void allowedContainers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("codec");
        QTest::newRow("m4a") << "audio.m4a" << QStringList{"-c:a", "aac"};
        QTest::newRow("caf") << "mic.caf" << QStringList{"-c:a", "pcm_s16le"};
        QTest::newRow("wav") << "a.wav" << QStringList{"-c:a", "pcm_s16le"};
        QTest::newRow("mp3") << "a.mp3" << QStringList{"-c:a", "libmp3lame"};
        QTest::newRow("flac") << "a.flac" << QStringList{"-c:a", "flac"};
        QTest::newRow("ogg") << "a.ogg" << QStringList{"-c:a", "libvorbis"};
        QTest::newRow("opus") << "a.opus" << QStringList{"-c:a", "libopus"};
        QTest::newRow("webm") << "a.webm" << QStringList{"-c:a", "libopus"};
        QTest::newRow("aiff") << "a.aiff" << QStringList{"-c:a", "pcm_s16be"};
        QTest::newRow("wma") << "a.wma" << QStringList{"-c:a", "wmav2"};
        QTest::newRow("aac") << "a.aac" << QStringList{"-c:a", "aac"};
        QTest::newRow("no extension") << "memo" << QStringList{"-c:a", "aac", "-f", "ipod"};
    }
    void allowedContainers()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, codec);
        const QString path = m_folder + u'/' + name;
        QVERIFY(makeTone(path, codec));
        const std::optional<double> seconds = mediaDuration(path);
        QVERIFY(seconds);
        QVERIFY2(std::abs(*seconds - 2.0) < 0.15, qPrintable(QString::number(*seconds)));
        AudioDecoder decoder;
        std::vector<float> samples;
        QVERIFY2(decoder.decode(path, &samples), qPrintable(decoder.errorText()));
        QVERIFY2(std::abs(double(samples.size()) - 32000) < 4000, qPrintable(QString::number(samples.size())));
        QVERIFY(MediaFileDevice::open(path, QFile::encodeName(name)));
    }

    // A playlist posing as audio is no media to any reader, and what it names
    // is never opened.
    void playlistsOpenNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("hls") << "hls";
        QTest::newRow("ffconcat") << "ffconcat";
        QTest::newRow("m3u") << "m3u";
    }
    void playlistsOpenNothing()
    {
        QFETCH(QString, kind);
        test::FifoWitness fifo(m_outside.filePath(kind + QStringLiteral(".ts")));
        QVERIFY(fifo.valid());
        const QString audio = m_folder + QStringLiteral("/audio.m4a");
        QVERIFY(test::writePlaylistBait(kind, audio, fifo.path()));

        QCOMPARE(mediaDuration(audio), std::nullopt);
        AudioDecoder decoder;
        AudioDecoder::Info info;
        QVERIFY(!decoder.probe(audio, &info));
        std::vector<float> samples;
        QVERIFY(!decoder.decode(audio, &samples));
        QCOMPARE(decoder.failure(), AudioDecoder::Failure::Open);
        AudioStream stream; // the mixer's reader
        QVERIFY(!stream.open(audio));
        // A bare m3u is no format FFmpeg knows: by its name it may pass for
        // MPEG-4, which then finds no audio in it.
        if (kind != u"m3u")
            QVERIFY(!MediaFileDevice::open(audio, "audio.m4a"));
        QCOMPARE(fifo.opens(), 0);
    }

    // The player is handed the bytes the demuxer was chosen by, even when the
    // file is rewritten in place after the check.
    void deviceKeepsWhatWasChecked()
    {
        const QString path = m_folder + QStringLiteral("/audio.m4a");
        QVERIFY(makeTone(path, {"-c:a", "aac"}));
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        original.close();
        std::unique_ptr<MediaFileDevice> device = MediaFileDevice::open(path, "audio.m4a");
        QVERIFY(device);
        QCOMPARE(device->size(), bytes.size());

        QFile rewrite(path);
        QVERIFY(rewrite.open(QIODevice::ReadWrite));
        const QByteArray bait = test::playlistNaming(QStringLiteral("hls"), m_outside.filePath("x.ts"));
        QVERIFY(rewrite.write(bait) == bait.size());
        rewrite.close();
        QCOMPARE(device->read(bait.size()), bytes.left(bait.size()));
        QVERIFY(device->seek(0));
        QCOMPARE(device->readAll().size(), bytes.size());
    }

    // A link or a FIFO in the audio's place is not read either.
    void onlyPlainFiles()
    {
        const QString link = m_folder + QStringLiteral("/linked.m4a");
        QVERIFY(makeTone(m_outside.filePath("real.m4a"), {"-c:a", "aac"}));
        QVERIFY(QFile::link(m_outside.filePath("real.m4a"), link));
        QCOMPARE(mediaDuration(link), std::nullopt);
        QVERIFY(!MediaFileDevice::open(link, "linked.m4a"));
        // Nobody writes to it: a reader that waited for a writer would hang.
        const QString fifo = m_folder + QStringLiteral("/fifo.m4a");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(mediaDuration(fifo), std::nullopt);
        AudioStream stream;
        QVERIFY(!stream.open(fifo));
        QVERIFY(!MediaFileDevice::open(fifo, "fifo.m4a"));
    }
};

QTEST_GUILESS_MAIN(TestMediaInput)
#include "tst_mediainput.moc"
