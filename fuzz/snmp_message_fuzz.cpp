// Fuzz target: a received SNMPv1 message decoded as any message, as a response and as a trap; a
// request or response that decodes is encoded again and must decode to the same varbinds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "snmp/snmpmgr/snmp_message.h"

using namespace snmpmgr;

namespace {

bool sameVarbinds(const DecodedMessage& a, const DecodedMessage& b) {
    if (a.varbinds().size() != b.varbinds().size()) return false;
    for (size_t i = 0; i < a.varbinds().size(); ++i) {
        const DecodedVarbind& x = a.varbinds()[i];
        const DecodedVarbind& y = b.varbinds()[i];
        if (x.oidCount != y.oidCount || x.type != y.type || x.valueLength != y.valueLength ||
            std::memcmp(x.oid, y.oid, 4 * x.oidCount) != 0 ||
            (x.valueLength && std::memcmp(x.value, y.value, x.valueLength) != 0))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodedMessage message, again;
    DecodeResult result = decodeMessage(data, size, message);
    if (result != DecodeResult::Ok && !message.varbinds().empty()) __builtin_trap();
    decodeResponse(data, size, again);
    decodeTrap(data, size, again);
    if (result != DecodeResult::Ok || message.pduType == kTrap) return 0;

    static std::vector<uint8_t> area(70000), out(70000);
    ber::Writer areaWriter(area.data(), area.size());
    for (const DecodedVarbind& vb : message.varbinds())
        if (!encodeVarbind(areaWriter, vb.oid, vb.oidCount, vb.type, vb.value, vb.valueLength))
            return 0;  // names and values we read but do not write (long OIDs, unknown types)
    ber::Writer writer(out.data(), out.size());
    PduHeader pdu{message.pduType, message.requestId, message.errorStatus, message.errorIndex};
    if (!encodeMessage(writer, message.community(), pdu, area.data(), areaWriter.size())) return 0;
    if (decodeMessage(out.data(), writer.size(), again) != DecodeResult::Ok ||
        !sameVarbinds(message, again) || again.requestId != message.requestId ||
        again.community() != message.community())
        __builtin_trap();
    return 0;
}
