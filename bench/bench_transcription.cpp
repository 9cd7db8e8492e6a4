// Speed and memory of local transcription's own work (whisper.cpp aside):
// decoding an hour of audio to 16 kHz mono and assembling the transcript of
// a three-hour meeting. Run by hand: bench_transcription [audio file]
#include "bench/benchkit.h"
#include "Vintrel/transcription/transcript.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

using namespace vintrel;
using vintrel::bench::peakResidentKb;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QString file = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (file.isEmpty()) {
        // An hour of stereo AAC at 48 kHz, like an imported meeting.
        file = dir.filePath(QStringLiteral("hour.m4a"));
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                      QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("sine=frequency=300:sample_rate=48000:duration=3600"), QStringLiteral("-ac"),
                      QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"),
                      QStringLiteral("64k"), file});
        if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
    }

    QElapsedTimer timer;
    timer.start();
    const Result<std::vector<float>> samples = loadSamples16k(file);
    if (!samples) {
        std::fprintf(stderr, "decode failed: %s\n", qPrintable(samples.error().message));
        return 1;
    }
    std::printf("decode: %zu samples in %lld ms, peak resident %ld MB\n", samples->size(), timer.elapsed(),
                peakResidentKb() / 1024);

    // Three hours, a segment every 3 s on each track, half of the mic's echoing.
    QList<TranscriptSegment> system;
    QList<TranscriptSegment> mic;
    for (int i = 0; i < 3600; ++i) {
        system.append({i * 3.0, QStringLiteral("今日の議題は%1番目の項目についてです。").arg(i)});
        mic.append({i * 3.0 + 1.0, i % 2 ? QStringLiteral("今日の議題は%1番目").arg(i) : QStringLiteral("はい、分かりました")});
    }
    timer.restart();
    const QString text = assembleTracks(system, mic, QStringLiteral("相手"));
    std::printf("assembly: %lld lines in %lld ms\n", qlonglong(text.count(u'\n') + 1), timer.elapsed());
    timer.restart();
    const QString paragraphs = formatParagraphs(system);
    std::printf("paragraphs: %lld lines in %lld ms\n", qlonglong(paragraphs.count(u'\n') + 1), timer.elapsed());
    return 0;
}
