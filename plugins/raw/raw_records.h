// The record of the RAW transceive commands, byte-exact.
#pragma once

#include <cstddef>

#include "portkit/mail_settings.h"
#include "win/types.h"

#pragma pack(push, 1)
// Holds one port's settings as a flat block without padding, so the asserts below fail the build
// when a field moves or changes size.
struct RawConfigRecord {
    WCHAR portName[1025];
    WCHAR portUI[9];
    DWORD portNr;
    DWORD dataTimeout;
    DWORD retryInterval;
    DWORD retryCount;
    MailSettings mail;
    DWORD retryInfinity;
};
#pragma pack(pop)

static_assert(sizeof(RawConfigRecord) == 2952);
static_assert(offsetof(RawConfigRecord, portUI) == 2050);
// (1025 + 9) two-byte characters end at 2068, where portNr starts.
static_assert(offsetof(RawConfigRecord, portNr) == 2068);
static_assert(offsetof(RawConfigRecord, mail) == 2084);
static_assert(offsetof(RawConfigRecord, retryInfinity) == 2948);

constexpr DWORD kRawDefaultPort = 9100;
constexpr DWORD kRawFaxPort = 9016;
