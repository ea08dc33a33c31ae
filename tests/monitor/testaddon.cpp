// A test accounting add-on. ADDON_MODE chooses what it does: "watch" records, "veto" refuses every
// job at StartDocPort, "rewrite" sends "<n bytes>" in place of each piece, "blind" fills no
// StartDocPort and no WritePort. Calls are logged to ADDON_LOG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "portkit/nsapi.h"

namespace {

// Plays an accounting add-on whose behaviour the environment selects. TlyInitialize fills the
// caller's table with the functions below, and calls through that table then append a line to the
// log. ADDON_MODE is read afresh at each use, so "veto" and "rewrite" follow the value at the time
// of the call, while "blind" counts only during TlyInitialize. An unset variable means "watch".
std::string mode() {
    const char* m = std::getenv("ADDON_MODE");
    return m ? m : "watch";
}

void log(const std::string& line) {
    if (const char* path = std::getenv("ADDON_LOG"))
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
}

BOOL openPort(LPCSTR name, HANDLE*) {
    log(std::string("open ") + name);
    return TRUE;
}
BOOL closePort(HANDLE) {
    log("close");
    return TRUE;
}
BOOL startDocPort(HANDLE, LPCSTR printer, DWORD job, DWORD, LPBYTE, LPBYTE network) {
    // The network block holds two strings: the port at its start and the address at
    // kTallyNetworkAddressOffset.
    log(std::string("start ") + printer + " job=" + std::to_string(job) +
        " port=" + reinterpret_cast<char*>(network) +
        " address=" + reinterpret_cast<char*>(network + kTallyNetworkAddressOffset));
    // The line is logged first, so a refused job still leaves its "start" entry.
    return mode() != "veto";
}
BOOL writePort(HANDLE, LPBYTE, DWORD length, LPDWORD, LPBYTE output, DWORD outputSize,
               LPDWORD outputLength) {
    log("write " + std::to_string(length));
    if (mode() == "rewrite") {
        std::string text = "<" + std::to_string(length) + " bytes>";
        // A length of 100 gives "<100 bytes>", 11 characters. If they don't fit, output and
        // *outputLength stay as the caller set them.
        if (text.size() <= outputSize) {
            std::memcpy(output, text.data(), text.size());
            *outputLength = static_cast<DWORD>(text.size());
        }
    }
    return TRUE;
}
BOOL endDocPort(HANDLE, LPBYTE jobEnd) {
    DWORD status;
    std::memcpy(&status, jobEnd, 4);
    log("end " + std::to_string(status));
    return TRUE;
}
BOOL writePortResult(HANDLE, DWORD written) {
    log("result " + std::to_string(written));
    return TRUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL TlyInitialize(TallyTable* table) {
    if (!table || table->size != sizeof(TallyTable)) return FALSE;
    table->OpenPort = openPort;
    table->ClosePort = closePort;
    table->EndDocPort = endDocPort;
    table->WritePortResult = writePortResult;
    if (mode() != "blind") {
        table->StartDocPort = startDocPort;
        table->WritePort = writePort;
    }
    return TRUE;
}
