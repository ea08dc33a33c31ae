// A port's error-mail settings in its "ErrorEnv" key: one reader and one writer for every plug-in.
#pragma once

#include "plugins/frame/monitor_registry.h"
#include "portkit/mail_settings.h"

namespace frame {

// The settings of a port without an "ErrorEnv" key.
MailSettings defaultMailSettings();
// Reads "ErrorEnv" below the port's key; a port without one gets the defaults. The POP values
// are not kept in the key and stay empty.
MailSettings readMailSettings(const MonitorKey& port);
// Writes "ErrorEnv" below the port's key; false when a key or value could not be written.
bool writeMailSettings(const MonitorKey& port, const MailSettings& mail);
// Texts from outside (a transceive record) end within their fields.
void terminateMailTexts(MailSettings& mail);

}  // namespace frame
