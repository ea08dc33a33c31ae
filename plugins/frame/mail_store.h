// A port's error-mail settings in its "ErrorEnv" key: one reader and one writer for every plug-in.
#pragma once

#include "plugins/frame/monitor_registry.h"
#include "portkit/mail_settings.h"

namespace frame {

// The settings of a port without an "ErrorEnv" key.
MailSettings defaultMailSettings();
// Reads "ErrorEnv" below the port's key; a port without one gets the defaults. The POP3 log-in
// is kept there too while a POP3 server is named, its password sealed ("POP Password",
// REG_BINARY); one that does not open here reads as empty.
MailSettings readMailSettings(const MonitorKey& port);
// Writes "ErrorEnv" below the port's key; false when a key or value could not be written. A POP3
// user and password without a POP3 server are not kept.
bool writeMailSettings(const MonitorKey& port, const MailSettings& mail);
// Texts from outside (a transceive record) end within their fields.
void terminateMailTexts(MailSettings& mail);

}  // namespace frame
