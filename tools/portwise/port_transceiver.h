// The port monitor's transceive calls as the port commands make them.
#pragma once

#include <string>
#include <vector>

#include "commands.h"
#include "plugins/ipp/ipp_records.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace portwise {

inline constexpr const char* kMonitorXcv = ",XcvMonitor Tarel Portwise 2.0";

class Transceiver {
public:
    bool open() {
        PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
        return OpenPrinterA(const_cast<LPSTR>(kMonitorXcv), &h_, &admin);
    }
    ~Transceiver() {
        if (h_) ClosePrinter(h_);
    }
    // The command's status, or the call's own error when it did not reach the monitor.
    DWORD call(const char16_t* command, const void* input, size_t inputSize, void* output,
               DWORD outputSize, DWORD* needed = nullptr) {
        DWORD need = 0, status = 0;
        std::vector<BYTE> in(static_cast<const BYTE*>(input),
                             static_cast<const BYTE*>(input) + inputSize);
        if (!XcvDataW(h_, command, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                      static_cast<PBYTE>(output), outputSize, &need, &status))
            return GetLastError();
        if (needed) *needed = need;
        return status;
    }

private:
    HANDLE h_ = nullptr;
};

inline std::string failure(const std::string& what, DWORD error) {
    return what + ": " + winplat::describeError(error) + " (" + std::to_string(error) + ")";
}

// The IPP port commands (ipp_port_command.cpp).
std::string applyIppOptions(const Args& args, size_t from, IppConfigRecord& record);
int addIpp(const Args& args);
int showIpp(Transceiver& xcv, const std::string& port);

}  // namespace portwise
