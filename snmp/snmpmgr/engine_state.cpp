// The request engine: a worker context that owns the transport endpoints, builds and sends the
// messages of each request, keeps them within the agent's window, retries them with the same
// request id, matches the answers and hands the results to the main context. This file holds
// its one state and the settings of tests and tools.
#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {

Engine& engine() {
    static Engine* e = new Engine;  // outlives late deliveries at exit
    return *e;
}

void setAgentPort(WORD port) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    e.agentPort = port ? port : kSnmpPort;
}

void setTrapPort(WORD port) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    e.trapPort = port ? port : kTrapPort;
}

}  // namespace snmpmgr
