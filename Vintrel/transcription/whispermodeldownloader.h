#pragma once
// The download of the whisper model (ggml-large-v3-turbo.bin) into the models
// folder, with its state for the views. One shared instance; main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

namespace vintrel {

class ModelFileDownload;

class WhisperModelDownloader : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool installed READ installed NOTIFY installedChanged)
    Q_PROPERTY(bool downloading READ downloading NOTIFY downloadingChanged)
public:
    // A body of this size or smaller is an error page, not the model.
    static constexpr qint64 minimumBytes = 500'000'000;

    explicit WhisperModelDownloader(QObject *parent = nullptr);
    ~WhisperModelDownloader() override;
    static WhisperModelDownloader &shared();

    // Fraction 0..1 of the running download; absent when none runs.
    std::optional<double> progress() const { return m_progress; }
    // Text of the last failure; absent when none.
    std::optional<QString> error() const { return m_error; }
    // Whether some model is found (downloaded or in ~/whisper-models).
    bool installed() const { return m_installed; }
    bool downloading() const { return !m_task.isNull(); }

    // Begins the download unless one runs.
    void start();
    // Stops the running download; the error text stays as it was.
    void cancel();
    // Looks again for a model (the user may have put one in place by hand).
    void refreshInstalled();

signals:
    void progressChanged();
    void errorChanged();
    void installedChanged();
    void downloadingChanged();

private:
    void setProgress(std::optional<double> progress);
    void setError(std::optional<QString> error);

    std::optional<double> m_progress;
    std::optional<QString> m_error;
    bool m_installed = false;
    QPointer<ModelFileDownload> m_task;
};

} // namespace vintrel
