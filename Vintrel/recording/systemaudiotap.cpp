#include "systemaudiotap.h"

#include <QFile>
#include <QTimer>
#include <QtDebug>

namespace vintrel {

namespace {

const QString tapDomain = QStringLiteral("tap");

QString bracketed(const QString &text, int status)
{
    return text + QStringLiteral("（") + QString::number(status) + QStringLiteral("）");
}

} // namespace

SystemAudioTap::SystemAudioTap(AudioCapture::Factory factory, QObject *parent)
    : QObject(parent), m_factory(factory ? std::move(factory) : AudioCapture::Factory(&AudioCapture::create))
{
}

SystemAudioTap::~SystemAudioTap()
{
    stop();
}

Error SystemAudioTap::tapError(const QString &message)
{
    return Error{tapDomain, 1, message};
}

QString SystemAudioTap::describe(const Error &error)
{
    if (!error.message.isEmpty())
        return error.message;
    // Only the failure to find the default output carries no text of its own.
    return QStringLiteral("音の出力先を読めませんでした（%1 エラー %2）").arg(error.domain).arg(error.code);
}

Result<void> SystemAudioTap::start(const QString &file, AlignedWriter::Clock::time_point started)
{
    m_url = file;
    m_started = started;
    if (Result<void> built = build(); !built) {
        // The capture goes on with the microphone alone: a track file made
        // before the stream failed would be saved as a silent other side.
        teardown();
        if (m_writer) {
            m_writer->close();
            m_writer.reset();
            QFile::remove(file);
        }
        m_capture.reset();
        m_url.clear();
        return built.error();
    }
    m_listening = true;
    // The monitor of an idle output may deliver nothing for a while (PipeWire
    // does so): its next sound carries its own time, and the stop pads the
    // end, so nothing has to fill such pauses as they happen. (Filling them
    // by the clock would put silence in front of sound that is only late.)
    connect(m_capture.get(), &AudioCapture::outputChanged, this, [this] {
        // Every notice schedules its own restart; the delay lets the new
        // device settle.
        QTimer::singleShot(500, this, &SystemAudioTap::restartAfterOutputChange);
    });
    return {};
}

Result<QString> SystemAudioTap::defaultSystemOutputUID()
{
    Result<QString> name = m_capture->deviceName(AudioCapture::Source::Output);
    if (!name)
        return Error{tapDomain, name.error().domain == AudioCapture::deviceDomain ? 0 : name.error().code, QString()};
    if (name->isEmpty())
        return Error{tapDomain, 0, QString()};
    return name;
}

Result<void> SystemAudioTap::build()
{
    if (!m_capture)
        m_capture = m_factory();
    if (Result<void> connected = m_capture->connect(); !connected)
        return tapError(bracketed(QStringLiteral("タップを作れません"), connected.error().code));

    const Result<QString> output = defaultSystemOutputUID();
    if (!output)
        return output.error();

    const Result<AudioFormat> format = m_capture->deviceFormat(AudioCapture::Source::Output);
    if (!format)
        return tapError(bracketed(QStringLiteral("音の形式を読めません"),
                                  format.error().domain == AudioCapture::formatDomain ? format.error().code : 0));

    if (!m_writer && !m_url.isEmpty()) {
        Result<std::shared_ptr<AlignedWriter>> writer = AlignedWriter::create(m_url, *format);
        if (!writer)
            return writer.error();
        m_writer = *writer;
        m_writer->setStarted(m_started);
    }

    // The callback keeps the writer of this moment; the writer converts when
    // a later device delivers another format than the file's.
    std::shared_ptr<AlignedWriter> writer = m_writer;
    Result<void> opened = m_capture->open(AudioCapture::Source::Output, *format, 0,
                                          [writer](const AudioBuffer &buffer) {
                                              if (writer)
                                                  writer->write(buffer);
                                          });
    if (!opened)
        return tapError(bracketed(QStringLiteral("録音の処理を作れません"), opened.error().code));
    m_streaming = true;
    if (Result<void> started = m_capture->start(); !started)
        return tapError(bracketed(QStringLiteral("録音を始められません"), started.error().code));
    return {};
}

void SystemAudioTap::teardown()
{
    // When stop() returns no buffer is being written or still to come.
    if (m_capture && m_streaming)
        m_capture->stop();
    m_streaming = false;
}

void SystemAudioTap::restartAfterOutputChange()
{
    if (m_url.isEmpty())
        return;
    teardown();
    if (m_writer)
        m_writer->padToNow();
    if (Result<void> built = build(); !built)
        qWarning().noquote() << QStringLiteral("Vintrel: 出力の切り替えのあと相手の声を録り直せませんでした: ")
                                    + describe(built.error());
}

void SystemAudioTap::stop()
{
    if (m_listening && m_capture)
        disconnect(m_capture.get(), &AudioCapture::outputChanged, this, nullptr);
    m_listening = false;
    m_url.clear();
    teardown();
    if (m_writer) {
        // The track ends with the capture, also after a quiet last stretch.
        m_writer->padToNow();
        m_writer->trimToNow();
        m_writer->close();
    }
    m_writer.reset();
    m_capture.reset();
}

} // namespace vintrel
