#pragma once
// Records everything the machine plays (the default output's monitor) into
// system.caf, each buffer placed by the time the server says it was played.
// When the default output changes, the tap follows it half a second later and
// pads the gap with silence, so the track stays aligned.
// Main thread; the buffers are written on the capture connection's thread.
#include "alignedwriter.h"

#include "Vintrel/platform/audiocapture.h"
#include "Vintrel/shared/error.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

namespace vintrel {

class SystemAudioTap : public QObject {
    Q_OBJECT
public:
    explicit SystemAudioTap(AudioCapture::Factory factory = {}, QObject *parent = nullptr);
    ~SystemAudioTap() override;

    // Starts recording into `file` (made by the first successful build),
    // whose time origin is `started`: give the common start of all tracks,
    // taken before any of them started.
    Result<void> start(const QString &file, AlignedWriter::Clock::time_point started = AlignedWriter::Clock::now());
    // Ends recording; the file is complete when it returns.
    void stop();
    // The writer of the track: set its start time right after start().
    std::shared_ptr<AlignedWriter> writer() const { return m_writer; }

    // An error of the tap's domain with code 1.
    static Error tapError(const QString &message);
    // The description shown for an error: its message, or, when it carries
    // none (no default output), a text naming its domain and code.
    static QString describe(const Error &error);

private:
    Result<void> build();
    void teardown();
    void restartAfterOutputChange();
    Result<QString> defaultSystemOutputUID();

    AudioCapture::Factory m_factory;
    std::unique_ptr<AudioCapture> m_capture; // the connection; its thread is the tap's queue
    bool m_streaming = false;
    bool m_listening = false;
    AlignedWriter::Clock::time_point m_started;
    std::shared_ptr<AlignedWriter> m_writer;
    QString m_url; // empty when stopped: a pending restart checks it
};

} // namespace vintrel
