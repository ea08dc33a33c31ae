// The spooler's log: a file in the state folder, written a whole line at a time, and syslog.
#include "win/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "win/files.h"

namespace winplat {

std::string logFile() {
    return stateFolder() + "/spooler.log";
}

void logLine(const std::string& source, const std::string& text) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("portwise", LOG_PID, LOG_LPR); });
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r') c = ' ';
    syslog(LOG_NOTICE, "%s: %s", source.c_str(), flat.c_str());
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    std::string line = std::string(stamp) + " " + source + ": " + flat + "\n";
    // One write of a line opened for appending: lines of several writers never interleave.
    // The log names ports, addresses and users: root's and the administrators' to read.
    int fd = open(logFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  stateFileMode());
    if (fd < 0) return;
    protectStateFile(fd);
    if (write(fd, line.data(), line.size()) < 0) { /* the system log has it */
    }
    close(fd);
}

}  // namespace winplat
