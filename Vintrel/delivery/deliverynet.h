#pragma once
// Plumbing shared by the senders: their worker pool, blocking HTTPS requests
// for use on those workers, and waiting for a future from a worker.
#include "Vintrel/shared/error.h"
#include "Vintrel/shared/httprequest.h"

#include <QByteArray>
#include <QFuture>
#include <QNetworkRequest>
#include <QThreadPool>
#include <optional>

namespace vintrel::net {

// Deliveries and their chains run here, apart from the global pool the AI
// tool runs use, so a delivery waiting for Claude Code never starves it.
QThreadPool *deliveryPool();

using vintrel::HttpReply;

// What is kept of a reply's body by default: enough for an error text.
inline constexpr qint64 kReplyHeadBytes = 16 * 1024;

// Sends one request from the calling worker thread and waits for the answer.
// Redirects are never followed: a 3xx is handed back as it is, so a token or a
// transcript only ever reaches the address it was meant for. Time limit 60 s
// without progress, 120 s in all; at most `maxBodyBytes` of the reply are kept.
HttpReply send(QNetworkRequest request, const QByteArray &verb, const QByteArray &body = {},
               qint64 maxBodyBytes = kReplyHeadBytes);

// Stored seconds (since 2001) as ISO 8601 in UTC, whole seconds: "2025-06-01T02:30:00Z".
QString isoDate(double referenceSeconds);

// The platform's JSON parse error as an error value.
Error jsonError(const QString &message);

// Waits on a worker for a future and hands back its one result. The waiting
// worker gives its place in the delivery pool to others meanwhile, so
// deliveries stuck on a hung tool never hold up later ones.
template <class T>
T await(QFuture<T> future)
{
    deliveryPool()->releaseThread();
    future.waitForFinished();
    deliveryPool()->reserveThread();
    return future.result();
}

} // namespace vintrel::net
