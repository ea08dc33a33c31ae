// Request ids: the endpoint in the upper half, a number of the session (1 to 254) in the lower.
#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {

// A free number of the session, searched from after the last one used; 0 when none is free.
uint16_t takeNumber(Session& s) {
    uint16_t start = static_cast<uint16_t>(s.lastNumber % 255 + 1);
    for (uint16_t i = 0; i < kMaxRequestNumber; ++i) {
        uint16_t n = static_cast<uint16_t>((start - 1 + i) % kMaxRequestNumber + 1);
        if (s.numbersInUse.insert(n).second) {
            s.lastNumber = n;
            return n;
        }
    }
    return 0;
}
uint32_t requestIdOf(const Session& s, uint16_t number) {
    return ((s.endpoint & 0xFFFF) << 16) | number;
}
void releaseNumber(Session& s, uint32_t requestId) {
    s.numbersInUse.erase(static_cast<uint16_t>(requestId & 0xFFFF));
}

}  // namespace snmpmgr
