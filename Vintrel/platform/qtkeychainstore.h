#pragma once
// The Secret Service (GNOME Keyring, KWallet and friends) through QtKeychain.
#include "secretstore.h"

class QThread;

namespace vintrel {

class QtKeychainStore final : public SecretStore {
public:
    QtKeychainStore();
    ~QtKeychainStore() override;

    std::optional<QString> read(const QString &service, const QString &account) override;
    Result<std::optional<QString>> readChecked(const QString &service, const QString &account) override;
    Result<void> write(const QString &service, const QString &account, const QString &value) override;
    Result<void> remove(const QString &service, const QString &account) override;

private:
    // QtKeychain queues its jobs in an object of the thread that first used it,
    // so every job runs on this one thread, whatever thread asks.
    QThread *m_thread;
};

} // namespace vintrel
