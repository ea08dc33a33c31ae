// The SNMP side's service runtime: contexts and deferred calls, timers, memory, profiles, the
// plug-in finder, address records and trace. Every export returns 0 for success and
// AUSRVC_FAILURE for failure unless its comment says otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "win/files.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/window.h"

#define TASKRT_API __attribute__((visibility("default")))

#define AUSRVC_FAILURE (static_cast<LONG>(0x80000000u))

// Messages of the runtime's windows.
#define AUSRVC_WM_END_OF_THREAD (WM_APP + 9)   // 0x8009, a thread message to a worker
#define AUSRVC_WM_DEFERRED_CALL (WM_APP + 10)  // 0x800A, lParam: the deferred-call record
#define AUSRVC_WM_TICK (WM_USER + 200)         // 0x04C8, to the main window every 200 ms

// A deferred call: function(first, second) on the target context's thread.
typedef void (*AUSRVC_DEFERREDPROC)(ULONG_PTR first, ULONG_PTR second);
// Tick timers and one-shot timers call back with (timer id, user value).
typedef void (*AUSRVC_TIMERPROC)(UINT_PTR timerId, ULONG_PTR userValue);
// A context's message handler: non-zero claims the message and is the window procedure's result.
typedef LRESULT (*AUSRVC_MSGHANDLER)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- address records (byte-exact, little-endian; ports and IPX sockets in network order) ----

#define AUSRVC_AF_INET 2
#define AUSRVC_AF_IPX 6
#define AUSRVC_AF_INET6 23
#define AUSRVC_AF_APPLETALK 16
#define AUSRVC_AF_LOCALPORT 0x9707
#define AUSRVC_PROTO_TCP 6
#define AUSRVC_PROTO_UDP 17
#define AUSRVC_PROTO_IPX 1000
#define AUSRVC_SOCK_STREAM 1
#define AUSRVC_SOCK_DGRAM 2

#pragma pack(push, 1)
struct AuSockAddrIn {
    WORD family;   // 2
    WORD port;     // network order
    BYTE addr[4];  // IPv4, network order
    BYTE zero[8];
};
struct AuSockAddrIn6 {
    WORD family;  // 23
    WORD port;    // network order
    DWORD flowInfo;
    BYTE addr[16];  // network order
    DWORD scopeId;
};
struct AuSockAddrIpx {
    WORD family;  // 6
    BYTE netnum[4];
    BYTE nodenum[6];
    WORD socket;  // network order
};
struct AuSockAddrAt {
    WORD family;  // 16
    WORD net;
    BYTE node;
    BYTE socket;
};

// The form of the OvMib, OvPh, OvDiscvr and OvDH interfaces.
struct Ovaddr {
    WORD protocol;
    union {
        WORD family;
        AuSockAddrIn in;
        AuSockAddrIn6 in6;
        AuSockAddrIpx ipx;
        AuSockAddrAt at;
        struct {
            WORD family;  // 0x9707
            WORD flags;
            CHAR name[28];  // zero-terminated
        } local;
        BYTE raw[32];
    };
};

// The form of taskrt and the transport.
struct Auaddr {
    WORD protocol;
    union {
        WORD family;
        AuSockAddrIn in;
        AuSockAddrIn6 in6;
        AuSockAddrIpx ipx;
        AuSockAddrAt at;
        struct {
            WORD family;  // 0x9707
            WORD port;    // the first run of digits in the name
            WORD flags;
            CHAR name[46];  // zero-terminated
        } local;
        BYTE raw[52];
    };
};
#pragma pack(pop)
static_assert(sizeof(Ovaddr) == 34);
static_assert(sizeof(Auaddr) == 54);
static_assert(offsetof(Ovaddr, in.port) == 4 && offsetof(Ovaddr, in.addr) == 6);
static_assert(sizeof(AuSockAddrIn6) == 28 && offsetof(Ovaddr, in6.addr) == 10);
static_assert(offsetof(Auaddr, ipx.socket) == 14 && offsetof(Ovaddr, ipx.socket) == 14);
static_assert(offsetof(Ovaddr, local.name) == 6 && offsetof(Auaddr, local.name) == 8);

// ---- plug-in records ----

#define AUSRVC_PLUGIN_SLOTS 256

struct AUSRVC_FINDPLUGIN {
    DWORD kindId;         // in: the kind; set to 0 by the first call
    HANDLE findHandle;    // the search in progress
    CHAR path[MAX_PATH];  // the file name (AuSrvcFindPlugIn) or full path (AuSrvcFindPlugInEx)
    WIN32_FIND_DATAA findData;
};

struct AUSRVC_LOADPLUGIN {
    CHAR path[MAX_PATH];  // in: the library, a path or a file name of the install folder
    DWORD slot;           // out: 1 to 256, 0 when not loaded
};

extern "C" {

// ---- start and stop, contexts, messages ----
TASKRT_API LONG AuSrvcStartup();
TASKRT_API LONG AuSrvcShutdown();
TASKRT_API LONG AuSrvcThreadCreate(DWORD* threadId, HWND* window, AUSRVC_MSGHANDLER handler);
TASKRT_API LONG AuSrvcThreadDestroy(DWORD threadId);
TASKRT_API LONG AuSrvcGetContext(DWORD* contextId);
TASKRT_API LONG AuSrvcBindInstanceToContext(ULONG_PTR instance, DWORD contextId);
TASKRT_API LONG AuSrvcSendMessage(DWORD contextId, UINT message, WPARAM wParam, LPARAM lParam);
TASKRT_API LONG AuSrvcPostMessage(DWORD contextId, UINT message, WPARAM wParam, LPARAM lParam);
TASKRT_API LONG AuSrvcChangeContext(DWORD contextId, AUSRVC_DEFERREDPROC function, ULONG_PTR a,
                                    ULONG_PTR b);
TASKRT_API LONG AuSrvcChangeContextByInstance(ULONG_PTR instance, AUSRVC_DEFERREDPROC function,
                                              ULONG_PTR a, ULONG_PTR b);
TASKRT_API LONG AuSrvcYield(AUSRVC_DEFERREDPROC function, ULONG_PTR a, ULONG_PTR b);
TASKRT_API LONG AuSrvcYieldToMain(AUSRVC_DEFERREDPROC function, ULONG_PTR a, ULONG_PTR b);

// ---- tick timers (200 ms resolution, on the main context) ----
TASKRT_API LONG AuSrvcTimerSet(WORD* timerId, DWORD milliseconds, AUSRVC_TIMERPROC callback,
                               ULONG_PTR userValue);
TASKRT_API LONG AuSrvcTimerKill(DWORD timerId);
TASKRT_API LONG AuSrvcTimerMessageProc(UINT message, WPARAM wParam, LPARAM lParam);

// ---- one-shot timers (on the thread that starts them) ----
TASKRT_API LONG AuSrvcTimerStart(UINT_PTR* timerId, DWORD milliseconds, AUSRVC_TIMERPROC callback,
                                 ULONG_PTR userValue);
TASKRT_API LONG AuSrvcTimerStop(UINT_PTR timerId);

// ---- critical sections and memory ----
// Stores the new section (null on failure) in `section` and returns `section`, or null.
TASKRT_API LPCRITICAL_SECTION* AuSrvcCSCreate(LPCRITICAL_SECTION* section);
TASKRT_API void AuSrvcCSDelete(LPCRITICAL_SECTION section);
TASKRT_API void AuSrvcCSEnter(LPCRITICAL_SECTION section);
TASKRT_API void AuSrvcCSLeave(LPCRITICAL_SECTION section);
TASKRT_API LPVOID AuSrvcMemAlloc(UINT flags, SIZE_T bytes);
TASKRT_API LPVOID AuSrvcMemReAlloc(LPVOID block, SIZE_T bytes);
TASKRT_API LONG AuSrvcMemFree(LPVOID block);
TASKRT_API BOOL AuSrvcIsBadWritePtr(LPVOID pointer, SIZE_T bytes);

// ---- system ----
TASKRT_API DWORD AuSrvcGetTickCount();  // never 0
TASKRT_API void AuSrvcSleep(DWORD milliseconds);
TASKRT_API LONG AuSrvcGetOsVersion(DWORD* platformId, DWORD* major, DWORD* minor);
TASKRT_API LONG AuSrvcGetRegValue(HKEY root, LPCSTR subKey, LPCSTR valueName, LPDWORD type,
                                  LPBYTE buffer, LPDWORD size);
TASKRT_API WORD AuSrvcChgWordH2N(WORD value);
TASKRT_API WORD AuSrvcChgWordN2H(WORD value);
TASKRT_API DWORD AuSrvcChgDWordH2N(DWORD value);
TASKRT_API DWORD AuSrvcChgDWordN2H(DWORD value);

// ---- profiles (results as the Windows profile functions) ----
// The default profile: "auvdc.dat" in the folder of `instance` (the install folder for null).
TASKRT_API BOOL AuSrvcInitializeProfile(HINSTANCE instance);
TASKRT_API UINT AuSrvcGetProfileInt(LPCSTR section, LPCSTR key, INT defaultValue);
TASKRT_API DWORD AuSrvcGetProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue,
                                        LPSTR buffer, DWORD size);
TASKRT_API BOOL AuSrvcWriteProfileInt(LPCSTR section, LPCSTR key, INT value);
TASKRT_API BOOL AuSrvcWriteProfileString(LPCSTR section, LPCSTR key, LPCSTR text);
TASKRT_API UINT AuSrvcGetProfileIntEx(LPCSTR sectionPrefix, INT n, LPCSTR key, INT defaultValue);
TASKRT_API DWORD AuSrvcGetProfileStringEx(LPCSTR sectionPrefix, INT n, LPCSTR key,
                                          LPCSTR defaultValue, LPSTR buffer, DWORD size);
// `path` receives MAX_PATH bytes: the file of that plain name in the library's folder.
TASKRT_API BOOL AuSrvcPrivateIntializeProfile(LPCSTR fileName, LPSTR path, DWORD unused);
TASKRT_API UINT AuSrvcGetPrivateProfileInt(LPCSTR section, LPCSTR key, INT defaultValue,
                                           LPCSTR file);
TASKRT_API DWORD AuSrvcGetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue,
                                               LPSTR buffer, DWORD size, LPCSTR file);
TASKRT_API UINT AuSrvcGetPrivateProfileIntCf(LPCSTR section, LPCSTR keyPrefix, INT n,
                                             INT defaultValue, LPCSTR file);
TASKRT_API DWORD AuSrvcGetPrivateProfileStringCf(LPCSTR section, LPCSTR keyPrefix, INT n,
                                                 LPCSTR defaultValue, LPSTR buffer, DWORD size,
                                                 LPCSTR file);
TASKRT_API BOOL AuSrvcWritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR text,
                                                LPCSTR file);
TASKRT_API BOOL AuSrvcWritePrivateProfileInt(LPCSTR section, LPCSTR key, INT value, LPCSTR file);
TASKRT_API BOOL AuSrvcWritePrivateProfileStruct(LPCSTR section, LPCSTR key, LPCVOID data, UINT size,
                                                LPCSTR file);
TASKRT_API BOOL AuSrvcGetPrivateProfileStruct(LPCSTR section, LPCSTR key, LPVOID data, UINT size,
                                              LPCSTR file);

// ---- plug-ins ----
TASKRT_API LONG AuSrvcFindPlugIn(AUSRVC_FINDPLUGIN* find);
TASKRT_API LONG AuSrvcFindPlugInEx(AUSRVC_FINDPLUGIN* find, LPCSTR folder);
TASKRT_API LONG AuSrvcFindPlugInClose(AUSRVC_FINDPLUGIN* find);
TASKRT_API LONG AuSrvcLoadPlugIn(AUSRVC_LOADPLUGIN* load, DWORD count, const LPCSTR* names,
                                 FARPROC* entryPoints);
TASKRT_API LONG AuSrvcFreePlugIn(DWORD slot);

// ---- addresses ----
TASKRT_API LONG AuSrvcAuaddrToOvaddr(const Auaddr* in, Ovaddr* out);
TASKRT_API LONG AuSrvcOvaddrToAuaddr(const Ovaddr* in, Auaddr* out);
TASKRT_API LONG AuSrvcMakeAddrByService(INT socketType, INT service, const Auaddr* in, Auaddr* out);
TASKRT_API DWORD AuSrvcGetAddrID(const Auaddr* address);
// The machine's local address of a family (AUSRVC_AF_INET, AUSRVC_AF_INET6), from the
// transport: UDP with the port `value`; AUSRVC_FAILURE (and a cleared address) when the family is
// not carried or the transport is not there.
TASKRT_API LONG AuSrvcGetLocalAddress(DWORD family, DWORD value, Auaddr* address);

// ---- trace: to the process's log while the trace level is above 0, never to standard output ----
TASKRT_API void AuDbgMsg(LPCSTR format, ...) __attribute__((format(printf, 1, 2)));
TASKRT_API void XDbgMsg(LPCSTR format, ...) __attribute__((format(printf, 1, 2)));
TASKRT_API void AuSrvcDebugTraceX(LPCSTR format, ...) __attribute__((format(printf, 1, 2)));
TASKRT_API void AuSrvcAssert(BOOL condition, LPCSTR text);
TASKRT_API void AuSrvcDebugSetModuleName(LPCSTR name);
TASKRT_API void AuSrvcDebugSetModuleID(DWORD id);
TASKRT_API DWORD AuSrvcGetDebugLevel();

}  // extern "C"

namespace taskrt {

// Where the main context lives. kCallerThread: the thread of the first AuSrvcStartup, which must
// pump its messages until its last AuSrvcShutdown (a program's UI thread). kOwnThread: a thread
// of the runtime's own, started by the first AuSrvcStartup and ended by the last AuSrvcShutdown
// from any thread; for processes whose callers have no message loop (the spooler's job threads).
enum class MainContextMode { kCallerThread, kOwnThread };
// Chooses the mode for the next first start; false while the runtime runs in the other mode.
TASKRT_API bool setMainContextMode(MainContextMode mode);
TASKRT_API MainContextMode mainContextMode();

// Marks a profile file as scrambled: from then on its names and values are stored scrambled.
TASKRT_API bool makeScrambledProfile(const char* file);
// Profile text in its scrambled form, for tools that prepare such files.
TASKRT_API std::string scrambleProfileText(std::string_view text);

}  // namespace taskrt
