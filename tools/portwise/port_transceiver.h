// The port monitor's transceive calls as the port commands make them.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "messages.h"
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

// Record fields: UTF-16 text, zero-terminated and zero-padded, from and to UTF-8.
template <size_t N>
inline void setWide(WCHAR (&out)[N], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::u16string wide = winplat::utf8ToWide(text);
    std::memcpy(out, wide.data(), std::min(wide.size(), N - 1) * sizeof(WCHAR));
}

template <size_t N>
inline std::string wideText(const WCHAR (&f)[N]) {
    size_t n = 0;
    while (n < N && f[n]) ++n;
    return winplat::wideToUtf8(std::u16string(f, n));
}

// An option error of `command`: one it does not know is named as such.
inline int optionError(const std::string& error, const std::string& command) {
    static const std::string unknown = "unknown option '";
    if (error.rfind(unknown, 0) == 0) {
        size_t end = error.find('\'', unknown.size());
        return unknownOption(error.substr(unknown.size(), end - unknown.size()), command);
    }
    return fail(kExitUsage, error);
}

// The IPP port commands (ipp_port_command.cpp).
std::string applyIppOptions(const Args& args, size_t from, IppConfigRecord& record);
int addIpp(const Args& args);
int showIpp(Transceiver& xcv, const std::string& port);

}  // namespace portwise
