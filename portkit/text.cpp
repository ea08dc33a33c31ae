// DBCS-safe copying and the text log.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "portkit/utility.h"
#include "win/windows.h"

namespace {
// Copies multibyte text without splitting a character, and formats messages for a log file or the
// debug log. The functions share no state and can be called in any order. Both log functions
// format into a fixed buffer on the stack, so longer text is cut off.
constexpr size_t kMaxLogText = 511;
}

extern "C" {

LPSTR mbsncpyNBytes(LPSTR destination, LPCSTR source, size_t maxBytes) {
    if (!destination || !source) return destination;
    size_t length = std::strlen(source), copied = 0;
    while (copied < length) {
        size_t next = winplat::charLength(CP_OEMCP, source + copied, length - copied);
        // With maxBytes 4, a one-byte character followed by two double-byte ones copies 1 and then
        // 3 bytes; the next step would make 5, so the copy ends at 3, without a terminator.
        if (copied + next > maxBytes) break;
        copied += next;
    }
    std::memcpy(destination, source, copied);
    // Terminated only when the terminator fits as well: the caller's buffer holds maxBytes.
    if (copied == length && length < maxBytes) destination[length] = 0;
    return destination;
}

BOOL LogOutString(LPCSTR fileName, LPCSTR format, ...) {
    char text[kMaxLogText + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    // Append access puts each write at the file's end, and the sharing flags let other writers
    // keep the same log open.
    HANDLE file = CreateFileA(fileName, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    FlushFileBuffers(file);
    CloseHandle(file);
    return TRUE;
}

void DbgMsg(LPCSTR format, ...) {
    if (!format) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    winplat::logLine("portkit", text);
}

}  // extern "C"
