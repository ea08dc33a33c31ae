// The error-mail options every port takes ("--mail-to", "--smtp", "--pop3", ...) and how a
// port's mail settings are shown.
#pragma once

#include <string>

#include "commands.h"
#include "portkit/mail_settings.h"

namespace portwise {

// Moves the mail options of args[from...] into `mail` and leaves the others in `rest`; empty, or
// why the options cannot be taken (then `mail` may be half changed: the caller drops it).
std::string takeMailOptions(const Args& args, size_t from, MailSettings& mail, Args& rest);

// Mail switched on needs somewhere to send to, and a POP3 log-in its server; empty, or why not.
std::string checkMailComplete(const MailSettings& mail);

// "mail: on" and the lines after it; the POP3 password only as "set" or "not set".
void printMailSettings(const MailSettings& mail);

// The mail settings of a port of any protocol, through the monitor; ERROR_SUCCESS or why not.
DWORD readPortMail(const std::string& port, MailSettings& mail);

// A password from FILE (its first line), from standard input for "-", or typed at the terminal
// for "prompt"; `error` says why not. `what` names it ("printer", "POP3").
std::string readPassword(const std::string& source, const std::string& what, std::string& error);

}  // namespace portwise
