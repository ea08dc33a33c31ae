// What the runtime's source files share: the runtime lock, the main context's tick table, the
// library's folder and the per-thread clean-up hooks.
#pragma once

#include <memory>
#include <string>

#include "snmp/taskrt/taskrt.h"

namespace taskrt {

class TickTable;

// The tick table of the current main context, or null before the start.
std::shared_ptr<TickTable> mainTickTable();
// Whether the calling thread is the main context's thread.
bool onMainContext();

// The folder the library was loaded from (PORTWISE_INSTALL_DIR when set), without a trailing '/'.
std::string libraryFolder();
// A plain file name: no folder, no "..", not empty; what may be joined to a folder we chose.
bool isPlainFileName(const char* name);

// Clean-up of a context's thread as it retires: its one-shot timers.
void dropThreadTimers(DWORD threadId);
// The last stop: every plug-in library still loaded.
void freeAllPlugIns();
// The first start: the default profile and the trace level.
void startProfiles();
void setTraceLevel(DWORD level);

}  // namespace taskrt
