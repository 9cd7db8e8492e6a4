#include "whispermodeldownloader.h"

#include "modelfiledownload.h"
#include "whispertranscription.h"

#include <QCoreApplication>

namespace vintrel {

WhisperModelDownloader::WhisperModelDownloader(QObject *parent) : QObject(parent)
{
    m_installed = whisperModelPath().has_value();
}

WhisperModelDownloader::~WhisperModelDownloader()
{
    delete m_task.data();
}

WhisperModelDownloader &WhisperModelDownloader::shared()
{
    static QPointer<WhisperModelDownloader> instance;
    if (!instance)
        instance = new WhisperModelDownloader(QCoreApplication::instance());
    return *instance;
}

void WhisperModelDownloader::start()
{
    if (m_task)
        return;
    setError(std::nullopt);
    setProgress(0.0);
    auto *task = new ModelFileDownload(modelDownloadUrl(QStringLiteral("ggml-large-v3-turbo.bin")),
                                       downloadedWhisperModelPath(), minimumBytes, this);
    m_task = task;
    // A cancelled download says nothing more, and only the current one may
    // change the state.
    connect(task, &ModelFileDownload::progressed, this, [this, task](double fraction) {
        if (task == m_task)
            setProgress(fraction);
    });
    connect(task, &ModelFileDownload::finished, this, [this, task](const std::optional<QString> &errorText) {
        if (task != m_task)
            return;
        m_task = nullptr;
        task->deleteLater();
        setError(errorText);
        setProgress(std::nullopt);
        refreshInstalled();
        emit downloadingChanged();
    });
    emit downloadingChanged();
    task->start();
}

void WhisperModelDownloader::cancel()
{
    if (ModelFileDownload *task = m_task) {
        m_task = nullptr;
        task->abort();
        task->deleteLater();
        emit downloadingChanged();
    }
    setProgress(std::nullopt);
    refreshInstalled();
}

void WhisperModelDownloader::setProgress(std::optional<double> progress)
{
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit progressChanged();
}

void WhisperModelDownloader::setError(std::optional<QString> error)
{
    if (error == m_error)
        return;
    m_error = std::move(error);
    emit errorChanged();
}

void WhisperModelDownloader::refreshInstalled()
{
    const bool now = whisperModelPath().has_value();
    if (now == m_installed)
        return;
    m_installed = now;
    emit installedChanged();
}

} // namespace vintrel
