// The registry: one machine-wide store of keys and values shared by every process of an instance,
// and the MONITORREG callback table the spooler hands its port monitors.
#pragma once

#include <string>

#include "win/types.h"

// The root handles are fixed numbers in pointer form, so they can be compared or passed on but
// never dereferenced. The literal is unsigned, so where ULONG_PTR has 64 bits it widens with
// zeros, to 0x0000000080000000; code that tests for a root must compare against these macros
// rather than a sign-extended constant.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

// Type tags that go with a value's bytes in the set, query and enumerate calls. The numbers are
// those of Windows, which is why they jump from 4 to 7.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define REG_OPTION_NON_VOLATILE 0
// RegCreateKeyEx reports one of these two through `disposition`, which lets a caller fill in
// defaults only when the key is new.
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
// The combined masks contain the single rights above: 0x20019 includes 0x0001 and 0x0008, so it
// covers querying and enumerating but not setting, while 0x20006 includes 0x0002 and 0x0004 but
// not 0x0001. Code that both reads and writes through one handle has to ask for both masks.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

extern "C" {
// As with the other calls here, the outcome is the returned status, with ERROR_SUCCESS being zero,
// so a plain truth test reads backwards. A key obtained through `result` is given back with
// RegCloseKey.
WINPLAT_API LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                    DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES security,
                                    PHKEY result, LPDWORD disposition);
WINPLAT_API LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                                    DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES security,
                                    PHKEY result, LPDWORD disposition);
WINPLAT_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam,
                                  PHKEY result);
WINPLAT_API LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
WINPLAT_API LSTATUS RegCloseKey(HKEY key);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some, as on Windows).
WINPLAT_API LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
WINPLAT_API LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Deletes a key with everything below it; a null subkey empties `key` itself.
WINPLAT_API LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
WINPLAT_API LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey);
// `cbData` counts bytes, not characters, and for string types Windows expects it to include the
// terminator: L"AB" in UTF-16 is (2 + 1) * 2 = 6 bytes, while "AB" through the A form is 3.
WINPLAT_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                   const BYTE* data, DWORD cbData);
WINPLAT_API LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                   const BYTE* data, DWORD cbData);
// `cbData` is a pointer because it works both ways under the Windows contract: buffer size in,
// data size out. A caller can therefore pass null `data` to learn the size, allocate, then call
// again.
WINPLAT_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                     LPBYTE data, LPDWORD cbData);
WINPLAT_API LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                     LPBYTE data, LPDWORD cbData);
WINPLAT_API LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
WINPLAT_API LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
// In the Windows contract `cchName` goes in as the buffer size in characters and comes out as the
// name's length, so it must be reset before each call. Indexes start at 0 and run until
// ERROR_NO_MORE_ITEMS; deleting keys while counting upwards shifts the rest and skips some.
WINPLAT_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName,
                                  LPDWORD reserved, LPWSTR keyClass, LPDWORD cchClass,
                                  PFILETIME lastWriteTime);
WINPLAT_API LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName,
                                  LPDWORD reserved, LPSTR keyClass, LPDWORD cchClass,
                                  PFILETIME lastWriteTime);
WINPLAT_API LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName,
                                  LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
WINPLAT_API LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD cchValueName,
                                  LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
WINPLAT_API LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD reserved,
                                     LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                                     LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                                     LPDWORD cbSecurityDescriptor, PFILETIME lastWriteTime);
WINPLAT_API LSTATUS RegFlushKey(HKEY key);
}

// The spooler's registry callbacks for a port monitor; keys are HANDLEs, strings UTF-16, and the
// spooler handle comes last.
struct MONITORREG {
    DWORD cbSize;
    // The Reg functions can't be stored in these slots directly: the callbacks take HANDLE instead
    // of HKEY, add `hSpooler` and drop the reserved and class arguments. Each slot needs an
    // adapter with exactly this parameter order.
    LONG(*fpCreateKey)
    (HANDLE hcKey, LPCWSTR pszSubKey, DWORD dwOptions, REGSAM samDesired,
     PSECURITY_ATTRIBUTES pSecurityAttributes, PHANDLE phckResult, PDWORD pdwDisposition,
     HANDLE hSpooler);
    LONG(*fpOpenKey)
    (HANDLE hcKey, LPCWSTR pszSubKey, REGSAM samDesired, PHANDLE phkResult, HANDLE hSpooler);
    LONG (*fpCloseKey)(HANDLE hcKey, HANDLE hSpooler);
    LONG (*fpDeleteKey)(HANDLE hcKey, LPCWSTR pszSubKey, HANDLE hSpooler);
    LONG(*fpEnumKey)
    (HANDLE hcKey, DWORD dwIndex, LPWSTR pszName, PDWORD pcchName, PFILETIME pftLastWriteTime,
     HANDLE hSpooler);
    LONG(*fpQueryInfoKey)
    (HANDLE hcKey, PDWORD pcSubKeys, PDWORD pcbKey, PDWORD pcValues, PDWORD pcbValue,
     PDWORD pcbData, PDWORD pcbSecurityDescriptor, PFILETIME pftLastWriteTime, HANDLE hSpooler);
    LONG(*fpSetValue)
    (HANDLE hcKey, LPCWSTR pszValue, DWORD dwType, const BYTE* pData, DWORD cbData,
     HANDLE hSpooler);
    LONG (*fpDeleteValue)(HANDLE hcKey, LPCWSTR pszValue, HANDLE hSpooler);
    LONG(*fpEnumValue)
    (HANDLE hcKey, DWORD dwIndex, LPWSTR pszValue, PDWORD pcbValue, PDWORD pType, PBYTE pData,
     PDWORD pcbData, HANDLE hSpooler);
    LONG(*fpQueryValue)
    (HANDLE hcKey, LPCWSTR pszValue, PDWORD pType, PBYTE pData, PDWORD pcbData, HANDLE hSpooler);
};
typedef MONITORREG* PMONITORREG;

namespace winplat {

// The MONITORREG table over the registry store.
WINPLAT_API const MONITORREG* monitorRegistryCallbacks();
// Whether the instance's registry store can be opened and passes its own check; otherwise
// `problem` says what is wrong with which file.
WINPLAT_API bool checkRegistryStore(std::string& problem);

}  // namespace winplat
