// What portwise says when something fails: the reason in words and what to do about it. The
// system's error numbers and texts are added only with the global --verbose option.
#pragma once

#include <string>

#include "win/windows.h"

namespace portwise {

// Set by "portwise --verbose ...".
extern bool verbose;

// What an error concerns, so that the message can name it.
struct Subject {
    std::string printer;
    std::string port;
    DWORD job = 0;
};

inline Subject onPrinter(const std::string& name) {
    return {name, {}, 0};
}
inline Subject onPort(const std::string& name) {
    return {{}, name, 0};
}
inline Subject onJob(const std::string& printer, DWORD job) {
    return {printer, {}, job};
}

// The reason for people, with " (system error N: text)" appended when verbose.
std::string explain(DWORD error, const Subject& subject = {});

// " (system error N: text)" when verbose, else empty.
std::string systemError(DWORD error);

// "WHAT: reason".
std::string failure(const std::string& what, DWORD error, const Subject& subject = {});

// The same for the calling thread's last error.
std::string lastError(const std::string& what, const Subject& subject = {});

// The spooler's own words when it does not answer.
extern const char* const kSpoolerNotRunning;

}  // namespace portwise
