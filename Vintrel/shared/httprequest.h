#pragma once
// One HTTP request sent from a worker thread that waits for its answer.
#include "error.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QThreadPool>
#include <optional>

namespace vintrel {

struct HttpReply {
    // Absent when no HTTP response came back (then `error` says why).
    std::optional<int> status;
    QByteArray body;
    bool bodyCut = false; // the server sent more than the body's cap; the rest was dropped
    std::optional<Error> error;
};

// The message of a request that ran out of time.
QString httpTimeoutText();

// Redirects are never followed: a 3xx comes back as it is, so what the request
// carries only ever reaches the address it was meant for. The request is
// aborted once nothing has moved for `idleTimeoutMs`, and once it has taken
// `totalTimeoutMs` in all (0: no such limit); both fail with httpTimeoutText().
// At most `maxBodyBytes` of the reply's body are kept: past that the reply is
// aborted, so a server that never stops sending costs nothing. `direct`
// bypasses any proxy (for servers on this machine).
// Never call it on QThreadPool::globalInstance(): the application's destructor
// stops delivering events before it waits for that pool, so a request still
// under way there would never end and the program would hang on exit.
HttpReply sendBlocking(QNetworkRequest request, const QByteArray &verb, const QByteArray &body,
                       int idleTimeoutMs, bool direct = false, qint64 maxBodyBytes = qint64(16) << 20,
                       int totalTimeoutMs = 0);

// A pool for work that waits in sendBlocking; nothing waits for it at exit.
QThreadPool *networkPool();

} // namespace vintrel
