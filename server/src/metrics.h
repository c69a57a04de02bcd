// The service's counts in Prometheus' text format, for /metrics. Counts only:
// never a room id, an address or anything else about one chat.
#pragma once

#include <string>

#include "shared_state.h"

namespace quillo::server {

std::string metricsText(SharedState& shared);

}  // namespace quillo::server
