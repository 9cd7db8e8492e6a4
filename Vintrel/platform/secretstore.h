#pragma once
// Secrets (tokens, webhook URLs) kept per service and account in the user's
// secret store, never in a settings file. The calls block until the store
// answers: use them off the UI thread.
#include "Vintrel/shared/error.h"

#include <QString>
#include <optional>

namespace vintrel {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored value; absent when there is none or the store cannot be reached.
    virtual std::optional<QString> read(const QString &service, const QString &account) = 0;
    // Like read, but tells a missing value (absent) from a store that cannot be
    // read (an error).
    virtual Result<std::optional<QString>> readChecked(const QString &service, const QString &account)
    {
        return read(service, account);
    }
    // Stores value under service and account, replacing an existing one in place.
    virtual Result<void> write(const QString &service, const QString &account, const QString &value) = 0;
    // Removes the value; removing one that does not exist succeeds.
    virtual Result<void> remove(const QString &service, const QString &account) = 0;
};

// The store the program uses (the Secret Service unless another was set).
SecretStore &secretStore();
// Replaces the store; nullptr goes back to the default. Not owned.
void setSecretStore(SecretStore *store);

} // namespace vintrel
