// An IPP request to a real printer in the httpcli tests, encoded here by hand, independent of
// the project's IPP codec.
#pragma once

#include <cstdint>
#include <string>

namespace ipp_request {

constexpr uint16_t kPrintJob = 0x0002;
constexpr uint16_t kGetPrinterAttributes = 0x000B;
constexpr uint16_t kServerErrorBusy = 0x0507;

inline void putAttribute(std::string& out, uint8_t tag, const std::string& name,
                         const std::string& value) {
    out += static_cast<char>(tag);
    out += static_cast<char>(name.size() >> 8);
    out += static_cast<char>(name.size() & 0xff);
    out += name;
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size() & 0xff);
    out += value;
}

// The operation part of a request; a Print-Job's document follows it.
inline std::string ippRequest(uint16_t operation, const std::string& printerUri,
                              const std::string& jobName, int id) {
    std::string out{'\x01', '\x01', static_cast<char>(operation >> 8),
                    static_cast<char>(operation & 0xff)};
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((id >> shift) & 0xff);
    out += '\x01';  // operation attributes
    putAttribute(out, 0x47, "attributes-charset", "utf-8");
    putAttribute(out, 0x48, "attributes-natural-language", "en");
    putAttribute(out, 0x45, "printer-uri", printerUri);
    putAttribute(out, 0x42, "requesting-user-name", "tester");
    if (operation == kPrintJob) {
        putAttribute(out, 0x42, "job-name", jobName);
        putAttribute(out, 0x49, "document-format", "application/postscript");
    }
    out += '\x03';  // end of attributes
    return out;
}

}  // namespace ipp_request
