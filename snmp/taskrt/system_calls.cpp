// System functions: the tick count, sleeping, the system version, registry values, byte order.
#include <arpa/inet.h>

#include "snmp/taskrt/internal.h"
#include "win/errors.h"
#include "win/system.h"

extern "C" {

// The millisecond count wraps to 0 after 2^32 ms, about 49.7 days; that one reading comes back as
// 1, so an interval measured across it can be 1 ms off.
DWORD AuSrvcGetTickCount() {
    DWORD now = GetTickCount();
    return now ? now : 1;  // 0 means "no time" to the callers
}

void AuSrvcSleep(DWORD milliseconds) {
    // Zero returns at once without calling Sleep, so it does not yield the processor.
    if (milliseconds) Sleep(milliseconds);
}

LONG AuSrvcGetOsVersion(DWORD* platformId, DWORD* major, DWORD* minor) {
    // A null pointer fails before anything is written; a failed query further down leaves all
    // three outputs 0.
    if (!platformId || !major || !minor) return AUSRVC_FAILURE;
    *platformId = *major = *minor = 0;
    OSVERSIONINFOA info{};
    // GetVersionExA rejects a structure whose size is not filled in.
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) return AUSRVC_FAILURE;
    *platformId = info.dwPlatformId;
    *major = info.dwMajorVersion;
    *minor = info.dwMinorVersion;
    return 0;
}

LONG AuSrvcGetRegValue(HKEY root, LPCSTR subKey, LPCSTR valueName, LPDWORD type, LPBYTE buffer,
                       LPDWORD size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return AUSRVC_FAILURE;
    // size carries the buffer's capacity in and the value's length out; a buffer too small ends as
    // AUSRVC_FAILURE.
    LSTATUS status = RegQueryValueExA(key, valueName, nullptr, type, buffer, size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : AUSRVC_FAILURE;
}

WORD AuSrvcChgWordH2N(WORD value) {
    return htons(value);
}
WORD AuSrvcChgWordN2H(WORD value) {
    return ntohs(value);
}
// On a little-endian machine 0x01020304 becomes 0x04030201.
DWORD AuSrvcChgDWordH2N(DWORD value) {
    return htonl(value);
}
DWORD AuSrvcChgDWordN2H(DWORD value) {
    return ntohl(value);
}

}  // extern "C"
