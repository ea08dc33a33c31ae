// A port's error-mail settings: the same record in every plug-in, handed to CmMailSend.
#pragma once

#include <cstddef>

#include "portkit/utility.h"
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

#pragma pack(pop)

static_assert(sizeof(MailSettings) == 864);
static_assert(offsetof(MailSettings, smtpPort) == 388);
static_assert(offsetof(MailSettings, timeout) == 464);
static_assert(offsetof(MailSettings, libraryPath) == 472);
static_assert(offsetof(MailSettings, functionName) == 733);

extern "C" {
// Hands an error report to the mail sender, which sends it with the port's settings on a thread
// of its own. 0 when the settings' mail is off (the mail sender is then not loaded) or the mail
// sender cannot be loaded; 0xFFFF when it failed inside; else what the mail sender answered
// (1: the mail was accepted).
PORTKIT_API WORD CmMailSend(const MailSettings* settings, LPCSTR text);
}
