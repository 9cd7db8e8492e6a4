#include "tokenstore.h"

#include "deliverynet.h"
#include "Vintrel/platform/secretstore.h"

#include <QtConcurrent>

namespace vintrel {

namespace {
const QString kService = QStringLiteral("TamselWard");
}

std::optional<QString> keychainRead(const QString &account)
{
    return secretStore().read(kService, account);
}

Result<std::optional<QString>> keychainReadChecked(const QString &account)
{
    return secretStore().readChecked(kService, account);
}

void keychainWrite(const QString &account, const std::optional<QString> &value)
{
    // Written in place: a failed write leaves the old value, never nothing.
    if (value && !value->isEmpty())
        (void)secretStore().write(kService, account, *value);
    else
        (void)secretStore().remove(kService, account);
}

QFuture<std::optional<QString>> keychainReadAsync(const QString &account)
{
    return QtConcurrent::run(net::deliveryPool(), [account] { return keychainRead(account); });
}

QFuture<void> keychainWriteAsync(const QString &account, const std::optional<QString> &value)
{
    return QtConcurrent::run(net::deliveryPool(), [account, value] { keychainWrite(account, value); });
}

} // namespace vintrel
