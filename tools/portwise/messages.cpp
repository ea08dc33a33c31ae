// The texts of failures for people.
#include "messages.h"

namespace portwise {

// Read by systemError each time a message is built, so setting it changes the messages made
// afterwards and not strings already returned.
bool verbose = false;

const char* const kSpoolerNotRunning = "the spooler is not running: `portwise spooler start`";

namespace {

// Wraps the name as it is: an apostrophe inside it is not escaped, so the result is for reading
// and not for a shell.
std::string quoted(const std::string& name) {
    return "'" + name + "'";
}

// The same code can mean different things, so the filled fields of the subject pick the sentence.
// An empty name or a job of 0 counts as not given.
std::string inWords(DWORD error, const Subject& s) {
    switch (error) {
        case ERROR_INVALID_PRINTER_NAME:
            return s.printer.empty() ? "no such printer; see `portwise printer list`"
                                     : "no printer named " + quoted(s.printer) +
                                           "; see `portwise printer list`";
        case ERROR_UNKNOWN_PORT:
            return s.port.empty()
                       ? "no such port; see `portwise port list`"
                       : "no port named " + quoted(s.port) + "; see `portwise port list`";
        case ERROR_NOT_FOUND:
            // Without a port name the text stays general, since a missing printer or job can give
            // this code too.
            if (!s.port.empty())
                return "no port named " + quoted(s.port) + "; see `portwise port list`";
            return "it was not found";
        case ERROR_INVALID_PARAMETER:
            // The job is tested before the port. onJob("Lab", 12) gives "no job 12 on printer
            // 'Lab'; see `portwise jobs Lab`".
            if (s.job)
                return "no job " + std::to_string(s.job) + " on printer " + quoted(s.printer) +
                       "; see `portwise jobs " + s.printer + "`";
            if (!s.port.empty())
                return "the port monitor refused the request for port " + quoted(s.port) +
                       "; check the name with `portwise port list`";
            return "a name or value given was refused as not valid";
        case ERROR_ACCESS_DENIED:
            return "only root or the spooler's user may change printers and ports";
        case ERROR_BUSY:
            return "it is in use right now; try again when it is free";
        case ERROR_UNKNOWN_PRINT_MONITOR:
            return "the port monitor is not registered with this instance: run `portwise install`";
        case RPC_S_SERVER_UNAVAILABLE:
            return kSpoolerNotRunning;
        case ERROR_DUP_NAME:
        case ERROR_ALREADY_EXISTS:
        case ERROR_PRINTER_ALREADY_EXISTS:
            return "that name is in use already";
        default:
            // Codes without a sentence above fall back to the system's own description, so the
            // result still says something about the error.
            return winplat::describeError(error);
    }
}

}  // namespace

std::string systemError(DWORD error) {
    // The empty result lets explain append it without a test of its own.
    if (!verbose) return {};
    return " (system error " + std::to_string(error) + ": " + winplat::describeError(error) + ")";
}

std::string explain(DWORD error, const Subject& subject) {
    return inWords(error, subject) + systemError(error);
}

std::string failure(const std::string& what, DWORD error, const Subject& subject) {
    return what + ": " + explain(error, subject);
}

// Reads the thread's last error on entry, so call it before any other system call that could
// replace that value.
std::string lastError(const std::string& what, const Subject& subject) {
    return failure(what, GetLastError(), subject);
}

}  // namespace portwise
