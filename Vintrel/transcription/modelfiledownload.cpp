#include "modelfiledownload.h"
#include "Vintrel/shared/workpools.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTemporaryFile>
#include <QTimer>
#include <QtConcurrent>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vintrel {

namespace {

QMutex baseMutex;
QUrl &baseSlot()
{
    // The publishing account of the ggml models.
    static QUrl base(QStringLiteral("https://huggingface.co/ggerganov"));
    return base;
}

QString saveFailure(const QString &reason)
{
    return QStringLiteral("モデルを保存できませんでした：") + reason;
}

// Temporary bodies that a download in this process is still writing or
// putting in place: the clean-up of what a crash left behind spares them.
QMutex partsMutex;
QSet<QString> &partsInUse()
{
    static QSet<QString> parts;
    return parts;
}
void holdPart(const QString &path)
{
    QMutexLocker lock(&partsMutex);
    partsInUse().insert(path);
}
void releasePart(const QString &path)
{
    QMutexLocker lock(&partsMutex);
    partsInUse().remove(path);
}
bool partInUse(const QString &path)
{
    QMutexLocker lock(&partsMutex);
    return partsInUse().contains(path);
}

} // namespace

struct ModelFileDownload::Placing {
    QMutex mutex;
    bool cancelled = false; // under mutex; once set, the body is never renamed
};

QUrl modelDownloadUrl(const QString &fileName)
{
    QMutexLocker lock(&baseMutex);
    QUrl url = baseSlot();
    QString path = url.path();
    if (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/whisper.cpp/resolve/main/") + fileName);
    return url;
}

void setModelDownloadBaseForTesting(const QUrl &base)
{
    QMutexLocker lock(&baseMutex);
    baseSlot() = base;
}

ModelFileDownload::ModelFileDownload(const QUrl &url, const QString &targetPath, qint64 minimumBytes,
                                     QObject *parent)
    : QObject(parent), m_url(url), m_target(targetPath), m_minimumBytes(minimumBytes)
{
}

ModelFileDownload::~ModelFileDownload()
{
    abort();
}

QString ModelFileDownload::ownModelHint() const
{
    // Offline, a file fetched elsewhere is the only way forward: say where it goes.
    return QStringLiteral("。手元にあるモデルのファイルを ~/whisper-models/%1 に置けば、それを使います")
        .arg(m_url.fileName());
}

void ModelFileDownload::start()
{
    if (m_network)
        return;
    m_network = new QNetworkAccessManager(this);

    // The body goes into a hidden temporary file in the target's own folder,
    // so the final rename never crosses file systems.
    const QString folder = QFileInfo(m_target).absolutePath();
    if (!QDir().mkpath(folder)) {
        const QString reason = QStringLiteral("フォルダ %1 を作れませんでした").arg(folder);
        QTimer::singleShot(0, this, [this, reason] { finish(saveFailure(reason)); });
        return;
    }
    const QString name = QFileInfo(m_target).fileName();
    // What a crash in an earlier download left behind.
    QDir dir(folder);
    for (const QString &stale : dir.entryList({u'.' + name + QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden))
        if (!partInUse(dir.filePath(stale)))
            dir.remove(stale);
    m_file = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX.part"));
    if (!m_file->open()) {
        const QString reason = m_file->errorString();
        m_file.reset();
        QTimer::singleShot(0, this, [this, reason] { finish(saveFailure(reason)); });
        return;
    }
    holdPart(m_file->fileName());

    QNetworkRequest request(m_url);
    // Model hosts hand the file over through a CDN redirect; never to plain http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(120000);
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    // Keeps memory flat: the socket is read only as fast as the disk takes it.
    reply->setReadBufferSize(4 * 1024 * 1024);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply == m_reply)
            onReadyRead();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply == m_reply)
            onFinished(reply);
    });
}

void ModelFileDownload::onReadyRead()
{
    QNetworkReply *reply = m_reply;
    const QByteArray data = reply->readAll();
    reportProgress(reply, data.size());
    if (m_saveError)
        return;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return; // an error page is not kept
    if (m_file->write(data) != data.size()) {
        m_saveError = saveFailure(m_file->errorString());
        reply->abort();
    }
}

void ModelFileDownload::reportProgress(QNetworkReply *reply, qint64 more)
{
    m_received += more;
    // Only an announced length gives a fraction; without one it stays 0.
    bool announced = false;
    const qint64 total = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
    const double fraction = announced && total >= 1 ? std::min(double(m_received) / double(total), 1.0) : 0.0;
    // Views need no more than a thousand steps.
    if (m_lastFraction >= 0 && fraction < 1.0 && fraction - m_lastFraction < 0.001)
        return;
    if (fraction == m_lastFraction)
        return;
    m_lastFraction = fraction;
    emit progressed(fraction);
}

void ModelFileDownload::onFinished(QNetworkReply *reply)
{
    m_reply = nullptr;
    reply->deleteLater();
    if (m_saveError) {
        finish(m_saveError);
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Any answer with a status other than 200 is told by that status; only a
    // transfer that broke (or never got an answer) by the transport's reason.
    if (reply->error() != QNetworkReply::NoError && (status <= 0 || status == 200)) {
        finish(QStringLiteral("ダウンロードに失敗しました：") + reply->errorString() + ownModelHint());
        return;
    }
    const QByteArray rest = reply->readAll();
    reportProgress(reply, rest.size());
    if (status == 200) {
        if (m_file->write(rest) != rest.size() || !m_file->flush()) {
            finish(saveFailure(m_file->errorString()));
            return;
        }
    }
    const qint64 size = m_file->size();
    if (status != 200 || size <= m_minimumBytes) {
        finish(QStringLiteral("ダウンロードに失敗しました（%1）").arg(status) + ownModelHint());
        return;
    }
    m_file->close();
    const QString temporary = m_file->fileName();
    m_file->setAutoRemove(false); // from here the worker owns the file
    m_file.reset();
    m_placing = std::make_shared<Placing>();
    emit saving();
    // Syncing a gigabyte to disk can take seconds: not on the UI thread.
    QtConcurrent::run(pools::files(), [temporary, target = m_target, placing = m_placing]() -> std::optional<QString> {
        const QByteArray from = QFile::encodeName(temporary);
        auto failed = [&](int error) {
            ::unlink(from.constData());
            releasePart(temporary);
            return std::optional<QString>(saveFailure(QString::fromLocal8Bit(std::strerror(error))));
        };
        const int fd = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return failed(errno);
        if (::fsync(fd) != 0) {
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
        ::close(fd);
        // Cancelling waits for this step, so it sees the model either in
        // place or never to come.
        QMutexLocker lock(&placing->mutex);
        if (placing->cancelled) {
            ::unlink(from.constData());
            releasePart(temporary);
            return std::nullopt; // nobody listens any more
        }
        // One atomic step: the old model stays until the new one replaces it.
        if (std::rename(from.constData(), QFile::encodeName(target).constData()) != 0)
            return failed(errno);
        releasePart(temporary);
        return std::nullopt;
    }).then(this, [this](const std::optional<QString> &errorText) { finish(errorText); });
}

void ModelFileDownload::finish(const std::optional<QString> &errorText)
{
    if (m_done)
        return;
    m_done = true;
    dropFile(); // removes an unfinished temporary file
    emit finished(errorText);
}

void ModelFileDownload::dropFile()
{
    if (!m_file)
        return;
    const QString name = m_file->fileName();
    m_file.reset();
    releasePart(name);
}

void ModelFileDownload::abort()
{
    m_done = true;
    if (QNetworkReply *reply = m_reply) {
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    dropFile();
    if (m_placing) {
        QMutexLocker lock(&m_placing->mutex);
        m_placing->cancelled = true;
    }
}

} // namespace vintrel
