#pragma once
// Records one meeting at a time into a capture folder: the microphone into
// mic.caf, what the machine plays into system.caf (SystemAudioTap) and, when
// asked for, screen samples. Both tracks share one start time. Main thread.
#include "alignedwriter.h"
#include "screensampler.h"
#include "systemaudiotap.h"

#include "Vintrel/platform/audiocapture.h"
#include "Vintrel/shared/folderclaim.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace vintrel {

class CaptureMemoWriter;
class MeetingRecorder;

// Opens the sound settings, where the recording of the output's monitor is
// checked (the other side's voice). When no settings program is installed,
// `recorder`'s message says which to install.
void openScreenRecordingSettings(MeetingRecorder *recorder = nullptr);

class MeetingRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(float micLevel READ micLevel NOTIFY micLevelChanged)
    Q_PROPERTY(QString memo READ memo WRITE setMemo NOTIFY memoChanged)
    Q_PROPERTY(bool systemSilent READ systemSilent WRITE setSystemSilent NOTIFY systemSilentChanged)
public:
    static constexpr int micBufferFrames = 4096;

    // `factory` makes the sound-server connections (one for the microphone,
    // one for the system tap); the default is PulseAudio.
    explicit MeetingRecorder(AudioCapture::Factory factory = {}, QObject *parent = nullptr);
    ~MeetingRecorder() override;

    bool recording() const { return m_recording; }
    double elapsed() const { return m_elapsed; }
    QString message() const { return m_message; }
    float micLevel() const { return m_micLevel; }
    QString memo() const { return m_memo; }
    void setMemo(const QString &memo);
    bool systemSilent() const { return m_systemSilent; }
    void setSystemSilent(bool silent);

    // The common start of both tracks of the last capture (wall clock: names
    // and dates the recording). Alignment itself uses the monotonic clock.
    QDateTime started() const { return m_started; }
    // The capture folder of the last capture; empty before the first.
    QString folder() const { return m_folder; }
    ScreenSampler *screen() const { return m_screen; }

    // Starts a capture; failures go to `message`. Does nothing while recording.
    void start();
    // Ends the capture and returns its folder; absent when not recording.
    // The folder stays claimed by this process (left alone by the clean-up
    // of another start) until releaseCapture().
    std::optional<QString> stop();
    // Ends the capture to be thrown away: its files stay, marked so that no
    // later start saves them.
    void discard();
    // The capture folder is saved (or given up on): this process no longer
    // holds it.
    void releaseCapture(const QString &folder);
    // The user closed the message's banner.
    void dismissMessage() { setMessage(QString()); }
    // The worst lag of either track so far (AlignedWriter::worstLag); 0 when
    // not recording.
    double worstLag() const;

    // Files in a capture folder besides the tracks and the slides: the start
    // time, the memo as typed, the mark of a capture thrown away.
    static QString startedFileName() { return QStringLiteral("capture.json"); }
    static QString memoFileName() { return QStringLiteral("memo.txt"); }
    static QString discardedFileName() { return QStringLiteral("discarded"); }

    // Meter level of a buffer: RMS of the first channel on a -60..0 dBFS scale, 0...1.
    static float levelOf(const AudioBuffer &buffer);
    // Whether the other side counts as silent: a capture longer than 5 s whose
    // system track peaked below -50 dBFS.
    static bool isSystemSilent(double elapsed, std::optional<float> systemPeakDb);
    // Peak in dBFS of a linear peak value (-140 for silence).
    static float peakDb(float linearPeak);
    // The message while a track cannot be written (a full disk names the space left).
    static QString writeFailureMessage(int error, qint64 freeBytes);

signals:
    void recordingChanged();
    void elapsedChanged();
    void messageChanged();
    void micLevelChanged();
    void memoChanged();
    void systemSilentChanged();

private:
    friend void openScreenRecordingSettings(MeetingRecorder *recorder);
    void setRecording(bool recording);
    void setElapsed(double elapsed);
    void setMessage(const QString &message);
    void setMicLevel(float level);
    Result<AudioFormat> microphoneFormat();
    Result<void> startMicrophone(const AudioFormat &format);
    void handleConfigurationChange();
    void checkWrites();
    double elapsedNow() const;

    AudioCapture::Factory m_factory;
    bool m_recording = false;
    double m_elapsed = 0;
    QString m_message;
    float m_micLevel = 0;
    QString m_memo;
    bool m_systemSilent = false;

    std::unique_ptr<AudioCapture> m_engine;
    ScreenSampler *m_screen = nullptr;
    std::shared_ptr<AlignedWriter> m_micWriter;
    std::unique_ptr<SystemAudioTap> m_sys;
    QString m_folder;
    QDateTime m_started;
    AlignedWriter::Clock::time_point m_startedClock;
    QTimer *m_timer = nullptr;
    std::unique_ptr<FolderClaim> m_claim;
    std::vector<std::unique_ptr<FolderClaim>> m_stoppedClaims;
    CaptureMemoWriter *m_memoWriter = nullptr;
    QString m_writeMessage;
    // The newest meter level from the audio thread; one main-thread update in
    // flight at a time.
    std::atomic<float> m_pendingLevel{0};
    std::atomic<bool> m_levelQueued{false};
};

} // namespace vintrel
