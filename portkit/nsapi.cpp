// The accounting hook.
#include "portkit/nsapi.h"

#include <cstring>
#include <new>
#include <string>

#include "win/windows.h"

namespace {

// Finds the optional add-on's path in the registry, loads the library and passes port events
// through the table it fills. An entry left null gets a fixed answer instead. Initialize comes
// before the port events. For each block of data WritePort runs first, and GetEffectiveAddress, on
// the same thread, then tells what to send: the caller's data or the add-on's rewritten copy.
constexpr const char* kAddOnKey = "SOFTWARE\\Tarel\\Tally\\Tally_ACCT";
constexpr const char* kAddOnValue = "LprPlugin";
constexpr size_t kMaxAddOnPath = 260;
constexpr size_t kOutputSlack = 256;  // room the add-on gets beyond the data it rewrites

// The add-on's path, through the spooler's callbacks when there is a monitor record.
std::string addOnPath(PMONITORINIT init) {
    if (init && init->pMonitorReg) {
        const MONITORREG* reg = init->pMonitorReg;
        HANDLE key = nullptr;
        std::u16string keyName = winplat::toWide(kAddOnKey);
        if (reg->fpOpenKey(reinterpret_cast<HANDLE>(HKEY_LOCAL_MACHINE), keyName.c_str(), KEY_READ,
                           &key, init->hSpooler) != ERROR_SUCCESS)
            return {};
        WCHAR path[260] = {};
        DWORD size = sizeof path, type = 0;
        LONG s = reg->fpQueryValue(key, u"LprPlugin", &type, reinterpret_cast<PBYTE>(path), &size,
                                   init->hSpooler);
        reg->fpCloseKey(key, init->hSpooler);
        if (s != ERROR_SUCCESS || type != REG_SZ) return {};
        std::string ansi =
            winplat::fromWide(std::u16string(path, std::char_traits<char16_t>::length(path)));
        // Checked after conversion, since narrow text can take more bytes than the wide text had
        // characters; the longest path accepted is 259.
        return ansi.size() < kMaxAddOnPath ? ansi : std::string();
    }
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAddOnKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    char path[kMaxAddOnPath] = {};
    // One byte is held back, so the zero-filled buffer ends in a terminator even when the stored
    // value has none.
    DWORD size = sizeof path - 1;
    LSTATUS s =
        RegQueryValueExA(key, kAddOnValue, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    return s == ERROR_SUCCESS ? std::string(path) : std::string();
}

}  // namespace

CNsapi::CNsapi(PMONITORINIT init) : init_(init) {
    std::memset(&table_, 0, sizeof table_);
    table_.size = sizeof table_;
}

CNsapi::~CNsapi() {
    Terminate();
}

BOOL CNsapi::Initialize(PMONITORINIT init) {
    init_ = init;
    std::string path = addOnPath(init);
    if (path.empty()) return TRUE;
    addOn_ = LoadLibraryA(path.c_str());
    if (!addOn_) return FALSE;
    entry_ = reinterpret_cast<PFN_TlyInitialize>(GetProcAddress(addOn_, "TlyInitialize"));
    if (!entry_ || !entry_(&table_)) {
        FreeLibrary(addOn_);
        addOn_ = nullptr;
        entry_ = nullptr;
        // An add-on that refused may still have filled some entries, and these would lead into the
        // library just freed.
        std::memset(&table_, 0, sizeof table_);
        table_.size = sizeof table_;
    }
    return TRUE;
}

void CNsapi::Terminate() {
    if (addOn_) FreeLibrary(addOn_);
    addOn_ = nullptr;
    entry_ = nullptr;
}

BOOL CNsapi::IsEnableNsapi() const {
    return addOn_ != nullptr;
}

BOOL CNsapi::OpenPort(LPCSTR portName, HANDLE* portHandle) {
    return table_.OpenPort ? table_.OpenPort(portName, portHandle) : FALSE;
}

BOOL CNsapi::ClosePort(HANDLE port) {
    return table_.ClosePort ? table_.ClosePort(port) : FALSE;
}

BOOL CNsapi::StartDocPort(HANDLE port, LPCSTR printerName, DWORD jobId, DWORD level, LPBYTE docInfo,
                          LPCSTR portNameText, LPCSTR addressText) {
    if (!table_.StartDocPort) return TRUE;  // an add-on that does not look at jobs vetoes none
    // Zero filling and the copy limits keep both texts terminated: at most 511 characters (512 -
    // 1) and 639 (1152 - 512 - 1).
    BYTE network[kTallyNetworkInfoSize] = {};
    if (portNameText)
        std::strncpy(reinterpret_cast<char*>(network), portNameText,
                     kTallyNetworkAddressOffset - 1);
    if (addressText)
        std::strncpy(reinterpret_cast<char*>(network + kTallyNetworkAddressOffset), addressText,
                     kTallyNetworkInfoSize - kTallyNetworkAddressOffset - 1);
    return table_.StartDocPort(port, printerName, jobId, level, docInfo, network);
}

CNsapi::WriteState& CNsapi::stateOfThisThread() {
    // The lock covers only the lookup; the record is then used without it, because each thread
    // reaches only its own.
    std::lock_guard guard(lock_);
    return writes_[std::this_thread::get_id()];  // map nodes stay put while others are added
}

BOOL CNsapi::WritePort(HANDLE port, LPBYTE data, DWORD length, LPDWORD written) {
    WriteState& state = stateOfThisThread();
    // Set first, so that GetEffectiveAddress yields the caller's data when the add-on has no
    // entry, rewrites nothing or no buffer can be had.
    state.data = data;
    state.length = length;
    if (!table_.WritePort) return TRUE;  // nothing to rewrite: the spooler's data go out
    try {
        // The buffer only grows: 1000 bytes of data need at least 1256, and a later block of 500
        // reuses them.
        if (state.output.size() < static_cast<size_t>(length) + kOutputSlack)
            state.output.resize(static_cast<size_t>(length) + kOutputSlack);
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
    state.outputLength = 0;
    BOOL result = table_.WritePort(port, data, length, written, state.output.data(),
                                   static_cast<DWORD>(state.output.size()), &state.outputLength);
    if (state.outputLength) {
        state.data = state.output.data();
        // A reported length beyond the buffer is cut to it, so 2000 against 1256 bytes gives 1256.
        state.length = std::min<DWORD>(state.outputLength, static_cast<DWORD>(state.output.size()));
    }
    return result;
}

BOOL CNsapi::GetEffectiveAddress(LPBYTE* data, LPDWORD length) {
    // A thread that has not called WritePort gets null and 0. A rewritten block lasts until this
    // thread's next WritePort.
    WriteState& state = stateOfThisThread();
    *data = state.data;
    *length = state.length;
    return TRUE;
}

BOOL CNsapi::WritePortResult(HANDLE port, DWORD written) {
    return table_.WritePortResult ? table_.WritePortResult(port, written) : FALSE;
}

BOOL CNsapi::EndDocPort(HANDLE port, DWORD status) {
    if (!table_.EndDocPort) return FALSE;
    BYTE jobEnd[kTallyJobEndSize] = {};
    // The status fills the first four bytes and the other 128 stay zero.
    std::memcpy(jobEnd, &status, sizeof status);
    return table_.EndDocPort(port, jobEnd);
}
