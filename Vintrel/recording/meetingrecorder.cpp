#include "meetingrecorder.h"

#include "capturememowriter.h"

#include "Vintrel/platform/soundsettings.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace vintrel {

namespace {

const QString screenMessage =
    QStringLiteral("画面の資料は X11 のセッションでだけ残せます（今回は音だけ録っています）");

QString tapFailureMessage(const Error &error)
{
    return QStringLiteral("相手の声（PCから出る音）を録れませんでした。サウンドの設定（pavucontrol など）で、"
                          "出力のモニターを録れるか確かめてください（")
        + SystemAudioTap::describe(error) + QStringLiteral("）。マイクだけで録っています");
}

} // namespace

void openScreenRecordingSettings(MeetingRecorder *recorder)
{
    const Result<void> opened = openSoundSettings();
    if (!opened && recorder)
        recorder->setMessage(opened.error().message);
}

MeetingRecorder::MeetingRecorder(AudioCapture::Factory factory, QObject *parent)
    : QObject(parent),
      m_factory(factory ? std::move(factory) : AudioCapture::Factory(&AudioCapture::create)),
      m_screen(new ScreenSampler(this)),
      m_started(QDateTime::currentDateTime()),
      m_startedClock(AlignedWriter::Clock::now())
{
}

MeetingRecorder::~MeetingRecorder()
{
    // No audio thread may call back into a recorder that is going away. A
    // capture still running stays on disk: the next start saves it.
    stop();
    if (m_engine)
        m_engine->stop();
    delete m_memoWriter;
}

void MeetingRecorder::setRecording(bool recording)
{
    if (m_recording == recording)
        return;
    m_recording = recording;
    emit recordingChanged();
}

void MeetingRecorder::setElapsed(double elapsed)
{
    if (m_elapsed == elapsed)
        return;
    m_elapsed = elapsed;
    emit elapsedChanged();
}

void MeetingRecorder::setMessage(const QString &message)
{
    if (m_message == message)
        return;
    m_message = message;
    emit messageChanged();
}

void MeetingRecorder::setMicLevel(float level)
{
    if (m_micLevel == level)
        return;
    m_micLevel = level;
    emit micLevelChanged();
}

void MeetingRecorder::setMemo(const QString &memo)
{
    if (m_memo == memo)
        return;
    m_memo = memo;
    // Into the capture folder as typed: a crash must not lose it.
    if (m_recording && m_memoWriter)
        m_memoWriter->save(memo);
    emit memoChanged();
}

void MeetingRecorder::setSystemSilent(bool silent)
{
    if (m_systemSilent == silent)
        return;
    m_systemSilent = silent;
    emit systemSilentChanged();
}

double MeetingRecorder::elapsedNow() const
{
    return std::chrono::duration<double>(AlignedWriter::Clock::now() - m_startedClock).count();
}

float MeetingRecorder::levelOf(const AudioBuffer &buffer)
{
    if (!buffer.data || buffer.frames <= 0 || buffer.format.channels <= 0)
        return 0.0f;
    const int channels = buffer.format.channels;
    double sum = 0;
    for (qint64 i = 0; i < buffer.frames; ++i) {
        const double sample = buffer.data[i * channels];
        sum += sample * sample;
    }
    const double rms = std::sqrt(sum / double(buffer.frames));
    const double level = (20.0 * std::log10(std::max(rms, 0.000001)) + 60.0) / 60.0;
    return float(std::clamp(level, 0.0, 1.0));
}

float MeetingRecorder::peakDb(float linearPeak)
{
    return float(20.0 * std::log10(std::max(double(linearPeak), 0.0000001)));
}

bool MeetingRecorder::isSystemSilent(double elapsed, std::optional<float> systemPeakDb)
{
    return elapsed > 5.0 && systemPeakDb && *systemPeakDb < -50.0f;
}

// The current input's own format, (re)connecting to the sound server first.
Result<AudioFormat> MeetingRecorder::microphoneFormat()
{
    if (Result<void> connected = m_engine->connect(); !connected)
        return connected.error();
    return m_engine->deviceFormat(AudioCapture::Source::Microphone);
}

// Opens the microphone stream in `format` and lets it run; every 4096-frame
// buffer goes to the writer of this moment and feeds the meter.
Result<void> MeetingRecorder::startMicrophone(const AudioFormat &format)
{
    std::shared_ptr<AlignedWriter> writer = m_micWriter;
    Result<void> opened = m_engine->open(
        AudioCapture::Source::Microphone, format, micBufferFrames, [this, writer](const AudioBuffer &buffer) {
            if (writer)
                writer->write(buffer);
            m_pendingLevel.store(levelOf(buffer));
            if (!m_levelQueued.exchange(true))
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        m_levelQueued.store(false);
                        if (m_recording)
                            setMicLevel(m_pendingLevel.load());
                    },
                    Qt::QueuedConnection);
        });
    if (!opened)
        return opened;
    return m_engine->start();
}

void MeetingRecorder::start()
{
    if (m_recording)
        return;

    // On disk and per user, never in a shared tmpfs: a crash or a failed save
    // must not lose the meeting.
    // Claimed from the moment it exists: the clean-up after a crash at
    // another start never takes a running capture for a left one.
    m_claim.reset();
    for (int attempt = 0; attempt < 3 && !m_claim; ++attempt) {
        m_folder = capturesFolder() + QStringLiteral("/meeting-")
            + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        QDir().mkpath(m_folder);
        m_claim = FolderClaim::take(m_folder);
    }

    // Nothing was recorded when the start fails: the folder made for it goes.
    auto failStart = [this](const QString &message) {
        setMessage(message);
        m_engine.reset();
        if (m_micWriter)
            m_micWriter->close();
        QDir(m_folder).removeRecursively();
        m_claim.reset();
    };

    m_engine = m_factory();
    const Result<AudioFormat> format = microphoneFormat();
    if (!format) {
        failStart(QStringLiteral("マイクの録音を始められませんでした：") + format.error().message);
        return;
    }
    Result<std::shared_ptr<AlignedWriter>> writer =
        AlignedWriter::create(m_folder + QStringLiteral("/mic.caf"), *format);
    if (!writer) {
        failStart(QStringLiteral("マイクの録音を始められませんでした：") + writer.error().message);
        return;
    }
    m_micWriter = *writer;

    // The common start is taken before either stream runs: each track then
    // places its first sample at its own capture time after it (a source
    // that starts late is padded at its start), and both line up.
    const QDateTime started = QDateTime::currentDateTime();
    const AlignedWriter::Clock::time_point startedClock = AlignedWriter::Clock::now();
    m_micWriter->setStarted(startedClock);

    if (Result<void> begun = startMicrophone(*format); !begun) {
        failStart(QStringLiteral("マイクを使えませんでした：") + begun.error().message);
        return;
    }
    connect(m_engine.get(), &AudioCapture::inputChanged, this, &MeetingRecorder::handleConfigurationChange);

    auto tap = std::make_unique<SystemAudioTap>(m_factory);
    if (Result<void> tapped = tap->start(m_folder + QStringLiteral("/system.caf"), startedClock); !tapped) {
        tap.reset();
        setMessage(tapFailureMessage(tapped.error()));
    } else {
        m_sys = std::move(tap);
        setMessage(QString());
    }

    m_started = started;
    m_startedClock = startedClock;
    // What a save after a crash needs to date the recording.
    (void)writeFileAtomically(m_folder + u'/' + startedFileName(),
                              QJsonDocument(QJsonObject{{QStringLiteral("started"),
                                                         started.toOffsetFromUtc(started.offsetFromUtc())
                                                             .toString(Qt::ISODateWithMs)}})
                                  .toJson(QJsonDocument::Compact));
    setElapsed(0);
    setMemo(QString());
    delete m_memoWriter;
    m_memoWriter = new CaptureMemoWriter(m_folder + u'/' + memoFileName(), this);
    setRecording(true);

    if (Settings::boolValue(QStringLiteral("captureScreen"))) {
        if (ScreenSampler::screenCaptureAllowed())
            m_screen->start(m_folder);
        else
            setMessage(screenMessage);
    }

    m_timer = new QTimer(this);
    m_timer->setInterval(500);
    connect(m_timer, &QTimer::timeout, this, [this] {
        setElapsed(elapsedNow());
        checkWrites();
    });
    m_timer->start();
}

QString MeetingRecorder::writeFailureMessage(int error, qint64 freeBytes)
{
    const QString tail = QStringLiteral("。ここまでの録音は残っていて、止めると保存します");
    if (error == ENOSPC || error == EDQUOT) {
        const QString left = freeBytes >= 0 ? QStringLiteral("（空き ") + QString::number(freeBytes / (1024 * 1024))
                + QStringLiteral(" MB）")
                                            : QString();
        return QStringLiteral("ディスクの空きが足りず、録音を書き込めていません") + left
            + QStringLiteral("。空きを作ってください") + tail;
    }
    return QStringLiteral("録音をディスクに書き込めていません（") + QString::fromLocal8Bit(std::strerror(error))
        + QStringLiteral("）") + tail;
}

// A track that can no longer be written is said while recording, not found
// out at the stop; the message goes once writing works again.
void MeetingRecorder::checkWrites()
{
    std::optional<AlignedWriter::WriteFailure> failure = m_micWriter ? m_micWriter->writeFailure() : std::nullopt;
    if (!failure && m_sys) {
        if (const std::shared_ptr<AlignedWriter> writer = m_sys->writer())
            failure = writer->writeFailure();
    }
    if (failure) {
        m_writeMessage = writeFailureMessage(failure->error, failure->freeBytes);
        setMessage(m_writeMessage);
    } else if (!m_writeMessage.isEmpty()) {
        if (m_message == m_writeMessage)
            setMessage(QString());
        m_writeMessage.clear();
    }
}

void MeetingRecorder::handleConfigurationChange()
{
    if (!m_recording || !m_engine)
        return;
    m_engine->stop();
    const Result<AudioFormat> format = microphoneFormat();
    if (!format) {
        setMessage(QStringLiteral("マイクが見つかりません。つなぎ直してください"));
        return;
    }
    if (m_micWriter)
        m_micWriter->padToNow();
    // The file keeps the format it was made with; the writer converts.
    if (Result<void> started = startMicrophone(*format); started)
        setMessage(QString());
    else
        setMessage(QStringLiteral("マイクを切り替えられませんでした：") + started.error().message);
}

double MeetingRecorder::worstLag() const
{
    double lag = m_micWriter ? m_micWriter->worstLag() : 0.0;
    if (m_sys && m_sys->writer())
        lag = std::max(lag, m_sys->writer()->worstLag());
    return lag;
}

std::optional<QString> MeetingRecorder::stop()
{
    if (!m_recording)
        return std::nullopt;
    if (m_engine) {
        disconnect(m_engine.get(), nullptr, this, nullptr);
        m_engine->stop();
        m_engine.reset();
    }
    if (m_micWriter) {
        // The track ends with the capture, as the other side's does: what a
        // busy device still held at the stop is silence, not a shorter track.
        m_micWriter->padToNow();
        m_micWriter->trimToNow();
        m_micWriter->close();
        m_micWriter.reset();
    }
    std::optional<float> systemPeak;
    if (m_sys) {
        const std::shared_ptr<AlignedWriter> systemWriter = m_sys->writer();
        m_sys->stop();
        m_sys.reset();
        if (systemWriter)
            systemPeak = peakDb(systemWriter->peak());
    }
    m_screen->stop();
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    setRecording(false);
    setMicLevel(0);
    // A write failure is about this capture: its banner goes with it.
    if (!m_writeMessage.isEmpty()) {
        if (m_message == m_writeMessage)
            setMessage(QString());
        m_writeMessage.clear();
    }
    setSystemSilent(!m_folder.isEmpty() && isSystemSilent(m_elapsed, systemPeak));
    // The last keystrokes still reach the capture's memo file.
    if (m_memoWriter) {
        CaptureMemoWriter *writer = m_memoWriter;
        m_memoWriter = nullptr;
        writer->flush();
        if (writer->idle())
            writer->deleteLater();
        else
            connect(writer, &CaptureMemoWriter::becameIdle, writer, &QObject::deleteLater);
    }
    if (m_claim)
        m_stoppedClaims.push_back(std::move(m_claim));
    return m_folder;
}

void MeetingRecorder::discard()
{
    const std::optional<QString> folder = stop();
    if (!folder)
        return;
    (void)writeFileAtomically(*folder + u'/' + discardedFileName(), QByteArray());
    releaseCapture(*folder);
}

void MeetingRecorder::releaseCapture(const QString &folder)
{
    std::erase_if(m_stoppedClaims, [&](const std::unique_ptr<FolderClaim> &claim) { return claim->folder() == folder; });
}

} // namespace vintrel
