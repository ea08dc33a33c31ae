// CCmSockErr: an error message with the printer's and the job's details, for error mail.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "portkit/internal.h"
#include "portkit/socket.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

// Keeps one heap-allocated message and lengthens it step by step. The text comes from an error
// code or from the caller, and printer details, job details and free text can then be appended in
// any order. Each addition is composed in a fixed work buffer and swapped in by replace, so the
// whole message is cut at 2047 characters when something is added. A null text is allowed and
// counts as empty. When the printer or job cannot be read, the message stays as it was.
constexpr size_t kLookupSize = 256;  // a message looked up by its code
constexpr size_t kWorkArea = 2048;   // a composed text, terminator included
constexpr int kHeadingString = 402;  // heading before the printer's details
constexpr int kHeadingChars = 127;

bool isSocketCode(int code) {
    // These are Winsock codes, whose texts come from the resources; 10060 is among them, while
    // 10072 goes to the system's own messages.
    return code == 10004 || code == 10009 || code == 10013 || code == 10014 || code == 10022 ||
           code == 10024 || (code >= 10035 && code <= 10071) || (code >= 10091 && code <= 10093) ||
           code == 10101;
}

char* duplicate(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    // Out of memory leaves no text, never an exception out of an exported call.
    char* copy = new (std::nothrow) char[n];
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// Reads one record with the size query first; empty when it cannot be read.

bool endsInLineFeed(const std::string& s) {
    return !s.empty() && s.back() == '\n';
}

// The submission time (UTC) in local time, formatted as asctime does; empty when it is not valid.
std::string submittedText(const SYSTEMTIME& submitted) {
    if (submitted.wYear < 1900 || submitted.wDay < 1 || submitted.wDay > 31 ||
        submitted.wMonth < 1 || submitted.wMonth > 12)
        return {};
    FILETIME utc, local;
    SYSTEMTIME st;
    if (!SystemTimeToFileTime(&submitted, &utc) || !FileTimeToLocalFileTime(&utc, &local) ||
        !FileTimeToSystemTime(&local, &st))
        return {};
    struct tm t {};
    // The year 2024 becomes 124 and January 0; a tm_isdst of -1 leaves mktime to work out daylight
    // saving.
    t.tm_year = st.wYear - 1900, t.tm_mon = st.wMonth - 1, t.tm_mday = st.wDay;
    t.tm_hour = st.wHour, t.tm_min = st.wMinute, t.tm_sec = st.wSecond, t.tm_isdst = -1;
    // mktime also fills in the weekday, which asctime_r prints.
    if (mktime(&t) == static_cast<time_t>(-1)) return {};
    char text[64];
    // The text ends in a line feed, so a block added after it needs none put in between.
    asctime_r(&t, text);
    return text;
}

}  // namespace

CCmSockErr::CCmSockErr() : text_(duplicate("")) {}
CCmSockErr::CCmSockErr(int code) {
    ErrCodeToString(code);
}
CCmSockErr::CCmSockErr(const char* text) : text_(duplicate(text)) {}
CCmSockErr::CCmSockErr(const CCmSockErr& other) : text_(duplicate(other.text_)) {}

CCmSockErr& CCmSockErr::operator=(const CCmSockErr& other) {
    if (this != &other) replace(other.text_);
    return *this;
}

CCmSockErr::~CCmSockErr() {
    delete[] text_;
}

void CCmSockErr::replace(const char* text) {
    // Copied before the old text goes, because the argument may point into it. If memory runs out,
    // the text becomes null.
    char* copy = duplicate(text);
    delete[] text_;
    text_ = copy;
}

const char* CCmSockErr::ErrCodeToString(int code) {
    char message[kLookupSize] = {};
    // The system message is fetched without arguments, so inserts such as %1 are left unexpanded.
    bool found = isSocketCode(code)
                     ? LoadStringA(portkit::resourceModule(), static_cast<UINT>(code), message,
                                   sizeof message) > 0
                     : FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(code), GetUserDefaultLangID(),
                                      message, sizeof message, nullptr) > 0;
    // A code with no message leaves the text null, and null is returned. Otherwise the returned
    // pointer belongs to this object and lasts until the text next changes.
    replace(found ? message : nullptr);
    return text_;
}

BOOL CCmSockErr::AddPrinterInfo(HANDLE printer) {
    try {
        auto info = portkit::readRecord(
            [&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterA(printer, 2, b, n, need); });
        if (info.empty()) return FALSE;
        // The name pointers lead into info, which must outlive the formatting below.
        auto* p = reinterpret_cast<PRINTER_INFO_2A*>(info.data());
        char heading[kHeadingChars + 1] = {};
        LoadStringA(portkit::resourceModule(), kHeadingString, heading, sizeof heading);
        // The heading joins the existing text directly; the line feed goes after it, and only if
        // there is text that does not end in one.
        std::string text = std::string(text_ ? text_ : "") + heading;
        if (!text.empty() && !endsInLineFeed(text)) text += "\n";
        char work[kWorkArea];
        std::snprintf(work, sizeof work,
                      "%sPrinter Name : %s\nPort Name    : %s\nDriver Name  : %s", text.c_str(),
                      p->pPrinterName ? p->pPrinterName : "", p->pPortName ? p->pPortName : "",
                      p->pDriverName ? p->pDriverName : "");
        replace(work);
        return TRUE;
    } catch (...) {  // out of memory
        return FALSE;
    }
}

BOOL CCmSockErr::AddJobInfo(HANDLE printer, DWORD jobId) {
    try {
        auto info = portkit::readRecord([&](LPBYTE b, DWORD n, LPDWORD need) {
            return GetJobA(printer, jobId, 1, b, n, need);
        });
        if (info.empty()) return FALSE;
        auto* job = reinterpret_cast<JOB_INFO_1A*>(info.data());
        std::string user = job->pUserName ? job->pUserName : "";
        OSVERSIONINFOA version{};
        version.dwOSVersionInfoSize = sizeof version;
        // On Windows 9x, or when the version cannot be read, the logged-on user replaces the
        // job's; a failed lookup leaves the name blank.
        if (!GetVersionExA(&version) || version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
            char logon[UNLEN + 1] = {};
            DWORD size = sizeof logon;
            user = GetUserNameA(logon, &size) ? logon : "";
        }
        std::string text = text_ ? text_ : "";
        if (!text.empty() && !endsInLineFeed(text)) text += "\n";
        char work[kWorkArea];
        std::snprintf(work, sizeof work,
                      "%sUser Name    : %s\nDocument Name: %s\nSubmitted    : %s", text.c_str(),
                      user.c_str(), job->pDocument ? job->pDocument : "",
                      submittedText(job->Submitted).c_str());
        replace(work);
        return TRUE;
    } catch (...) {  // out of memory
        return FALSE;
    }
}

BOOL CCmSockErr::AddString(const char* text) {
    char work[kWorkArea];
    // No line feed is put between the two texts, so "abc" followed by "def" gives "abcdef".
    std::snprintf(work, sizeof work, "%s%s", text_ ? text_ : "", text ? text : "");
    replace(work);
    return TRUE;
}

int CCmSockErr::GetLength() const {
    return text_ ? static_cast<int>(std::strlen(text_)) : 0;
}
