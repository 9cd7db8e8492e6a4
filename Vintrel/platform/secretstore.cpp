#include "secretstore.h"

#include "qtkeychainstore.h"

#include <atomic>

namespace vintrel {

namespace {
std::atomic<SecretStore *> g_store{nullptr};
}

SecretStore &secretStore()
{
    if (SecretStore *store = g_store.load())
        return *store;
    static QtKeychainStore *fallback = new QtKeychainStore;
    return *fallback;
}

void setSecretStore(SecretStore *store)
{
    g_store.store(store);
}

} // namespace vintrel
