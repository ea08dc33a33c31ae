// CMonIntf: the job map, the monitor mutex and the posts to the status monitor.
#include "portkit/mon_intf.h"

#include "portkit/internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

// How long a writer waits for the monitor mutex: a hung status monitor must not stop printing,
// so after this the update is skipped.
constexpr DWORD kWriterMutexWaitMs = 2000;
// One byte less than copyField's whole-copy limit of 127, so a cut text leaves at least two zero
// bytes at the end of the field.
constexpr size_t kMaxMapText = 126;  // a longer text is cut to this
constexpr size_t kClassNameChars = 127;
constexpr size_t kTitleChars = 126;
constexpr size_t kUserNameSize = 256;
// Equals the size of the DevMode array in _TrJobInfo1 and has to change together with it.
constexpr size_t kDevModeBytes = 148;
// 416 bytes: everything in the record ahead of Job. Clearing just this much renews the printer's
// part without touching the job's.
constexpr size_t kJobPart = offsetof(_tagComMap, Job);

// CmDisablePrintMonitor raises it and nothing lowers it, so one call blocks later initialisations
// for as long as the library stays loaded. Objects initialised earlier keep working, because only
// the two Init methods look at it.
std::atomic<int> disableCounter{0};

// Copies a text into a 128-byte field: up to 127 bytes as they are, a longer one cut to 126
// (at a character boundary).
void copyField(CHAR* field, LPCSTR text) {
    // The zeroes also serve as the terminator: the memcpy below copies none, and at most 127 of
    // the 128 bytes get filled.
    std::memset(field, 0, kMapTextSize);
    if (!text) return;
    size_t length = std::strlen(text);
    if (length <= kMapTextSize - 1) {
        std::memcpy(field, text, length);
        return;
    }
    mbsncpyNBytes(field, text, kMaxMapText);
}

// The caller owns the copy and frees it with delete[]. Null comes back both for a null text and
// when memory runs out, so a caller that must tell them apart checks its argument first, as
// InitInterface does.
char* duplicate(LPCSTR text) {
    if (!text) return nullptr;
    // Out of memory is a null, never an exception out of an exported call.
    char* copy = new (std::nothrow) char[std::strlen(text) + 1];
    if (copy) std::strcpy(copy, text);
    return copy;
}

// The titles of the maker's separate job-monitor program, in the ANSI code page.
std::vector<std::string> jobMonitorTitles() {
    // One title in full-width and in half-width katakana. They are converted because
    // GetWindowTextA delivers ANSI bytes and the comparison is byte for byte.
    return {winplat::fromWide(u"Orvalis Job Moitor デバイスボード"),
            winplat::fromWide(u"Orvalis Job Moitor ﾃﾞﾊﾞｲｽﾎﾞｰﾄﾞ")};
}

}  // namespace

extern "C" int CmDisablePrintMonitor() {
    return ++disableCounter;
}

CMonIntf::CMonIntf() {
    version_.dwOSVersionInfoSize = sizeof version_;
    // The substitute matches neither platform constant: IsRunningJobMonitor then answers FALSE,
    // and SetJobInfo takes the user name from the current thread instead of the job.
    if (!GetVersionExA(&version_)) version_.dwPlatformId = 0xFFFFFFFF;
}

CMonIntf::~CMonIntf() {
    delete[] productKey_;
    delete[] viewerPath_;
    if (map_) CloseHandle(map_);
    if (mutex_) CloseHandle(mutex_);
}

// The mutex has a name, so all processes that open it share one, and it is kept across calls. The
// mapping is unnamed and made anew each time; another process reaches it only through a handle
// duplicated for it, as postHandle does.
BOOL CMonIntf::createMap() {
    if (!mutex_) mutex_ = CreateMutexA(nullptr, FALSE, kMonitorMutexName);
    if (map_) CloseHandle(map_);
    map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(_tagComMap),
                              nullptr);
    return map_ && mutex_;
}

// A null `productKey` is allowed: the map is made, but with no viewer path ExecuteViewer will
// refuse. A repeated call replaces both strings and the map.
BOOL CMonIntf::InitInterface(LPCSTR productKey) {
    if (disableCounter.load() != 0) return FALSE;
    delete[] productKey_;
    delete[] viewerPath_;
    productKey_ = viewerPath_ = nullptr;
    if (productKey) {
        productKey_ = duplicate(productKey);
        if (!productKey_) return FALSE;
        char path[MAX_PATH];
        // Reads the registry key named by productKey_, which is why that member is set first.
        int n = GetPopupMonitorPath(path, sizeof path);
        if (n == 0) return FALSE;
        viewerPath_ = duplicate(path);
        if (!viewerPath_) return FALSE;
    }
    if (!createMap()) {
        delete[] productKey_;
        productKey_ = nullptr;
        return FALSE;
    }
    return TRUE;
}

BOOL CMonIntf::InitInterfaceEx(LPCSTR viewerPath) {
    // Tested before anything is freed, so a refused call leaves the object as it was.
    if (disableCounter.load() != 0 || !viewerPath || !*viewerPath) return FALSE;
    delete[] productKey_;
    delete[] viewerPath_;
    productKey_ = nullptr;
    viewerPath_ = duplicate(viewerPath);
    return viewerPath_ && createMap();
}

// Returns the length without the terminator, or 0 on any failure, in which case `buffer` is not
// written.
int CMonIntf::GetPopupMonitorPath(LPSTR buffer, int size) {
    if (!productKey_ || !buffer || size <= 1) return 0;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, productKey_, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    char folder[260] = {}, viewer[260] = {};
    // One byte is held back from each size: registry strings may be stored without a terminator,
    // and the zeroed last byte then supplies it.
    DWORD folderSize = sizeof folder - 1, viewerSize = sizeof viewer - 1;
    bool ok = RegQueryValueExA(key, "InstallFolder", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(folder), &folderSize) == ERROR_SUCCESS &&
              *folder &&
              RegQueryValueExA(key, "Viewer", nullptr, nullptr, reinterpret_cast<BYTE*>(viewer),
                               &viewerSize) == ERROR_SUCCESS &&
              *viewer;
    RegCloseKey(key);
    if (!ok) return 0;
    std::string path = std::string(folder) + "\\" + viewer;
    // With a 260-byte buffer the longest path accepted is 258 characters, which takes 259 bytes
    // with its terminator.
    if (path.size() >= static_cast<size_t>(size - 1)) return 0;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}

// Starting the status monitor is left to the user's desktop: no process is made here.
HANDLE CMonIntf::CreateMonitorProcess(LPCSTR, DWORD* processId) {
    if (processId) *processId = 0;
    return nullptr;
}

// Returning FALSE ends the enumeration at the first match. window_ is written only on a match, so
// the caller must clear it beforehand.
BOOL CMonIntf::EnumWindowCallBack(HWND window, LPARAM self) {
    char name[kClassNameChars + 1] = {};
    GetClassNameA(window, name, sizeof name);
    if (std::strcmp(name, kMonitorWindowClass) != 0) return TRUE;
    reinterpret_cast<CMonIntf*>(self)->window_ = window;
    return FALSE;
}

BOOL CMonIntf::JobMonitorEnumWindowCallBack(HWND window, LPARAM self) {
    char title[kTitleChars + 1] = {};
    GetWindowTextA(window, title, sizeof title);
    for (auto& wanted : jobMonitorTitles()) {
        if (wanted != title) continue;
        reinterpret_cast<CMonIntf*>(self)->jobMonitorResult_ = TRUE;
        return FALSE;
    }
    return TRUE;
}

BOOL CMonIntf::RunningCheckOnNT() {
    jobMonitorResult_ = FALSE;
    // The return value is no use here, since EnumWindows also reports FALSE when the callback
    // stops it; the answer travels through jobMonitorResult_, which the callback only ever sets to
    // TRUE.
    EnumWindows(JobMonitorEnumWindowCallBack, reinterpret_cast<LPARAM>(this));
    return jobMonitorResult_;
}

BOOL CMonIntf::RunningCheckOn9x() {
    jobMonitorResult_ = GetModuleHandleA("joblister.exe") ? TRUE : FALSE;
    return jobMonitorResult_;
}

BOOL CMonIntf::IsRunningJobMonitor() {
    if (version_.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return RunningCheckOn9x();
    if (version_.dwPlatformId == VER_PLATFORM_WIN32_NT) return RunningCheckOnNT();
    return FALSE;
}

// Finds the window that MessagePost and postHandle send to, so it has to succeed before either can
// post. With `start` 0 it merely looks and returns TRUE even when no window was found; otherwise
// TRUE means that window_ is set.
BOOL CMonIntf::ExecuteViewer(int start) {
    char user[kUserNameSize] = {};
    DWORD size = sizeof user;
    if (!GetUserNameA(user, &size) || !*user || !viewerPath_) return FALSE;
    // Jobs handled in the system account are not shown.
    if (version_.dwPlatformId == VER_PLATFORM_WIN32_NT && lstrcmpiA(user, "system") == 0)
        return FALSE;
    if (IsRunningJobMonitor()) return FALSE;
    if (window_ && IsWindow(window_)) return TRUE;
    // A handle of a closed window must go before the search, which leaves window_ alone when it
    // finds nothing.
    window_ = nullptr;
    EnumWindows(EnumWindowCallBack, reinterpret_cast<LPARAM>(this));
    if (start == 0) return TRUE;
    if (!window_) {
        DWORD pid = 0;
        HANDLE process = CreateMonitorProcess(viewerPath_, &pid);
        if (!process) return FALSE;
        CloseHandle(process);
        EnumWindows(EnumWindowCallBack, reinterpret_cast<LPARAM>(this));
    }
    return window_ != nullptr;
}

// Runs `fill` on the mapped record while holding the monitor mutex. TRUE means that the record was
// reached; what `fill` managed to read from the spooler is not reported.
template <typename Fill>
BOOL CMonIntf::withMap(Fill fill, ULONG_PTR* view) {
    if (!mutex_ || !map_) return FALSE;
    DWORD wait = WaitForSingleObject(mutex_, kWriterMutexWaitMs);
    // An abandoned mutex may leave a half-written record behind. That does no harm to the writers
    // here, as each fill zeroes its part before writing it.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return FALSE;  // abandoned counts as ours
    auto* record = static_cast<_tagComMap*>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!record) {
        ReleaseMutex(mutex_);
        return FALSE;
    }
    if (view) *view = reinterpret_cast<ULONG_PTR>(record);
    fill(record);
    FlushViewOfFile(record, sizeof(_tagComMap));
    UnmapViewOfFile(record);
    ReleaseMutex(mutex_);
    return TRUE;
}

// Both parts are written under one hold of the mutex, so a reader that takes it too cannot see one
// job's printer part beside another job's record.
BOOL CMonIntf::SetJobInfoToMap(HANDLE printer, DWORD printerId, DWORD jobId, ULONG_PTR* view) {
    return withMap(
        [&](_tagComMap* record) {
            SetPrinterInfo(printer, printerId, jobId, record);
            SetJobInfo(printer, jobId, record);
        },
        view);
}

// Leaves the Job part of the record as the last SetJobInfoToMap wrote it.
BOOL CMonIntf::SetPrinterInfoToMap(LPCSTR portName) {
    return withMap([&](_tagComMap* record) { SetPrinterNameInfo(portName, record); });
}

BOOL CMonIntf::SetPrinterInfo(HANDLE printer, DWORD printerId, DWORD jobId, _tagComMap* record) {
    std::memset(record, 0, kJobPart);
    // The identifiers are stored before the spooler is asked, so they remain in the record even
    // when GetPrinterA fails and the names stay empty.
    record->JobId = jobId;
    record->PrinterId = printerId;
    auto info = portkit::readRecord(
        [&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterA(printer, 2, b, n, need); });
    if (info.empty()) return FALSE;
    // The strings lie inside the `info` buffer, so they are copied out before it goes.
    auto* p = reinterpret_cast<PRINTER_INFO_2A*>(info.data());
    if (p->pPrinterName) copyField(record->PrinterName, p->pPrinterName);
    if (p->pServerName) copyField(record->ServerName, p->pServerName);
    if (p->pPortName) copyField(record->PortName, p->pPortName);
    return TRUE;
}

BOOL CMonIntf::SetJobInfo(HANDLE printer, DWORD jobId, _tagComMap* record) {
    _TrJobInfo1& job = record->Job;
    std::memset(&job, 0, sizeof job);
    auto info = portkit::readRecord(
        [&](LPBYTE b, DWORD n, LPDWORD need) { return GetJobA(printer, jobId, 1, b, n, need); });
    if (info.empty()) return FALSE;
    auto* j = reinterpret_cast<JOB_INFO_1A*>(info.data());
    job.JobId = j->JobId;
    job.Status = j->Status;
    job.Priority = j->Priority;
    job.Position = j->Position;
    job.TotalPages = j->TotalPages;
    job.PagesPrinted = j->PagesPrinted;
    job.Submitted = j->Submitted;
    copyField(job.pPrinterName, j->pPrinterName);
    copyField(job.pMachineName, j->pMachineName);
    if (version_.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        copyField(job.pUserName, j->pUserName);
    } else {
        char user[kUserNameSize] = {};
        DWORD size = sizeof user;
        GetUserNameA(user, &size);
        copyField(job.pUserName, user);
    }
    copyField(job.pDocument, j->pDocument);
    copyField(job.pDatatype, j->pDatatype);
    copyField(job.pStatus, j->pStatus);
    // The device mode needs a level 2 record, hence the second query. Its failure is tolerated:
    // DevMode then keeps the zeroes from above.
    GetDevModeOnJob(printer, jobId, &job);
    return TRUE;
}

BOOL CMonIntf::GetDevModeOnJob(HANDLE printer, DWORD jobId, _TrJobInfo1* job) {
    auto info = portkit::readRecord(
        [&](LPBYTE b, DWORD n, LPDWORD need) { return GetJobA(printer, jobId, 2, b, n, need); });
    if (info.empty()) return FALSE;
    auto* j = reinterpret_cast<JOB_INFO_2A*>(info.data());
    if (!j->pDevMode) return FALSE;
    size_t available = static_cast<size_t>(j->pDevMode->dmSize) + j->pDevMode->dmDriverExtra;
    // A device mode of 100 + 20 bytes is copied as 120, and the last 28 bytes of the field stay
    // zero; one of 156 + 500 is cut to 148.
    std::memcpy(job->DevMode, j->pDevMode, std::min(kDevModeBytes, available));
    return TRUE;
}

// Takes the first local printer on the port, ignoring case. With no match it still returns TRUE
// and the names stay empty; JobId and PrinterId are zeroed in either case.
BOOL CMonIntf::SetPrinterNameInfo(LPCSTR portName, _tagComMap* record) {
    std::memset(record, 0, kJobPart);
    DWORD returned = 0;
    auto list = portkit::readRecord([&](LPBYTE b, DWORD n, LPDWORD need) {
        return EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, b, n, need, &returned);
    });
    auto* printers = reinterpret_cast<PRINTER_INFO_2A*>(list.data());
    // The list is tested as well as the count, because a failed read gives an empty list whatever
    // EnumPrintersA left in `returned`.
    for (DWORD i = 0; i < returned && !list.empty(); ++i) {
        if (!printers[i].pPortName ||
            lstrcmpiA(printers[i].pPortName, portName ? portName : "") != 0)
            continue;
        if (printers[i].pPrinterName) copyField(record->PrinterName, printers[i].pPrinterName);
        if (printers[i].pServerName) copyField(record->ServerName, printers[i].pServerName);
        copyField(record->PortName, printers[i].pPortName);
        break;
    }
    return TRUE;
}

BOOL CMonIntf::MessagePost(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!window_ || !IsWindow(window_)) return FALSE;
    return PostMessageA(window_, message, wParam, lParam);
}

// A handle's value has meaning only within its own process, so the record handle is first
// duplicated into the window's process and that value is posted. After a successful post the
// duplicate belongs to the receiver, which has to close it.
BOOL CMonIntf::postHandle(HANDLE recordHandle, UINT message, WPARAM wParam) {
    if (!window_ || !IsWindow(window_) || !recordHandle) return FALSE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window_, &pid);
    if (!pid) return FALSE;
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (!process) return FALSE;
    HANDLE there = nullptr;
    BOOL posted = FALSE;
    if (DuplicateHandle(GetCurrentProcess(), recordHandle, process, &there, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
        LPARAM value = reinterpret_cast<LPARAM>(there);
        // One retry; the || skips it after a success, so the message is not delivered twice.
        posted = PostMessageA(window_, message, wParam, value) ||
                 PostMessageA(window_, message, wParam, value);
        // A handle nobody will receive must not stay open in the status monitor.
        if (!posted)
            DuplicateHandle(process, there, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    }
    CloseHandle(process);
    return posted;
}

// The receiver gets the same memory, not a snapshot: fill the map before posting, and expect later
// writes to show there too.
BOOL CMonIntf::HandleMessagePost(UINT message, WPARAM wParam) {
    return postHandle(map_, message, wParam);
}
