// prophub: printer properties by number, without SNMP details. One handler object per printer
// holds an SNMP session and a context in each property channel; update requests read
// properties once or periodically and call back per property and per completed round.
//
// Calling order: OvPhInitialize on the thread that runs the SNMP side's main context (it must
// pump its messages; every callback below runs there) -> OvPhCreate per printer ->
// OvPhReqUpdateProperties, and OvPhReadProperty from the property callback or afterwards ->
// OvPhStopUpdateProperties for periodic requests -> OvPhDestroy -> OvPhShutdown. All calls are
// made on that same thread; nothing here is locked.
//
// Callers load "prophub.dll" and resolve the functions by name, or by the ordinals in
// kOvPhOrdinals below.
#pragma once

#include "snmp/taskrt/taskrt.h"

#define PROPHUB_API __attribute__((visibility("default")))

// ---- results: 0 (or 1 where stated) for success ----
#define OVPH_E_FAIL (static_cast<LONG>(0x80110000u))  // no channel, open failed, busy, local port
#define OVPH_E_NO_MEMORY (static_cast<LONG>(0x80110002u))
// Invalid handle, count, mode or request; a property no channel serves.
#define OVPH_E_INVALID (static_cast<LONG>(0x80110003u))
#define OVPH_E_TOO_MANY_REQUESTS (static_cast<LONG>(0x80110006u))  // 8 active on the handle

// ---- update modes (bits) ----
#define OVPH_MODE_FORCE_READ 0x1  // read from the printer even when the channel holds a value
#define OVPH_MODE_PERIODIC 0x2    // repeat every interval until stopped

constexpr WORD kOvPhMaxPropertiesPerRequest = 128;
constexpr WORD kOvPhMaxRequestsPerHandle = 8;
constexpr WORD kOvPhDefaultChannel = 256;  // propchan, the priority channel of every printer

// ---- properties of the default channel and the layout of their stored values ----
// OvPhReadProperty hands out a pointer to the channel's stored value (valid until the next update
// of that property or OvPhDestroy) and an element count.
#define OVPH_PROP_PRODUCT_TYPE 1      // LONG; count 0
#define OVPH_PROP_QUEUE_NAME 2        // char[64], zero-terminated; count 0
#define OVPH_PROP_QUEUE_LIST 3        // OvPhTextEntry64[8]; count: last non-empty entry + 1
#define OVPH_PROP_DEVICE_STATUS 257   // OvPhIntegerRow[count] (hrDeviceStatus, first row first)
#define OVPH_PROP_PRINTER_STATUS 258  // OvPhIntegerRow[count] (hrPrinterStatus)
#define OVPH_PROP_ERROR_STATE 259     // OvPhOctetRow[count] (hrPrinterDetectedErrorState)
#define OVPH_PROP_IPP_PATH 513        // OvPhTextEntry256[3], entry n for row n + 1; count as for 3

#pragma pack(push, 1)
struct OvPhIntegerRow {
    DWORD present;  // non-zero when the agent served the row
    LONG value;
};
struct OvPhOctetRow {
    WORD present;
    WORD value;  // the first octet of the row's bit string in the low byte
};
struct OvPhTextEntry64 {
    WORD flags;  // bit 0: the entry holds a row
    char text[64];
};
struct OvPhTextEntry256 {
    WORD flags;  // bit 0: the entry holds a row
    char text[256];
};
#pragma pack(pop)
static_assert(sizeof(OvPhIntegerRow) == 8 && sizeof(OvPhOctetRow) == 4);
static_assert(sizeof(OvPhTextEntry64) == 66 && sizeof(OvPhTextEntry256) == 258);
constexpr WORD kOvPhMaxRows = 32;  // rows of 257, 258, 259

// ---- handles and records ----
typedef struct OvPhObject* OVPH_HANDLE;    // a handler object (one per OvPhCreate)
typedef struct OvPhRequest* OVPH_REQUEST;  // an update request

// A property as the handler and its channels pass it: the channel that takes the property sets
// `claimed`. Callers of OvPhReadProperty fill `property` and leave `claimed` 0.
struct OvPhRequestItem {
    DWORD property;
    WORD claimed;
    WORD reserved;
};
static_assert(sizeof(OvPhRequestItem) == 8);

// Once per property value delivered. `status`: 1 when a value arrived that differs from the one
// held before (or is the first), 0 when it arrived unchanged (both: read it with
// OvPhReadProperty); negative: the SNMP or channel error of the read.
typedef void (*OVPH_PROPERTY_CALLBACK)(OVPH_HANDLE object, DWORD property, LONG status,
                                       ULONG_PTR user);
// Once per round: every property of the request delivered; `allSucceeded` FALSE when one failed.
typedef void (*OVPH_COMPLETE_CALLBACK)(OVPH_HANDLE object, BOOL allSucceeded, ULONG_PTR user);
// The end of an all-properties update of the priority channel.
typedef void (*OVPH_PRIOR_COMPLETE_CALLBACK)(OVPH_REQUEST request, OVPH_HANDLE object, BOOL success,
                                             ULONG_PTR user);

extern "C" {
// Nested; the first call starts snmpmgr and loads the channels (".cch" beside prophub).
PROPHUB_API LONG OvPhInitialize();
// Nested; the last call shuts the channels down, unloads them and stops snmpmgr.
PROPHUB_API LONG OvPhShutdown();
// Opens the printer (an Ovaddr of protocol 17, family 2, the IPv4 address; the port is the
// engine's) and creates a context in each listed channel; channel 256 is added when none of
// them is a priority channel. `option` is the community index the channels start with (the
// default channel takes 0 to 2, else 0).
PROPHUB_API LONG OvPhCreate(const Ovaddr* printer, DWORD option, WORD channelCount,
                            const WORD* channelIds, OVPH_HANDLE* handle);
PROPHUB_API LONG OvPhDestroy(OVPH_HANDLE handle);
// The community (an index of OvPhRegisterCommunity) every channel of the handle sends.
PROPHUB_API LONG OvPhSetCommunity(OVPH_HANDLE handle, WORD community);
// Starts an update of `count` (1 to 128) properties in `mode` (OVPH_MODE_*); `interval` is the
// period of a periodic request in milliseconds. Returns 1 when every property was answered from
// the channels' caches at once, 0 when reads are under way, else an error. Not from inside a
// property callback of the same handle (OVPH_E_FAIL).
PROPHUB_API LONG OvPhReqUpdateProperties(OVPH_HANDLE handle, DWORD mode, WORD count,
                                         const DWORD* properties, DWORD interval,
                                         OVPH_PROPERTY_CALLBACK propertyCallback,
                                         OVPH_COMPLETE_CALLBACK completeCallback, ULONG_PTR user,
                                         OVPH_REQUEST* request);
// Asks the priority channel for all its properties (one such request per handle).
PROPHUB_API LONG OvPhReqUpdatePriorCHProperties(OVPH_HANDLE handle,
                                                OVPH_PRIOR_COMPLETE_CALLBACK completeCallback,
                                                ULONG_PTR user, OVPH_REQUEST* request);
// Stops and frees a request (a one-shot request frees itself after its round).
PROPHUB_API LONG OvPhStopUpdateProperties(OVPH_HANDLE handle, OVPH_REQUEST request);
// The stored value of `item->property` from the channel that serves it (layouts above).
PROPHUB_API LONG OvPhReadProperty(OVPH_HANDLE handle, OvPhRequestItem* item, WORD* count,
                                  const void** data);
// Writing properties: no channel supports it; these do nothing and return 0.
PROPHUB_API LONG OvPhReqWriteProperties(OVPH_HANDLE handle, DWORD mode, WORD count,
                                        const void* items, void* callback, ULONG_PTR user,
                                        OVPH_REQUEST* request);
PROPHUB_API LONG OvPhStopWriteProperties(OVPH_HANDLE handle);
PROPHUB_API LONG OvPhReqFileWriteAllProperties(OVPH_HANDLE handle, const char* file, void* callback,
                                               ULONG_PTR user);
PROPHUB_API LONG OvPhStopFileWriteAllProperties(OVPH_HANDLE handle);
// snmpmgr's community table: OvMibRegisterCommunity and OvMibGetCommunityName.
PROPHUB_API LONG OvPhRegisterCommunity(const char* name, WORD* index);
PROPHUB_API LONG OvPhGetCommunityName(WORD index, DWORD size, char* buffer);
}

// The ordinals of the exports (callers that link by ordinal).
struct OvPhOrdinal {
    const char* name;
    WORD ordinal;
};
inline constexpr OvPhOrdinal kOvPhOrdinals[] = {
    {"OvPhInitialize", 100},
    {"OvPhShutdown", 110},
    {"OvPhCreate", 120},
    {"OvPhDestroy", 130},
    {"OvPhSetCommunity", 140},
    {"OvPhReqUpdateProperties", 150},
    {"OvPhReqUpdatePriorCHProperties", 160},
    {"OvPhStopUpdateProperties", 170},
    {"OvPhReadProperty", 180},
    {"OvPhReqWriteProperties", 200},
    {"OvPhStopWriteProperties", 210},
    {"OvPhRegisterCommunity", 220},
    {"OvPhGetCommunityName", 230},
    {"OvPhReqFileWriteAllProperties", 260},
    {"OvPhStopFileWriteAllProperties", 270},
    {"OvCmUpdateCallback", 500},
    {"OvCmWriteCallback", 510},
    {"OvCmUpdateCompleteCallback", 520},
    {"OvCmTimerCallback", 600},
    {"OvCmTimerCallbackForUpdateCompleteCallback", 610},
    {"OvCmTimerCallbackForWriteCompleteCallback", 620},
};

namespace prophub {
// The text of one of the results above or of the default channel's (0x8012xxxx), which property
// callbacks may report; "unknown result" for others (snmpmgr's 0x8004xxxx included).
PROPHUB_API const char* errorText(LONG result);
// Where the next first OvPhInitialize takes the channels and "prophub.ini" from (null: prophub's
// own folder), for tests and tools that bring channels of their own.
PROPHUB_API void setPluginFolder(const char* folder);
}  // namespace prophub
