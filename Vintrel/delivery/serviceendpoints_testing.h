#pragma once
// For tests only: points the deliveries at local servers. The program itself
// never includes this header.
#include "serviceendpoints.h"

namespace vintrel::testing {

void setServiceEndpoints(const ServiceEndpoints &endpoints);

} // namespace vintrel::testing
