// Table instances: index values to the sub-identifiers after a column's OID, and back.
#include <cstring>

#include "oimhost/oimhost.h"
#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {

// The index values of a row's instance OID (after the column's sub-identifiers). An instance
// that does not decode whole (too short, a byte of an OCTET STRING above 255) gives no index
// values at all rather than wrong ones.
void decodeIndex(Delivery& d, OvMibTableItem& item, const std::vector<uint32_t>& oid) {
    UINT columnLength = 0;
    const MibObjectRecord* table = OimTableFromOid(
        static_cast<UINT>(oid.size()), reinterpret_cast<const DWORD*>(oid.data()), &columnLength);
    if (!table || !table->indexList) return;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> values;
    size_t at = columnLength;
    for (WORD k = 0; k < table->sizeOrIndexCount && k < kOvMibMaxIndex; ++k) {
        OIM_INDEX_INFO info{};
        if (OimIndexInfo(table->indexList[k], &info) < 0) return;
        std::vector<uint8_t> bytes;
        uint8_t type = static_cast<uint8_t>(info.type);
        if (type == ber::kInteger || type == ber::kCounter || type == ber::kGauge) {
            if (at >= oid.size()) return;
            uint32_t v = oid[at++];
            bytes.resize(4);
            std::memcpy(bytes.data(), &v, 4);
        } else if (type == ber::kOctetString || type == ber::kIpAddress) {
            size_t length = type == ber::kIpAddress ? 4 : info.fixedLength;
            if (!length) {
                if (at >= oid.size()) return;
                length = oid[at++];
            }
            if (length > oid.size() - at) return;
            for (size_t i = 0; i < length; ++i) {
                if (oid[at] > 0xFF) return;
                bytes.push_back(static_cast<uint8_t>(oid[at++]));
            }
        } else {
            return;
        }
        values.emplace_back(type, std::move(bytes));
    }
    for (size_t k = 0; k < values.size(); ++k)
        item.index[k] = newBlock(d, values[k].first, values[k].second.data(),
                                 values[k].second.size());
    item.indexCount = static_cast<WORD>(values.size());
}

// The instance of a column named by index values: the column's OID, then each index value as
// the table's index descriptors say (one sub-identifier for INTEGER, Counter and Gauge; one per
// byte for IpAddress and fixed-size OCTET STRINGs; the length first for others). Any mismatch
// fails the request.
LONG instanceObject(DWORD column, const IndexValue* index, WORD count, RequestObject& o) {
    OIM_OID* oid = OimOidFromHandle(column);
    if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
    o.handle = column;
    o.oid.assign(oimOidIds(oid), oimOidIds(oid) + oid->count);
    AuSrvcMemFree(oid);
    UINT columnLength = 0;
    const MibObjectRecord* table = OimTableFromOid(
        static_cast<UINT>(o.oid.size()), reinterpret_cast<const DWORD*>(o.oid.data()),
        &columnLength);
    if (!table || !table->indexList || columnLength != o.oid.size() ||
        count != table->sizeOrIndexCount || count > kOvMibMaxIndex)
        return OVMIB_E_INVALID;
    for (WORD k = 0; k < count; ++k) {
        OIM_INDEX_INFO info{};
        const IndexValue& v = index[k];
        if (OimIndexInfo(table->indexList[k], &info) < 0 || v.type != info.type ||
            (v.length && !v.bytes))
            return OVMIB_E_INVALID;
        switch (static_cast<uint8_t>(v.type)) {
            case ber::kInteger:
            case ber::kCounter:
            case ber::kGauge: {
                uint32_t n;
                if (v.length != 4) return OVMIB_E_INVALID;
                std::memcpy(&n, v.bytes, 4);
                o.oid.push_back(n);
                break;
            }
            case ber::kIpAddress:
            case ber::kOctetString:
                if (v.type == ber::kIpAddress ? v.length != 4
                                              : info.fixedLength && v.length != info.fixedLength)
                    return OVMIB_E_INVALID;
                if (v.type == ber::kOctetString && !info.fixedLength) o.oid.push_back(v.length);
                if (v.length) o.oid.insert(o.oid.end(), v.bytes, v.bytes + v.length);
                break;
            default:
                return OVMIB_E_INVALID;
        }
    }
    return 0;
}

}  // namespace snmpmgr
