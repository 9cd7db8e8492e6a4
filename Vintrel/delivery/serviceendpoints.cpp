#include "serviceendpoints_testing.h"

#include <QMutex>

namespace vintrel {

namespace {
QMutex g_mutex;
ServiceEndpoints &current()
{
    static ServiceEndpoints endpoints;
    return endpoints;
}
} // namespace

ServiceEndpoints serviceEndpoints()
{
    QMutexLocker lock(&g_mutex);
    return current();
}

void testing::setServiceEndpoints(const ServiceEndpoints &endpoints)
{
    QMutexLocker lock(&g_mutex);
    current() = endpoints;
}

} // namespace vintrel
