#include "airunners.h"

#include <QtConcurrent>

namespace vintrel {

Error outboundError(const QString &message)
{
    return Error{QStringLiteral("Outbound"), 1, message};
}

// Placeholders until the runners land.
std::optional<QString> findClaude()
{
    return std::nullopt;
}

std::optional<QString> findCodex()
{
    return std::nullopt;
}

QFuture<Result<QString>> runClaude(const QString &, const QStringList &, const QString &, const std::optional<QString> &)
{
    return QtFuture::makeReadyFuture(Result<QString>(outboundError(QStringLiteral("未実装"))));
}

QFuture<Result<QString>> runCodex(const QString &, bool)
{
    return QtFuture::makeReadyFuture(Result<QString>(outboundError(QStringLiteral("未実装"))));
}

} // namespace vintrel
