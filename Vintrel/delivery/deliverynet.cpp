#include "deliverynet.h"

#include "Vintrel/shared/dates.h"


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

HttpReply send(QNetworkRequest request, const QByteArray &verb, const QByteArray &body, qint64 maxBodyBytes)
{
    return sendBlocking(std::move(request), verb, body, 60000, false, maxBodyBytes, 120000);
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
