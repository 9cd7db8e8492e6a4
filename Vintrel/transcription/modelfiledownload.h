#pragma once
// One download of a model file over HTTPS into the models folder. The body
// streams into a temporary file beside the target and is renamed over the
// target only once it is complete and large enough, so a working model is
// never lost to a failed or cut-off download. Lives on the main thread.
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryFile;

namespace vintrel {

// Where a ggml model of that name is published.
QUrl modelDownloadUrl(const QString &fileName);
// Points model downloads at a test server (tests only).
void setModelDownloadBaseForTesting(const QUrl &base);

class ModelFileDownload : public QObject {
    Q_OBJECT
public:
    // A body of `minimumBytes` or fewer is taken for an error page, not a model.
    ModelFileDownload(const QUrl &url, const QString &targetPath, qint64 minimumBytes,
                      QObject *parent = nullptr);
    ~ModelFileDownload() override;

    void start();
    // Stops the transfer; no signal follows. Once it returns the target stays
    // as it is now: a complete body still being put in place is either in
    // place already or never will be.
    void abort();

signals:
    // Fraction 0..1 of the announced length; 0 when no length is announced.
    void progressed(double fraction);
    // The whole body has arrived and is being synced and put in place.
    void saving();
    // Once per started download: nothing on success (the file is in place),
    // otherwise the text to show.
    void finished(const std::optional<QString> &errorText);

private:
    void onReadyRead();
    void onFinished(QNetworkReply *reply);
    void reportProgress(QNetworkReply *reply, qint64 more);
    void finish(const std::optional<QString> &errorText);
    QString ownModelHint() const;
    void dropFile();

    // Shared with the worker that syncs and renames the finished body.
    struct Placing;

    QUrl m_url;
    QString m_target;
    qint64 m_minimumBytes;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<QTemporaryFile> m_file;
    std::shared_ptr<Placing> m_placing;
    std::optional<QString> m_saveError;
    bool m_done = false;
    qint64 m_received = 0;
    double m_lastFraction = -1;
};

} // namespace vintrel
