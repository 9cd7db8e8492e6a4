#include "httprequest.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>

namespace vintrel {

QString httpTimeoutText()
{
    return QStringLiteral("時間内に応答がありませんでした");
}

HttpReply sendBlocking(QNetworkRequest request, const QByteArray &verb, const QByteArray &body, int idleTimeoutMs,
                       bool direct, qint64 maxBodyBytes, int totalTimeoutMs)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    request.setTransferTimeout(idleTimeoutMs);

    // One manager per request: this runs on pool threads without a long-lived loop.
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    if (direct)
        manager.setProxy(QNetworkProxy::NoProxy);
    QEventLoop loop;
    QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
    HttpReply out;
    bool timedOut = false;
    // Taken as it arrives, never more than the cap: the rest is not wanted.
    auto take = [&] {
        // An aborted reply is closed: there is nothing more to read.
        if (!reply->isOpen())
            return;
        const qint64 room = maxBodyBytes - out.body.size();
        if (room > 0)
            out.body += reply->read(room);
        if (reply->bytesAvailable() > 0 && !out.bodyCut) {
            out.bodyCut = true;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer deadline;
    if (totalTimeoutMs > 0) {
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
            timedOut = true;
            reply->abort();
        });
        deadline.start(totalTimeoutMs);
    }
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();
    if (!out.bodyCut)
        take();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError code = reply->error();
    // Qt reports its own idle limit as a cancelled operation; only a cut body
    // is cancelled by us on purpose.
    const bool outOfTime = timedOut || (code == QNetworkReply::OperationCanceledError && !out.bodyCut)
        || code == QNetworkReply::TimeoutError;
    if (outOfTime) {
        out.status.reset();
        out.body.clear();
        out.bodyCut = false;
        out.error = Error{QStringLiteral("Network"), int(QNetworkReply::TimeoutError), httpTimeoutText()};
    } else if (status.isValid()) {
        out.status = status.toInt();
    } else {
        out.body.clear();
        out.error = Error{QStringLiteral("Network"), int(code == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : code),
                          reply->errorString()};
    }
    delete reply;
    return out;
}

QThreadPool *networkPool()
{
    // Never destroyed: a pool's destructor would wait for a request that, at
    // exit, can no longer end.
    static QThreadPool *pool = new QThreadPool;
    return pool;
}

} // namespace vintrel
