// snmpmgr: the MIB access interface. Objects are named by the handles of the MIB description
// service; requests go to the engine's worker context and their results come back in callbacks
// on the main context, once per completed message.
#pragma once

#include "snmp/snmpmgr/snmpmgr_errors.h"
#include "snmp/taskrt/taskrt.h"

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

// The engine's own object form, taken and given by the older AuSnmp calls: the object, its value
// (type, length, bytes; reads leave it empty) and, for a table column, its instance as index
// elements in the table's INDEX order.
struct OvMibIndexElement {
    WORD type;
    WORD length;
    BYTE* bytes;
};
struct OvMibObject {
    DWORD object;
    WORD type;
    WORD length;
    BYTE* value;
    WORD indexCount;
    OvMibIndexElement* index;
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

// The AuSnmp calls' callbacks, on the main context: a completed message with its objects in the
// engine's form (valid during the call); an open that the transport confirmed; a trap, as the
// OvMib one but with the address in its Auaddr form and the varbinds as objects.
typedef void (*AUSNMP_CALLBACK)(const Auaddr* agent, DWORD handle, LONG status, WORD count,
                                OvMibObject* objects, ULONG_PTR user);
typedef void (*AUSNMP_OPEN_CALLBACK)(const Auaddr* agent, DWORD handle, LONG status,
                                     ULONG_PTR user);
typedef void (*AUSNMP_ALERT_CALLBACK)(const Auaddr* agent, LONG status, WORD community,
                                      DWORD enterprise, LONG genericTrap, LONG specificTrap,
                                      DWORD timeStamp, WORD count, OvMibObject* objects,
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

// The older calls over the same engine (AuSnmpInitialize, AuSnmpShutdown and AuSnmpConfig are
// OvMibInitialize, OvMibShutdown and OvMibConfig under their old names).
// Subscribes to the traps of the listen address's family (IP; the port is the trap port). The
// alert handle names the subscription; the last one closed closes the listener. `option` is
// not used.
SNMPMGR_API LONG AuSnmpOpenAlert(const Auaddr* listen, DWORD* alertHandle, DWORD option,
                                 AUSNMP_ALERT_CALLBACK callback, ULONG_PTR user);
SNMPMGR_API LONG AuSnmpCloseAlert(DWORD alertHandle);
// Returns with the handle once the endpoint exists; the callback follows when the transport has
// opened it.
SNMPMGR_API LONG AuSnmpOpen(DWORD flags, WORD window, const Auaddr* agent, DWORD* handle,
                            AUSNMP_OPEN_CALLBACK callback, ULONG_PTR user);
SNMPMGR_API LONG AuSnmpClose(DWORD handle);
// GetRequest and SetRequest; with `split` 0 a message the agent fails completes whole (its
// objects without values) instead of being asked again one object at a time.
SNMPMGR_API LONG AuSnmpReadSingleObjs(DWORD handle, WORD split, WORD community, WORD count,
                                      const OvMibObject* objects, AUSNMP_CALLBACK callback,
                                      ULONG_PTR user);
SNMPMGR_API LONG AuSnmpWriteSingleObjs(DWORD handle, WORD split, WORD community, WORD count,
                                       const OvMibObject* objects, AUSNMP_CALLBACK callback,
                                       ULONG_PTR user);
// Walks the columns of `objects` together (one GetNextRequest per round, each column until it
// ends, at most 255 rounds) and delivers their rows in one callback, column by column.
SNMPMGR_API LONG AuSnmpReadMultiObjs(DWORD handle, WORD community, WORD count,
                                     const OvMibObject* objects, AUSNMP_CALLBACK callback,
                                     ULONG_PTR user);
SNMPMGR_API LONG AuSnmpRegisterCommunity(const char* name, WORD* index);
// As OvMibGetCommunityName, but always 0: a name that is not there or does not fit leaves an
// empty string.
SNMPMGR_API LONG AuSnmpGetCommunityName(WORD index, DWORD size, char* buffer);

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
