// The record of the IPP transceive commands, byte-exact.
#pragma once

#include <cstddef>

#include "portkit/mail_settings.h"
#include "win/types.h"

#pragma pack(push, 1)
struct IppConfigRecord {
    WCHAR portName[1024];  // the printer's URL
    WCHAR userName[129];
    CHAR password[258];  // clear text
    WCHAR proxyServer[256];
    WCHAR proxyUserName[129];
    CHAR proxyPassword[258];  // clear text
    DWORD proxy;
    DWORD proxyPortNo;
    DWORD transferEncoding;
    DWORD validJobsWatch;  // the monitor's, for every port
    DWORD jobsInterval;    // the monitor's, for every port
    MailSettings mail;
    DWORD secondMethod;
    CHAR secondPrinter[1024];
};
#pragma pack(pop)

static_assert(sizeof(IppConfigRecord) == 5504);
static_assert(offsetof(IppConfigRecord, userName) == 2048);
static_assert(offsetof(IppConfigRecord, password) == 2306);
static_assert(offsetof(IppConfigRecord, proxyServer) == 2564);
static_assert(offsetof(IppConfigRecord, proxyUserName) == 3076);
static_assert(offsetof(IppConfigRecord, proxyPassword) == 3334);
static_assert(offsetof(IppConfigRecord, proxy) == 3592);
static_assert(offsetof(IppConfigRecord, proxyPortNo) == 3596);
static_assert(offsetof(IppConfigRecord, transferEncoding) == 3600);
static_assert(offsetof(IppConfigRecord, validJobsWatch) == 3604);
static_assert(offsetof(IppConfigRecord, jobsInterval) == 3608);
static_assert(offsetof(IppConfigRecord, mail) == 3612);
static_assert(offsetof(IppConfigRecord, secondMethod) == 4476);
static_assert(offsetof(IppConfigRecord, secondPrinter) == 4480);

constexpr DWORD kIppDefaultProxyPort = 8080;
constexpr DWORD kIppDefaultJobsInterval = 10;
// "SendTimeout" and "AnswerTimeout", seconds: the longest a request waits without progress, and
// the longest one answer of the printer may take in all.
constexpr DWORD kIppDefaultSendTimeout = 180;
constexpr DWORD kIppDefaultAnswerTimeout = 600;

// "TransferEncording": how a job goes to the printer.
constexpr DWORD kIppSpooled = 0;   // collected in a spool file first, sent with its length
constexpr DWORD kIppStreamed = 1;  // sent while the spooler writes it (chunked, unless a proxy)

// "Proxy": whether requests go through the proxy.
constexpr DWORD kIppDirect = 0;
constexpr DWORD kIppViaProxy = 1;
// "ValidJobsWatch": whether the printer's jobs are watched after they were sent.
constexpr DWORD kIppNoJobWatch = 0;
constexpr DWORD kIppWatchJobs = 1;
// "SecondMethod": when the second printer is offered; any other non-zero value offers it only
// when the printer does not answer.
constexpr DWORD kIppNoSecondPrinter = 0;
constexpr DWORD kIppSecondAlsoWhenBusy = 1;
