// snmpmgr: the MIB access interface. Objects are named by the handles of the MIB description
// service; requests go to the engine's worker context and their results come back in callbacks
// on the main context, once per completed message.
#pragma once

#include "snmp/taskrt/taskrt.h"

#define SNMPMGR_API __attribute__((visibility("default")))

// Results.
#define OVMIB_E_INVALID (static_cast<LONG>(0x80040005u))  // argument, response or encoding
#define OVMIB_E_NO_SUCH_NAME (static_cast<LONG>(0x80040002u))
#define OVMIB_E_AGENT(errorStatus) (static_cast<LONG>(0x80040000u | (errorStatus)))
#define OVMIB_E_TIMEOUT (static_cast<LONG>(0x800400FFu))
// A column walk's answer did not move past the OID it was asked for (an agent that loops).
#define OVMIB_E_COLUMN_ORDER (static_cast<LONG>(0x800400FDu))
#define OVMIB_E_NOT_READY (static_cast<LONG>(0x8004F001u))
#define OVMIB_E_ENDPOINT (static_cast<LONG>(0x80041000u))
#define OVMIB_E_PENDING_FULL (static_cast<LONG>(0x80041001u))
#define OVMIB_E_QUEUE_FULL (static_cast<LONG>(0x80041002u))
#define OVMIB_E_NULL_CONFIG (static_cast<LONG>(0x80041005u))
#define OVMIB_E_SESSION_EXISTS (static_cast<LONG>(0x80042001u))
#define OVMIB_E_NOT_OPEN (static_cast<LONG>(0x80042004u))
#define OVMIB_E_NULL_HANDLE (static_cast<LONG>(0x80042006u))
#define OVMIB_E_TOO_MANY_MESSAGES (static_cast<LONG>(0x80043002u))
#define OVMIB_E_NO_REQUEST_ID (static_cast<LONG>(0x80043003u))
#define OVMIB_E_NO_SLOT (static_cast<LONG>(0x80043004u))
#define OVMIB_E_COMMUNITY_INDEX (static_cast<LONG>(0x80043007u))
#define OVMIB_E_CLOSING (static_cast<LONG>(0x80043008u))
#define OVMIB_E_COUNT_ZERO (static_cast<LONG>(0x80043009u))
#define OVMIB_E_BUSY (static_cast<LONG>(0x80043012u))
#define OVMIB_E_NO_MEMORY (static_cast<LONG>(0x80044001u))
#define OVMIB_E_STATE (static_cast<LONG>(0x80045002u))
#define OVMIB_E_UNKNOWN_OBJECT (static_cast<LONG>(0x80046001u))
#define OVMIB_E_NAME (static_cast<LONG>(0x80047001u))
#define OVMIB_E_COMMUNITY_FULL (static_cast<LONG>(0x80047002u))
#define OVMIB_E_COMMUNITY_UNKNOWN (static_cast<LONG>(0x80047003u))

// A value block: type, length, then `length` bytes (INTEGER-like values 4 bytes in host order,
// OBJECT IDENTIFIER results 4 bytes per sub-identifier; OBJECT IDENTIFIER values written are
// given as the object handle of the value).
struct OvMibValue {
    WORD type;
    WORD length;
};
static_assert(sizeof(OvMibValue) == 4);
inline BYTE* ovMibValueBytes(OvMibValue* value) {
    return reinterpret_cast<BYTE*>(value + 1);
}
inline const BYTE* ovMibValueBytes(const OvMibValue* value) {
    return reinterpret_cast<const BYTE*>(value + 1);
}

struct OvMibObjectValue {
    DWORD object;
    OvMibValue* value;  // null in reads
};

constexpr WORD kOvMibMaxIndex = 8;
struct OvMibTableItem {
    DWORD column;
    OvMibValue* value;
    WORD indexCount;
    WORD unused;
    OvMibValue* index[kOvMibMaxIndex];
};

#pragma pack(push, 2)
struct OvMibConfigRecord {
    DWORD timeout;  // milliseconds; below 3000 counts as 3000
    WORD retries;
};
#pragma pack(pop)
static_assert(sizeof(OvMibConfigRecord) == 6);

// Called on the main context once per completed message. `results` is an OvMibObjectValue array
// (object reads and writes) or an OvMibTableItem array (column reads and the table calls), valid
// during the call.
typedef void (*OVMIB_CALLBACK)(const Ovaddr* agent, DWORD handle, LONG status, WORD community,
                               WORD count, void* results, ULONG_PTR user);

// Called on the main context once per subscriber for every trap received: the agent it came
// from, the transport's status, the index of its community in the table (9 when absent), the
// enterprise as an object handle, generic-trap, specific-trap, time-stamp, and the varbinds as
// table items (column 0 for names the descriptions lack), valid during the call.
typedef void (*OVMIB_ALERT_CALLBACK)(const Ovaddr* agent, LONG status, WORD community,
                                     DWORD enterprise, LONG genericTrap, LONG specificTrap,
                                     DWORD timeStamp, WORD count, OvMibTableItem* items,
                                     ULONG_PTR user);

extern "C" {
SNMPMGR_API LONG OvMibInitialize();
SNMPMGR_API LONG OvMibShutdown();
SNMPMGR_API LONG OvMibConfig(const OvMibConfigRecord* config);
// Subscribes to traps, opening the listener (UDP port 162) at the first subscriber.
SNMPMGR_API LONG OvMibOpenAlert(OVMIB_ALERT_CALLBACK callback, ULONG_PTR user);
// Closes the listener; every subscriber is dropped.
SNMPMGR_API LONG OvMibCloseAlert();
SNMPMGR_API LONG OvMibOpen(DWORD flags, WORD window, const Ovaddr* agent, DWORD* handle);
SNMPMGR_API LONG OvMibClose(DWORD handle);
SNMPMGR_API LONG OvMibReadObjects(DWORD handle, WORD community, WORD count, const DWORD* objects,
                                  OVMIB_CALLBACK callback, ULONG_PTR user);
SNMPMGR_API LONG OvMibWriteObjects(DWORD handle, WORD community, WORD count,
                                   const OvMibObjectValue* items, OVMIB_CALLBACK callback,
                                   ULONG_PTR user);
SNMPMGR_API LONG OvMibReadTableColumn(DWORD handle, WORD community, DWORD column,
                                      OVMIB_CALLBACK callback, ULONG_PTR user);
// GetRequest and SetRequest on table instances named by their index values; results come as
// OvMibTableItem arrays.
SNMPMGR_API LONG OvMibReadTableObjects(DWORD handle, WORD community, WORD count,
                                       const OvMibTableItem* items, OVMIB_CALLBACK callback,
                                       ULONG_PTR user);
SNMPMGR_API LONG OvMibWriteTableObjects(DWORD handle, WORD community, WORD count,
                                        const OvMibTableItem* items, OVMIB_CALLBACK callback,
                                        ULONG_PTR user);
SNMPMGR_API LONG OvMibRegisterCommunity(const char* name, WORD* index);
SNMPMGR_API LONG OvMibGetCommunityName(WORD index, DWORD size, char* buffer);
// The transport's procedures (run on the worker context).
SNMPMGR_API void AuSnmpMgrRespProc(DWORD endpoint, const Auaddr* source, const BYTE* buffer,
                                   LONG status, ULONG_PTR unused);
SNMPMGR_API void AuSnmpMgrTimerProc(UINT_PTR timerId, ULONG_PTR userValue);
}

namespace snmpmgr {
// The UDP port agents are asked on: 161 unless set before OvMibOpen (agents of tests and tools on
// other ports).
SNMPMGR_API void setAgentPort(WORD port);
// The UDP port traps are received on: 162 unless set before OvMibOpenAlert.
SNMPMGR_API void setTrapPort(WORD port);
}  // namespace snmpmgr
