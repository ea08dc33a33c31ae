// CNsapi: the accounting hook. It loads the accounting add-on named in the registry, lets it fill
// a table of entry points, and forwards the monitor's port events to it.
#pragma once

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "portkit/utility.h"
#include "spooler/winsplp.h"

// The add-on's table, filled by its "TlyInitialize".
struct TallyTable {
    DWORD size;
    DWORD reserved;
    BOOL (*OpenPort)(LPCSTR portName, HANDLE* portHandle);
    BOOL (*ClosePort)(HANDLE port);
    BOOL(*StartDocPort)
    (HANDLE port, LPCSTR printerName, DWORD jobId, DWORD level, LPBYTE docInfo, LPBYTE networkInfo);
    BOOL(*WritePort)
    (HANDLE port, LPBYTE data, DWORD length, LPDWORD written, LPBYTE output, DWORD outputSize,
     LPDWORD outputLength);
    BOOL (*EndDocPort)(HANDLE port, LPBYTE jobEnd);
    BOOL (*WritePortResult)(HANDLE port, DWORD written);
    BYTE reservedTail[128];
};
typedef BOOL (*PFN_TlyInitialize)(TallyTable* table);

// Records handed to the add-on.
constexpr size_t kTallyNetworkInfoSize = 1152;  // port name text at 0 (511 max), address at 512
constexpr size_t kTallyNetworkAddressOffset = 512;
constexpr size_t kTallyJobEndSize = 132;  // status at 0
// Job outcomes for EndDocPort.
constexpr DWORD kTallyJobSent = 0, kTallyJobFailed = 1, kTallyJobRestarted = 2;

class PORTKIT_API CNsapi {
public:
    explicit CNsapi(PMONITORINIT init);
    virtual ~CNsapi();
    CNsapi(const CNsapi&) = delete;
    CNsapi& operator=(const CNsapi&) = delete;

    // Loads the add-on of "SOFTWARE\Tarel\Tally\Tally_ACCT" "LprPlugin"; TRUE also when there is
    // none or it refuses; FALSE when the named library does not load.
    BOOL Initialize(PMONITORINIT init);
    void Terminate();
    BOOL IsEnableNsapi() const;

    BOOL OpenPort(LPCSTR portName, HANDLE* portHandle);
    BOOL ClosePort(HANDLE port);
    // 0 vetoes the job. An add-on without this entry lets every job pass.
    BOOL StartDocPort(HANDLE port, LPCSTR printerName, DWORD jobId, DWORD level, LPBYTE docInfo,
                      LPCSTR portNameText, LPCSTR addressText);
    // The add-on may rewrite the data; GetEffectiveAddress then gives what the plug-in sends.
    // Each thread has its own buffer, so ports printing at the same time never share one.
    BOOL WritePort(HANDLE port, LPBYTE data, DWORD length, LPDWORD written);
    BOOL GetEffectiveAddress(LPBYTE* data, LPDWORD length);
    BOOL WritePortResult(HANDLE port, DWORD written);
    BOOL EndDocPort(HANDLE port, DWORD status);

private:
    struct WriteState {
        std::vector<BYTE> output;
        DWORD outputLength = 0;
        LPBYTE data = nullptr;
        DWORD length = 0;
    };
    WriteState& stateOfThisThread();

    TallyTable table_;
    PMONITORINIT init_;
    HMODULE addOn_ = nullptr;
    PFN_TlyInitialize entry_ = nullptr;
    std::mutex lock_;
    std::map<std::thread::id, WriteState> writes_;
};
