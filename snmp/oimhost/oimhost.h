// oimhost: the MIB description service. It loads the description plug-ins (kind 200, "*.mom")
// from the library folder and translates between object handles and OIDs. Every call is also
// exported by its ordinal (900 to 906).
#pragma once

#include "snmp/mibinfo/mib_info.h"
#include "win/types.h"

#define OIMHOST_API __attribute__((visibility("default")))

// An OID handed out by OimOidFromHandle: the count, 2 unused bytes, then `count` 32-bit
// sub-identifiers (reach them with oimOidIds). Allocated with AuSrvcMemAlloc; the caller frees
// it with AuSrvcMemFree.
struct OIM_OID {
    WORD count;
    WORD unused;
};
static_assert(sizeof(OIM_OID) == 4);

inline DWORD* oimOidIds(OIM_OID* oid) {
    return reinterpret_cast<DWORD*>(oid + 1);
}
inline const DWORD* oimOidIds(const OIM_OID* oid) {
    return reinterpret_cast<const DWORD*>(oid + 1);
}

// The type and fixed length (0 = variable) of one index component.
struct OIM_INDEX_INFO {
    WORD fixedLength;
    WORD type;
};
static_assert(sizeof(OIM_INDEX_INFO) == 4);

// The longest OID the service answers for.
constexpr UINT kOimMaxOidLength = 128;

constexpr WORD kOimOrdinalInitialize = 900;
constexpr WORD kOimOrdinalShutdown = 901;
constexpr WORD kOimOrdinalOidFromHandle = 902;
constexpr WORD kOimOrdinalHandleFromOid = 904;
constexpr WORD kOimOrdinalTableFromOid = 905;
constexpr WORD kOimOrdinalIndexInfo = 906;

extern "C" {
// Loads the descriptions at the first call; later calls only count. Returns the number of
// descriptions served (>= 0).
OIMHOST_API LONG OimInitialize();
// The call matching the first OimInitialize unloads them. Returns 0, or -1 when not initialised.
OIMHOST_API LONG OimShutdown();
// A new OID record for the object, or null for an unknown handle.
OIMHOST_API OIM_OID* OimOidFromHandle(DWORD handle);
// The handle of the scalar, column, table or identity node whose OID equals the given one, or 0.
OIMHOST_API DWORD OimHandleFromOid(UINT length, const DWORD* ids);
// For an OID at or under a table column: the table's record (index count, index list) and, in
// `columnLength`, the number of sub-identifiers of the column OID. Null otherwise.
OIMHOST_API const MibObjectRecord* OimTableFromOid(UINT length, const DWORD* ids,
                                                   UINT* columnLength);
// The type and fixed length of the index component named by the column handle `index`:
// 0, or -1 for an unknown handle or a null output.
OIMHOST_API LONG OimIndexInfo(DWORD index, OIM_INDEX_INFO* info);
}
