// The records of the LPR transceive commands, byte-exact: the port's settings and its mail
// settings.
#pragma once

#include <cstddef>

#include "win/types.h"

#pragma pack(push, 1)
// A port's error-mail settings, the same in every plug-in.
struct MailSettings {
    DWORD enableMail;
    CHAR sendTo[256];
    CHAR smtpServer[64];
    CHAR popServer[64];
    DWORD smtpPort;
    DWORD popPort;
    CHAR popUser[33];
    CHAR popPassword[33];
    BYTE padding1[2];
    DWORD timeout;
    DWORD enableUser;
    CHAR libraryPath[261];
    CHAR functionName[129];
    BYTE padding2[2];
};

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

static_assert(sizeof(MailSettings) == 864);
static_assert(offsetof(MailSettings, smtpPort) == 388);
static_assert(offsetof(MailSettings, timeout) == 464);
static_assert(offsetof(MailSettings, libraryPath) == 472);
static_assert(offsetof(MailSettings, functionName) == 733);
static_assert(sizeof(LprConfigRecord) == 1284);
static_assert(offsetof(LprConfigRecord, serverName) == 190);
static_assert(offsetof(LprConfigRecord, queueName) == 318);
static_assert(offsetof(LprConfigRecord, transferMode) == 384);
static_assert(offsetof(LprConfigRecord, mail) == 408);
static_assert(offsetof(LprConfigRecord, lprRetryTimeout) == 1272);
