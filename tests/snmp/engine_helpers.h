// Small helpers of the SNMP engine's tests: the loopback agent's address (its port is the
// engine's agent port) and a community of the engine's table by its index.
#pragma once

#include <string>

#include "snmp/snmpmgr/snmpmgr.h"

namespace snmp_peers {

inline Ovaddr loopbackAgent(WORD family = AUSRVC_AF_INET) {
    Ovaddr a{};
    a.protocol = AUSRVC_PROTO_UDP;
    a.in.family = family;
    a.in.addr[0] = 127;
    a.in.addr[3] = 1;
    return a;
}

// The name at `index`, or "error CODE".
inline std::string communityName(WORD index) {
    char name[32] = {};
    LONG result = OvMibGetCommunityName(index, sizeof name, name);
    return result == 0 ? name : "error " + std::to_string(result);
}

}  // namespace snmp_peers
