// The spooler's log: one line for each event worth keeping (a failed job, a retry, a failed
// request), in "spooler.log" of the instance's state folder and in the system log. It never takes
// a secret: callers give it ports, addresses, jobs and reasons only.
#pragma once

#include <string>

#include "win/types.h"

namespace winplat {

// Appends "<UTC time> <source>: <text>" to the log (the text's line breaks become spaces); a
// process that may not write the file still reaches the system log.
WINPLAT_API void logLine(const std::string& source, const std::string& text);
// The log file of the instance.
WINPLAT_API std::string logFile();

}  // namespace winplat
