// The records the plug-ins share with the status monitor, and the messages that carry them.
#pragma once

#include <cstddef>

#include "win/types.h"

// Messages posted to the status monitor's window; wParam is the printer identifier.
constexpr UINT kMsgJobStart = 2049;         // lParam: job map handle
constexpr UINT kMsgJobChanged = 2050;       // lParam: job map handle
constexpr UINT kMsgTransferBegins = 2051;   // lParam: total bytes so far
constexpr UINT kMsgBytesSent = 2052;        // lParam: bytes since the last 2052
constexpr UINT kMsgTransferEnded = 2053;    // lParam: 0 sent, else failed or cancelled
constexpr UINT kMsgJobGrew = 2054;          // lParam: new total bytes
constexpr UINT kMsgPortDeleted = 2056;      // wParam 0, lParam: job map handle
constexpr UINT kMsgIppJobKnown = 2057;      // lParam: IPP record handle
constexpr UINT kMsgIppJobState = 2058;      // lParam: IPP record handle
constexpr UINT kMsgTransferRetried = 2059;  // lParam: total bytes

constexpr const char* kMonitorMutexName = "TarelMonitorMutex";
constexpr const char* kMonitorWindowClass = "TarelMonitorView";
constexpr size_t kMapTextSize = 128;

#pragma pack(push, 1)
struct _TrJobInfo1 {
    DWORD JobId;
    CHAR pPrinterName[kMapTextSize];
    CHAR pMachineName[kMapTextSize];
    CHAR pUserName[kMapTextSize];
    CHAR pDocument[kMapTextSize];
    CHAR pDatatype[kMapTextSize];
    CHAR pStatus[kMapTextSize];
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD TotalPages;
    DWORD PagesPrinted;
    SYSTEMTIME Submitted;
    BYTE DevMode[148];
};

struct _tagComMap {
    DWORD JobId;
    DWORD PrinterId;
    CHAR PrinterName[kMapTextSize];
    CHAR ServerName[kMapTextSize];
    CHAR PortName[kMapTextSize];
    DWORD IppJobSize;  // IPP: bytes, or 0xFFFFFFFF when sent chunked
    DWORD Reserved1;
    DWORD IppChunked;
    DWORD Reserved2;
    DWORD Reserved3;
    DWORD IppAddress;  // IPP: IPv4 address, network byte order
    _TrJobInfo1 Job;
};

struct _tagComIppJobMap {
    CHAR JobUri[1024];
    DWORD JobState;
    CHAR JobStateReason[kMapTextSize];
    CHAR PortName[kMapTextSize];
};
#pragma pack(pop)

static_assert(sizeof(_TrJobInfo1) == 956);
static_assert(offsetof(_TrJobInfo1, Status) == 772);
static_assert(offsetof(_TrJobInfo1, Submitted) == 792);
static_assert(offsetof(_TrJobInfo1, DevMode) == 808);
static_assert(sizeof(_tagComMap) == 1372);
static_assert(offsetof(_tagComMap, PortName) == 264);
static_assert(offsetof(_tagComMap, IppJobSize) == 392);
static_assert(offsetof(_tagComMap, IppAddress) == 412);
static_assert(offsetof(_tagComMap, Job) == 416);
static_assert(sizeof(_tagComIppJobMap) == 1284);
static_assert(offsetof(_tagComIppJobMap, JobState) == 1024);
static_assert(offsetof(_tagComIppJobMap, PortName) == 1156);
