// What a check-in carries about the host: the light metrics and the agent's version. Shared by
// the loop's check-in and the heartbeat commands' immediate one, which add their own metadata.
#pragma once

#include "client/wire.h"

namespace norvane::host {
struct LightweightMetrics;
}

namespace norvane::agent {

// The check-in's metrics record from the light metrics of the host, with the agent's version and
// no metadata yet.
client::SystemMetrics CheckInMetrics(const host::LightweightMetrics& light);

}  // namespace norvane::agent
