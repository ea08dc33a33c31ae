// Strings and code pages: UTF-16 <-> ANSI code page (UTF-8 by default, 932 selectable), character
// boundaries and the string helpers of the Win32 API.
#pragma once

#include <string>
#include <string_view>

#include "win/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define CP_SHIFT_JIS 932

#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400

extern "C" {
WINPLAT_API UINT GetACP();
WINPLAT_API UINT GetOEMCP();
WINPLAT_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte,
                                    LPWSTR wide, int cchWide);
WINPLAT_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide,
                                    LPSTR multiByte, int cbMultiByte, LPCSTR defaultChar,
                                    LPBOOL usedDefaultChar);
WINPLAT_API BOOL IsDBCSLeadByte(BYTE testChar);
WINPLAT_API BOOL IsDBCSLeadByteEx(UINT codePage, BYTE testChar);
WINPLAT_API LPSTR CharNextA(LPCSTR current);
WINPLAT_API LPSTR CharPrevA(LPCSTR start, LPCSTR current);
WINPLAT_API BOOL IsCharAlphaA(CHAR ch);
WINPLAT_API int lstrlenA(LPCSTR s);
WINPLAT_API int lstrlenW(LPCWSTR s);
WINPLAT_API LPSTR lstrcpynA(LPSTR dest, LPCSTR src, int maxChars);
WINPLAT_API LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int maxChars);
WINPLAT_API int lstrcmpA(LPCSTR a, LPCSTR b);
WINPLAT_API int lstrcmpiA(LPCSTR a, LPCSTR b);
WINPLAT_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
WINPLAT_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);
}

namespace winplat {

// Chooses the ANSI (and OEM) code page of this process: CP_UTF8 or CP_SHIFT_JIS. The starting value
// comes from PORTWISE_ACP when set. Returns FALSE for a page the layer does not support.
WINPLAT_API BOOL setAnsiCodePage(UINT codePage);

// Byte length of the character that starts at `p` in `codePage` (CP_ACP allowed), given `avail`
// bytes; 1 for a byte that starts no valid character, 0 only when avail is 0.
WINPLAT_API size_t charLength(UINT codePage, const char* p, size_t avail);

// Letters by the single-byte classification of the ANSI page (ASCII letters, and half-width
// katakana on code page 932).
WINPLAT_API bool isAnsiAlpha(unsigned char c);

// Whole-string conversions; invalid input is replaced, never dropped silently at the end.
WINPLAT_API std::u16string toWide(std::string_view text, UINT codePage = CP_ACP);
WINPLAT_API std::string fromWide(std::u16string_view text, UINT codePage = CP_ACP);
inline std::u16string utf8ToWide(std::string_view text) {
    return toWide(text, CP_UTF8);
}
inline std::string wideToUtf8(std::u16string_view text) {
    return fromWide(text, CP_UTF8);
}

// Case-insensitive comparison of UTF-16 text (simple Unicode case mapping); <0, 0 or >0.
WINPLAT_API int compareNoCase(std::u16string_view a, std::u16string_view b);
// Upper-case form used as a case-insensitive key.
WINPLAT_API std::u16string foldCase(std::u16string_view text);

}  // namespace winplat
