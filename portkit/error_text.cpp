// The printer's own error text: one SNMP read of its detected error state, waited for in a modal
// dialog that never shows itself and pumps the messages the SNMP library's callbacks come by.
#include "portkit/error_text.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "portkit/internal.h"
#include "portkit/socket.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "ui/dialog.h"
#include "win/windows.h"

namespace {

// hrPrinterDetectedErrorState of the Host Resources MIB, as the MIB descriptions name it; the
// printer's row is the one with index 1.
constexpr DWORD kDetectedErrorState = 0x0002001E;
constexpr LONG kPrinterRow = 1;
constexpr WORD kCommunityIndex = 1;
constexpr WORD kAsnInteger = 0x02;
constexpr WORD kUdp = 17, kInet = 2;
// The printer has this long to answer, without a second try.
constexpr DWORD kReadTimeoutMs = 3000;
// The dialog ends itself this long after the read's own time-out, should no callback come.
constexpr UINT kDialogBackstopMs = kReadTimeoutMs + 2000;
// One query at a time in the process (the SNMP library's start and stop are the process's); a
// caller waits this long for the one before, then goes without the printer's text.
constexpr auto kQueueWait = std::chrono::milliseconds(4 * kReadTimeoutMs);
constexpr int kWaitDialog = 103;
constexpr UINT_PTR kBackstopTimer = 1;
// Texts of the conditions, by the bit of the error state's first byte (bit 0: service requested,
// ... bit 7: low paper); any other value has the last text.
constexpr UINT kFirstConditionText = 500, kOtherConditionText = 508;

// One read in progress. The callback finds it through `live`, so that a callback that comes
// after the wait gave up touches nothing.
struct Query {
    DWORD session = 0;
    HWND dialog = nullptr;
    bool answered = false;
    DWORD value = 0;
};
std::mutex liveLock;
std::map<ULONG_PTR, Query*> live;
ULONG_PTR lastQueryId = 0;
// The turn of the query that runs (a mutex and a flag rather than a timed mutex, whose timed
// lock the thread checker cannot follow).
std::mutex turnLock;
std::condition_variable turnFree;
bool turnTaken = false;

class QueryTurn {
public:
    QueryTurn() {
        std::unique_lock<std::mutex> hold(turnLock);
        held_ = turnFree.wait_for(hold, kQueueWait, [] { return !turnTaken; });
        if (held_) turnTaken = true;
    }
    ~QueryTurn() {
        if (!held_) return;
        {
            std::lock_guard<std::mutex> hold(turnLock);
            turnTaken = false;
        }
        turnFree.notify_one();
    }
    QueryTurn(const QueryTurn&) = delete;
    QueryTurn& operator=(const QueryTurn&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// The SNMP library, loaded on the first query (under the query turn) and kept: a system without
// it leaves only the error codes' own texts.
struct SnmpCalls {
    decltype(&OvMibInitialize) initialize = nullptr;
    decltype(&OvMibShutdown) shutdown = nullptr;
    decltype(&OvMibConfig) config = nullptr;
    decltype(&OvMibOpen) open = nullptr;
    decltype(&OvMibClose) close = nullptr;
    decltype(&OvMibReadTableObjects) readTableObjects = nullptr;
};
SnmpCalls snmp;
bool snmpTried = false;

template <typename Call>
void resolve(HMODULE module, const char* name, Call& call) {
    call = reinterpret_cast<Call>(GetProcAddress(module, name));
}

bool snmpLoaded() {
    if (snmpTried) return snmp.initialize != nullptr;
    snmpTried = true;
    HMODULE module = LoadLibraryA("snmpmgr.dll");
    if (!module) return false;
    SnmpCalls found;
    resolve(module, "OvMibInitialize", found.initialize);
    resolve(module, "OvMibShutdown", found.shutdown);
    resolve(module, "AuSnmpConfig", found.config);
    resolve(module, "OvMibOpen", found.open);
    resolve(module, "OvMibClose", found.close);
    resolve(module, "OvMibReadTableObjects", found.readTableObjects);
    if (!found.initialize || !found.shutdown || !found.config || !found.open || !found.close ||
        !found.readTableObjects) {
        FreeLibrary(module);
        return false;
    }
    snmp = found;
    return true;
}

void CALLBACK readDone(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results,
                       ULONG_PTR user) {
    std::lock_guard<std::mutex> hold(liveLock);
    auto found = live.find(user);
    if (found == live.end()) return;
    Query& query = *found->second;
    auto* items = static_cast<OvMibTableItem*>(results);
    // No answer, or no such object: no value. Any other success gives up to 4 bytes, the first
    // lowest.
    if (status >= 0 && status != OVMIB_E_TIMEOUT && status != OVMIB_E_NO_SUCH_NAME && items &&
        count > 0 && items[0].value) {
        const BYTE* bytes = ovMibValueBytes(items[0].value);
        DWORD value = 0;
        for (WORD i = 0; i < items[0].value->length && i < 4; ++i)
            value |= static_cast<DWORD>(bytes[i]) << (8 * i);
        query.value = value;
        query.answered = true;
    }
    if (query.dialog) EndDialog(query.dialog, 1);
}

INT_PTR CALLBACK waitDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            auto id = static_cast<ULONG_PTR>(lParam);
            DWORD session = 0;
            {
                std::lock_guard<std::mutex> hold(liveLock);
                auto found = live.find(id);
                if (found == live.end()) {
                    EndDialog(dialog, 0);
                    return TRUE;
                }
                found->second->dialog = dialog;
                session = found->second->session;
            }
            SetTimer(dialog, kBackstopTimer, kDialogBackstopMs, nullptr);
            struct {
                OvMibValue header;
                BYTE bytes[4];
            } row{{kAsnInteger, 4}, {}};
            LONG index = kPrinterRow;
            std::memcpy(row.bytes, &index, sizeof index);
            OvMibTableItem item{};
            item.column = kDetectedErrorState;
            item.indexCount = 1;
            item.index[0] = &row.header;
            if (snmp.readTableObjects(session, kCommunityIndex, 1, &item, readDone, id) != 0)
                EndDialog(dialog, 0);
            return TRUE;
        }
        case WM_SHOWWINDOW:
            // Nothing of this dialog is ever seen.
            if (wParam) ShowWindow(dialog, SW_HIDE);
            return TRUE;
        case WM_TIMER:
            if (wParam == kBackstopTimer) EndDialog(dialog, 0);
            return TRUE;
        case WM_DESTROY:
            KillTimer(dialog, kBackstopTimer);
            return FALSE;
    }
    (void)lParam;
    return FALSE;
}

// The printer's detected error state; false when it gave none.
bool askPrinter(const BYTE (&address)[4], DWORD* value) {
    QueryTurn turn;
    if (!turn.held() || !snmpLoaded()) return false;
    if (snmp.initialize() != 0) return false;
    Ovaddr agent{};
    agent.protocol = kUdp;
    agent.in.family = kInet;
    std::memcpy(agent.in.addr, address, 4);
    Query query;
    OvMibConfigRecord config{kReadTimeoutMs, 0};
    snmp.config(&config);
    if (snmp.open(0, 1, &agent, &query.session) == 0) {
        ULONG_PTR id;
        {
            std::lock_guard<std::mutex> hold(liveLock);
            id = ++lastQueryId;
            live[id] = &query;
        }
        DialogBoxParamA(portkit::resourceModule(), MAKEINTRESOURCEA(kWaitDialog), GetActiveWindow(),
                        waitDialogProc, static_cast<LPARAM>(id));
        {
            std::lock_guard<std::mutex> hold(liveLock);
            live.erase(id);
        }
        snmp.close(query.session);
    }
    snmp.shutdown();
    *value = query.value;
    return query.answered;
}

// Four decimal numbers 0-255 with single dots between them, in network order.
bool dottedAddress(LPCSTR text, BYTE (&address)[4]) {
    if (!text) return false;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return false;
        int value = 0, digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) value = value * 10 + (*p - '0');
        if (digits == 0 || value > 255) return false;
        address[part] = static_cast<BYTE>(value);
    }
    return *p == 0;
}

UINT conditionText(DWORD state) {
    for (UINT bit = 0; bit < 8; ++bit)
        if (state == (1u << bit)) return kFirstConditionText + bit;
    return kOtherConditionText;
}

// Copies `text` whole, or its longest run of whole characters that fits; the length written.
int copyText(const char* text, LPSTR buffer, DWORD size) {
    if (size == 0) return 0;
    buffer[0] = 0;
    mbsncpyNBytes(buffer, text, size - 1);
    size_t written = 0;
    while (written < size - 1 && buffer[written]) ++written;
    buffer[written] = 0;
    return static_cast<int>(written);
}

}  // namespace

extern "C" int CmErrorCnvToString(DWORD code, LPCSTR address, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    try {
        BYTE printer[4];
        DWORD state = 0;
        if (dottedAddress(address, printer) && askPrinter(printer, &state) && state != 0) {
            int length = LoadStringA(portkit::resourceModule(), conditionText(state), buffer,
                                     static_cast<int>(size));
            if (length > 0) return length;
            buffer[0] = 0;
        }
        CCmSockErr error;
        const char* text = error.ErrCodeToString(static_cast<int>(code));
        return text ? copyText(text, buffer, size) : 0;
    } catch (...) {
        buffer[0] = 0;
        return 0;
    }
}
