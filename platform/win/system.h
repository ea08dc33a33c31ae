// Identity (user, computer, system version, locale) and time (system time, file times, ticks).
#pragma once

#include <cstdint>

#include "win/types.h"

#define MAX_COMPUTERNAME_LENGTH 15
#define LANGIDFROMLCID(lcid) (static_cast<LANGID>(lcid))
#define UNLEN 256
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

extern "C" {
WINPLAT_API BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
WINPLAT_API BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
WINPLAT_API BOOL GetVersionExA(LPOSVERSIONINFOA info);
WINPLAT_API LANGID GetSystemDefaultLangID();
WINPLAT_API LANGID GetUserDefaultLangID();
WINPLAT_API LCID GetSystemDefaultLCID();
WINPLAT_API LCID GetUserDefaultLCID();

WINPLAT_API DWORD GetCurrentProcessId();
WINPLAT_API DWORD GetCurrentThreadId();
WINPLAT_API void Sleep(DWORD milliseconds);

WINPLAT_API DWORD GetTickCount();
WINPLAT_API ULONGLONG GetTickCount64();
WINPLAT_API void GetSystemTime(LPSYSTEMTIME time);
WINPLAT_API void GetLocalTime(LPSYSTEMTIME time);
WINPLAT_API void GetSystemTimeAsFileTime(LPFILETIME time);
WINPLAT_API BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
WINPLAT_API BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
WINPLAT_API BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
WINPLAT_API BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
}

namespace winplat {

// The user a spooler job thread acts for (the job's owner); null restores the process user.
WINPLAT_API void setThreadUserName(const char* userName);
// The user id the calling thread acts for: the job's owner on a spooler job thread, else the
// process's effective user; -1 for a user the system does not know.
WINPLAT_API long actingUserId();
// The version GetVersionExA reports (an NT system by default); null restores the default.
WINPLAT_API void setVersionInfo(const OSVERSIONINFOA* info);
// The default language (0x0409 unless PORTWISE_LANGID says otherwise, 0x0411 on code page 932).
WINPLAT_API void setDefaultLangId(LANGID langId);

// Source of GetTickCount: the monotonic clock, or a clock a test moves by hand.
class TickSource {
public:
    virtual ~TickSource() = default;
    virtual uint64_t nowMilliseconds() = 0;
};
// Installs `source` (not owned) for the whole process; null restores the monotonic clock.
WINPLAT_API void setTickSource(TickSource* source);

class ManualTickSource : public TickSource {
public:
    explicit ManualTickSource(uint64_t start = 1000) : now_(start) {}
    uint64_t nowMilliseconds() override { return now_; }
    void advance(uint64_t milliseconds) { now_ += milliseconds; }

private:
    uint64_t now_;
};

WINPLAT_API FILETIME unixTimeToFileTime(int64_t seconds, int64_t nanoseconds);
WINPLAT_API int64_t fileTimeToUnixSeconds(const FILETIME& time);

}  // namespace winplat
