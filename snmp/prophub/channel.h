// The interface between prophub and its property channels: the entry points a channel plug-in
// (a ".cch" library beside prophub) exports by name, and the callbacks prophub hands it. Every
// entry runs on the SNMP side's main context.
#pragma once

#include "snmp/prophub/prophub.h"

// A channel tells prophub about a property: status 0 (read now) or 1 (answered from its store),
// or negative for the read's error; `changed` when the value differs from the one held before.
typedef void (*OVCM_UPDATE_CALLBACK)(OVPH_HANDLE object, void* context, DWORD property, LONG status,
                                     BOOL changed, ULONG_PTR user);
typedef void (*OVCM_WRITE_CALLBACK)(OVPH_HANDLE object, void* context, DWORD property, LONG status,
                                    ULONG_PTR a, ULONG_PTR b, ULONG_PTR user);
// The end of an all-properties update (priority channel).
typedef void (*OVCM_UPDATE_COMPLETE_CALLBACK)(OVPH_HANDLE object, void* context, LONG status,
                                              ULONG_PTR user);

// The entries of a channel, by name.
typedef LONG (*OVCH_INITIALIZE)(OVCM_UPDATE_CALLBACK update, OVCM_WRITE_CALLBACK write,
                                OVCM_UPDATE_COMPLETE_CALLBACK updateComplete, WORD* channelId,
                                BOOL* priority);
typedef LONG (*OVCH_SHUTDOWN)();
// `snmp` is the printer's snmpmgr handle; `option` the create option of OvPhCreate.
typedef LONG (*OVCH_CREATE)(OVPH_HANDLE object, DWORD snmp, DWORD option, void** context);
typedef LONG (*OVCH_DESTROY)(void* context);
typedef LONG (*OVCH_SET_COMMUNITY)(void* context, WORD community);
// Claims (sets `claimed` of) the items it serves that no channel claimed yet; 1 when every item
// it claimed was answered from its store at once.
typedef LONG (*OVCH_REQ_UPDATE_PROPERTIES)(void* context, DWORD mode, WORD count,
                                           OvPhRequestItem* items, ULONG_PTR user);
typedef LONG (*OVCH_REQ_UPDATE_ALL_PROPERTIES)(void* context, ULONG_PTR user);
// Releases (sets `claimed` of) the items it serves.
typedef LONG (*OVCH_STOP_UPDATE_PROPERTIES)(void* context, WORD count, OvPhRequestItem* items);
typedef LONG (*OVCH_STOP_UPDATE_ALL_PROPERTIES)(void* context);
// Serves (sets `claimed` of) an item it owns: the element count and its stored value.
typedef LONG (*OVCH_READ_PROPERTY)(void* context, OvPhRequestItem* item, WORD* count,
                                   const void** data);
typedef LONG (*OVCH_REQ_WRITE_PROPERTIES)(void* context, DWORD mode, WORD count, const void* items,
                                          ULONG_PTR user);
typedef LONG (*OVCH_STOP_WRITE_PROPERTIES)(void* context);
typedef LONG (*OVCH_REQ_FILE_WRITE_ALL_PROPERTIES)(void* context, const char* file, ULONG_PTR user);
typedef LONG (*OVCH_STOP_FILE_WRITE_ALL_PROPERTIES)(void* context);
typedef void (*CLCH_CLPH_ONLY_PRIOR_CH)();

// The names prophub resolves, in this order; all but the two file-write entries are required.
inline constexpr const char* kOvChEntryNames[] = {
    "OvChInitialize",
    "OvChShutdown",
    "OvChCreate",
    "OvChDestroy",
    "OvChSetCommunity",
    "OvChReqUpdateProperties",
    "OvChReqUpdateAllProperties",
    "OvChStopUpdateProperties",
    "OvChStopUpdateAllProperties",
    "OvChReadProperty",
    "OvChReqWriteProperties",
    "OvChStopWriteProperties",
    "OvChReqFileWriteAllProperties",
    "OvChStopFileWriteAllProperties",
    "ClChClPhOnlyPriorCh",
};
constexpr size_t kOvChEntryCount = sizeof(kOvChEntryNames) / sizeof(kOvChEntryNames[0]);
static_assert(kOvChEntryCount == 15);
// Positions of the optional entries in kOvChEntryNames.
constexpr size_t kOvChFileWriteEntry = 12, kOvChStopFileWriteEntry = 13;

// prophub's callbacks for its channels and timers.
extern "C" {
PROPHUB_API void OvCmUpdateCallback(OVPH_HANDLE object, void* context, DWORD property, LONG status,
                                    BOOL changed, ULONG_PTR user);
PROPHUB_API void OvCmWriteCallback(OVPH_HANDLE object, void* context, DWORD property, LONG status,
                                   ULONG_PTR a, ULONG_PTR b, ULONG_PTR user);
PROPHUB_API void OvCmUpdateCompleteCallback(OVPH_HANDLE object, void* context, LONG status,
                                            ULONG_PTR user);
PROPHUB_API void OvCmTimerCallback(UINT_PTR timerId, ULONG_PTR object);
PROPHUB_API void OvCmTimerCallbackForUpdateCompleteCallback(UINT_PTR timerId, ULONG_PTR object);
PROPHUB_API void OvCmTimerCallbackForWriteCompleteCallback(UINT_PTR timerId, ULONG_PTR object);
}
