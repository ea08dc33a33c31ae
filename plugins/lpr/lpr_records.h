// The records of the LPR transceive commands, byte-exact: the port's settings and its mail
// settings.
#pragma once

#include <cstddef>

#include "portkit/mail_settings.h"
#include "win/types.h"

#pragma pack(push, 1)
struct LprConfigRecord {
    WCHAR portName[95];
    WCHAR serverName[64];
    WCHAR queueName[33];
    DWORD transferMode;
    DWORD banner;
    DWORD commandTimeout;
    DWORD dataTimeout;
    DWORD retryInterval;
    DWORD retryCount;
    MailSettings mail;
    DWORD lprRetryTimeout;
    DWORD lprRetryCount;
    DWORD retryInfinity;
};
#pragma pack(pop)

static_assert(sizeof(LprConfigRecord) == 1284);
static_assert(offsetof(LprConfigRecord, serverName) == 190);
static_assert(offsetof(LprConfigRecord, queueName) == 318);
static_assert(offsetof(LprConfigRecord, transferMode) == 384);
static_assert(offsetof(LprConfigRecord, mail) == 408);
static_assert(offsetof(LprConfigRecord, lprRetryTimeout) == 1272);

// "TransferMode": how a job goes to the LPD server.
constexpr DWORD kLprStreaming = 0;  // sent while the spooler writes it (a data file of no count)
constexpr DWORD kLprSpooled = 1;    // collected in a spool file first, sent with its exact count

// "Banner": whether the server is asked for a banner page.
constexpr DWORD kLprNoBanner = 0;
constexpr DWORD kLprBanner = 1;
