// FFmpeg and Tesseract come from the app's modules, opened on first use from
// lib/vintrel beside the executable: nothing of them is loaded before, and an
// app whose modules are missing says so in words instead of failing dumb.
#include "Vintrel/platform/audiodecoder.h"
#include "Vintrel/platform/audiomixer.h"
#include "Vintrel/platform/mediainfo.h"
#include "Vintrel/platform/modules.h"
#include "Vintrel/platform/textrecognizer.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <cmath>

using namespace vintrel;

namespace {
// Whether a shared object whose file name starts with `name` is mapped into
// this process.
bool mapped(const QByteArray &name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QByteArray file = line.mid(line.lastIndexOf('/') + 1);
        if (file.startsWith(name))
            return true;
    }
    return false;
}

// One second of 16-bit mono silence at 8 kHz as a WAV file.
bool writeWav(const QString &path)
{
    const quint32 rate = 8000;
    const quint32 bytes = rate * 2;
    QByteArray wav;
    auto u32 = [&wav](quint32 v) { v = qToLittleEndian(v); wav.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&wav](quint16 v) { v = qToLittleEndian(v); wav.append(reinterpret_cast<const char *>(&v), 2); };
    wav.append("RIFF");
    u32(36 + bytes);
    wav.append("WAVEfmt ");
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(bytes);
    wav.append(QByteArray(int(bytes), '\0'));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

// Set in the copy of this test started without its modules.
const char kChild[] = "VINTREL_TEST_WITHOUT_MODULES";
} // namespace

class TestModules : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::useFreshHome(); }

    // The first media call of the process loads FFmpeg, and it works as linked in.
    void mediaLoadsOnFirstUse()
    {
        if (qEnvironmentVariableIsSet(kChild))
            QSKIP("the copy without modules runs only withoutModules");
        QVERIFY2(!mapped("libavcodec") && !mapped("libavformat") && !mapped("libvintrel-media"),
                 "FFmpeg was loaded before anything asked for it");
        QVERIFY(!mapped("libtesseract") && !mapped("libvintrel-ocr"));
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("one second.wav"));
        QVERIFY(writeWav(wav));
        const std::optional<double> seconds = mediaDuration(wav);
        QVERIFY(seconds);
        QVERIFY(std::abs(*seconds - 1.0) < 0.01);
        QVERIFY(mapped("libvintrel-media.so"));
        QVERIFY(mapped("libavformat"));
        QVERIFY(!mapped("libtesseract"));
        QCOMPARE(QFileInfo(modulePath(QStringLiteral("libvintrel-media.so"))).canonicalPath(),
                 QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/vintrel")).canonicalFilePath());
    }

    // A copy of this test in a folder of its own has no lib/vintrel beside it:
    // every media and text call fails and says what is missing.
    void missingModulesAreSaid()
    {
        if (qEnvironmentVariableIsSet(kChild))
            QSKIP("the copy without modules runs only withoutModules");
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("bin"))));
        const QString copy = dir.filePath(QStringLiteral("bin/tst_modules"));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChild), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(copy, {QStringLiteral("withoutModules")});
        QVERIFY(child.waitForFinished(120000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("PASS   : TestModules::withoutModules()")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("スライドの文字を読めません：アプリの部品 ")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("libvintrel-ocr.so が見つかりません")), qPrintable(out));
    }

    // Run by missingModulesAreSaid in its copy.
    void withoutModules()
    {
        if (!qEnvironmentVariableIsSet(kChild))
            QSKIP("runs in the copy made by missingModulesAreSaid");
        const QString media = modulePath(QStringLiteral("libvintrel-media.so"));
        QVERIFY(!QFileInfo::exists(media));
        const QString said = QStringLiteral("アプリの部品 %1 が見つかりません。アプリを入れ直してください").arg(media);
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("a.wav"));
        QVERIFY(writeWav(wav));

        QCOMPARE(mediaDuration(wav), std::nullopt);
        const Result<void> mixed = mixAudioFiles({wav}, dir.filePath(QStringLiteral("out.m4a")));
        QVERIFY(!mixed);
        QCOMPARE(mixed.error().message, said);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("out.m4a"))));

        AudioDecoder decoder;
        AudioDecoder::Info info;
        QVERIFY(!decoder.probe(wav, &info));
        QCOMPARE(decoder.failure(), AudioDecoder::Failure::Open);
        QCOMPARE(decoder.errorText(), said);
        std::vector<float> samples;
        QVERIFY(!decoder.decode(wav, &samples));
        QCOMPARE(decoder.failure(), AudioDecoder::Failure::Open);
        QCOMPARE(decoder.errorText(), said);

        QImage picture(64, 32, QImage::Format_Grayscale8);
        picture.fill(255);
        QCOMPARE(threadTextRecognizer().recognize(picture), QString());
        QVERIFY(!mapped("libavcodec") && !mapped("libtesseract"));
    }
};

QTEST_GUILESS_MAIN(TestModules)
#include "tst_modules.moc"
