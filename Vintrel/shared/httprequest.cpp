#include "httprequest.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

namespace vintrel {

HttpReply sendBlocking(QNetworkRequest request, const QByteArray &verb, const QByteArray &body, int idleTimeoutMs,
                       bool direct)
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
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    HttpReply out;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        out.status = status.toInt();
        out.body = reply->readAll();
    } else {
        const QNetworkReply::NetworkError code =
            reply->error() == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : reply->error();
        out.error = Error{QStringLiteral("Network"), int(code), reply->errorString()};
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
