// Identity and time over POSIX.
#include "win/system.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "win/codepage.h"
#include "win/errors.h"

namespace {

// Answers Win32 questions about user, host, version, language and time from POSIX calls, with
// overrides that the embedding program can set. The user override belongs to one thread, while
// those for version, language and tick source apply to the whole process and are guarded by a lock
// or held in atomics. Time passes through signed counts of 100 ns ticks: FILETIME values are
// joined into one, shifted between the 1601 and 1970 epochs, and split into calendar fields or
// rebuilt from them.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
constexpr int64_t kTicksPerSecond = 10000000;

// Empty means that no override is set and the process's effective user applies.
thread_local std::string threadUser;

// Guards both the flag and the structure, so a reader cannot see a half-copied version.
std::mutex versionLock;
bool versionOverridden = false;
OSVERSIONINFOA versionOverride;

// Zero stands for no override.
std::atomic<LANGID> langOverride{0};
// Not owned: a source must stay alive until it has been replaced and no GetTickCount64() call is
// still using it.
std::atomic<winplat::TickSource*> tickSource{nullptr};

std::string processUser() {
    struct passwd pw, *result = nullptr;
    char buf[4096];
    // pw_name points into `buf`, so it is copied into the returned string before the buffer goes.
    // Without a passwd entry the numeric id serves as the name, a form that actingUserId() also
    // understands.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result) return pw.pw_name;
    return std::to_string(geteuid());
}

// A value with the top bit set turns negative, which FileTimeToSystemTime() refuses.
int64_t toTicks(const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
}

// The 1970 epoch splits into high part 0x019DB1DE and low part 0xD53E8000.
FILETIME fromTicks(int64_t ticks) {
    auto v = static_cast<uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Seconds east of UTC for the local time zone at the given instant.
long utcOffset(time_t at) {
    struct tm local;
    localtime_r(&at, &local);
    return local.tm_gmtoff;
}

}  // namespace

namespace winplat {

// Affects the calling thread alone; null or an empty string returns it to the process's own user.
void setThreadUserName(const char* userName) {
    threadUser = userName ? userName : "";
}

// Fewer than ten digits are read as an id, which keeps the value within a 32-bit long. Any other
// text goes through the user database, and -1 means that it has no such user.
long actingUserId() {
    if (threadUser.empty()) return static_cast<long>(geteuid());
    // A user the system has no name for is known by its number.
    if (threadUser.find_first_not_of("0123456789") == std::string::npos && threadUser.size() < 10)
        return std::stol(threadUser);
    struct passwd pw, *result = nullptr;
    char buf[4096];
    if (getpwnam_r(threadUser.c_str(), &pw, buf, sizeof buf, &result) == 0 && result)
        return static_cast<long>(pw.pw_uid);
    return -1;
}

// The structure is copied, so the caller need not keep it. Null switches back to the built-in
// version.
void setVersionInfo(const OSVERSIONINFOA* info) {
    std::lock_guard guard(versionLock);
    versionOverridden = info != nullptr;
    if (info) versionOverride = *info;
}

void setDefaultLangId(LANGID langId) {
    langOverride.store(langId);
}

void setTickSource(TickSource* source) {
    tickSource.store(source);
}

// One second and 500 ns give the epoch plus 10000005 ticks; what is left below 100 ns is dropped.
FILETIME unixTimeToFileTime(int64_t seconds, int64_t nanoseconds) {
    return fromTicks(kFileTimeUnixEpoch + seconds * kTicksPerSecond + nanoseconds / 100);
}

int64_t fileTimeToUnixSeconds(const FILETIME& time) {
    return (toTicks(time) - kFileTimeUnixEpoch) / kTicksPerSecond;
}

}  // namespace winplat

extern "C" {

// The size counts the terminator on both success and failure: "bob" needs and reports 4. A null
// buffer is a way to ask for the size.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
    std::string name = threadUser.empty() ? processUser() : threadUser;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size() + 1);
    return TRUE;
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
    char host[256] = {};
    // The array is zeroed and its last byte withheld from the call, so a host name cut short is
    // still terminated.
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    std::string name(host, strnlen(host, MAX_COMPUTERNAME_LENGTH));
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    // Unlike the failure path, success reports the length without the terminator: "alpha" needs 6
    // bytes and returns 5.
    return TRUE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::lock_guard guard(versionLock);
    if (versionOverridden) {
        *info = versionOverride;
    } else {
        std::memset(info, 0, sizeof *info);
        info->dwMajorVersion = 5;
        info->dwMinorVersion = 1;
        info->dwBuildNumber = 2600;
        info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    }
    // Set in both cases, since the copy or the clearing above has overwritten the caller's value.
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    return TRUE;
}

LANGID GetSystemDefaultLangID() {
    // The first source that yields a nonzero id wins: the override, then the environment variable
    // read as hexadecimal ("411" is 0x0411), then a default that follows the code page. Text that
    // does not parse gives 0 and falls through.
    if (LANGID id = langOverride.load()) return id;
    if (const char* env = std::getenv("PORTWISE_LANGID")) {
        auto id = static_cast<LANGID>(std::strtoul(env, nullptr, 16));
        if (id) return id;
    }
    return GetACP() == CP_SHIFT_JIS ? 0x0411 : 0x0409;
}
LANGID GetUserDefaultLangID() {
    return GetSystemDefaultLangID();
}
LCID GetSystemDefaultLCID() {
    return GetSystemDefaultLangID();
}
LCID GetUserDefaultLCID() {
    return GetSystemDefaultLangID();
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}
DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ULONGLONG GetTickCount64() {
    if (auto* source = tickSource.load()) return source->nowMilliseconds();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; subtract as unsigned to
// measure intervals.
DWORD GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *time = winplat::unixTimeToFileTime(ts.tv_sec, ts.tv_nsec);
}

// wDayOfWeek is not consulted. The calendar arithmetic counts years from March, which puts the
// leap day at the end of a year and makes month lengths follow one formula.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    if (!st || !ft || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 ||
        st->wYear < 1601 || st->wYear > 30827) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Days from civil, after Howard Hinnant's algorithm.
    int y = st->wYear - (st->wMonth <= 2);
    int era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes 0 and February 11, with January and February counted to the year before.
    unsigned mp = (st->wMonth + 9) % 12;
    unsigned doy = (153 * mp + 2) / 5 + st->wDay - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 2000-03-01 gives era 5 and doe 0, so 5 * 146097 - 719468 = 11017 days after 1970-01-01.
    int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    int64_t seconds = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
    *ft = winplat::unixTimeToFileTime(seconds, static_cast<int64_t>(st->wMilliseconds) * 1000000);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    if (!ft || !st || toTicks(*ft) < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t ticks = toTicks(*ft) - kFileTimeUnixEpoch;
    // Rounds down rather than toward zero, so `rest` is never negative. One tick before 1970 gives
    // second -1 and rest 9999999, which ends as 23:59:59.999 on 1969-12-31.
    int64_t seconds =
        ticks >= 0 ? ticks / kTicksPerSecond : -((-ticks + kTicksPerSecond - 1) / kTicksPerSecond);
    int64_t rest = ticks - seconds * kTicksPerSecond;
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t secOfDay = seconds - days * 86400;
    // Civil from days, after Howard Hinnant's algorithm.
    int64_t z = days + 719468;
    // Day 11016 gives era 4, doe 146096, yoe 399 and doy 365, hence mp 11 and d 29: 29 February,
    // with the year raised from 1999 to 2000 because January and February close a March-based
    // year.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    st->wYear = static_cast<WORD>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // Adding 11 keeps the sum positive for days before 1970: day -1 gives 10 % 7 = 3, a Wednesday.
    st->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    st->wHour = static_cast<WORD>(secOfDay / 3600);
    st->wMinute = static_cast<WORD>(secOfDay % 3600 / 60);
    st->wSecond = static_cast<WORD>(secOfDay % 60);
    st->wMilliseconds = static_cast<WORD>(rest / 10000);
    return TRUE;
}

// Moves the tick count by the zone's offset at that instant; one hour east adds 36000000000 ticks.
BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
    if (!ft || !local) return FALSE;
    long offset = utcOffset(static_cast<time_t>(winplat::fileTimeToUnixSeconds(*ft)));
    *local = fromTicks(toTicks(*ft) + offset * kTicksPerSecond);
    return TRUE;
}

// Where a zone's offset never changes, this exactly reverses FileTimeToLocalFileTime().
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
    if (!ft || !local) return FALSE;
    long offset = utcOffset(static_cast<time_t>(winplat::fileTimeToUnixSeconds(*local)));
    *ft = fromTicks(toTicks(*local) - offset * kTicksPerSecond);
    return TRUE;
}

void GetSystemTime(LPSYSTEMTIME time) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, time);
}

// The shift to local time is made on the tick count, before the split into fields, so day, month
// and year roll over correctly.
void GetLocalTime(LPSYSTEMTIME time) {
    FILETIME ft, local;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToLocalFileTime(&ft, &local);
    FileTimeToSystemTime(&local, time);
}

}  // extern "C"
