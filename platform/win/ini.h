// INI files with the private-profile semantics of Win32: case-insensitive sections and keys,
// defaults, lists of sections and keys, and atomic rewrites under a lock.
#pragma once

#include "win/types.h"

extern "C" {
WINPLAT_API DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue,
                                           LPSTR buffer, DWORD size, LPCSTR fileName);
WINPLAT_API UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue,
                                       LPCSTR fileName);
WINPLAT_API DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size,
                                            LPCSTR fileName);
WINPLAT_API DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName);
// A null key removes the section; a null value removes the key.
WINPLAT_API BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value,
                                            LPCSTR fileName);
// Replaces the section's entries with "key=value\0...\0\0"; a null string removes the section.
WINPLAT_API BOOL WritePrivateProfileSectionA(LPCSTR section, LPCSTR entries, LPCSTR fileName);
}
