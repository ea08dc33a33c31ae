// Update requests of handler objects: shared between the library's start and stop and the
// request code.
#pragma once

#include "snmp/prophub/internal.h"

namespace prophub {

// The live handler object of a handle, or null.
OvPhObject* objectOf(OVPH_HANDLE handle);
// Stops the timers a request has running.
void stopTimers(OvPhRequest& request);

}  // namespace prophub
