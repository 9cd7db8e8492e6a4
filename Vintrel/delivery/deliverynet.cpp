#include "deliverynet.h"

#include "Vintrel/shared/dates.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace vintrel::net {

QThreadPool *deliveryPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(8);
        return p;
    }();
    return pool;
}

HttpReply send(QNetworkRequest request, const QByteArray &verb, const QByteArray &body)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    request.setTransferTimeout(60000);

    // One manager per request: this runs on pool threads without a long-lived loop.
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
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

QString isoDate(double referenceSeconds)
{
    qint64 ms = dateFromReferenceSeconds(referenceSeconds).toMSecsSinceEpoch();
    ms -= ((ms % 1000) + 1000) % 1000; // whole seconds, rounded down
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

Error jsonError(const QString &message)
{
    return Error{QStringLiteral("JSON"), 1, message};
}

} // namespace vintrel::net
