// A document printed the way an application prints it: StartDocPrinter, WritePrinter in pieces,
// EndDocPrinter; for the tests that send jobs through the spooler stand-in.
#pragma once

#include <algorithm>
#include <string>

#include "spooler/winspool.h"

namespace testing_support {

// Prints `data` on `printer` as document `name` in writes of `piece` bytes; the job's id.
inline DWORD printDocument(HANDLE printer, const std::string& data, const char* name,
                           size_t piece) {
    DOC_INFO_1A doc{const_cast<LPSTR>(name), nullptr, const_cast<LPSTR>("RAW")};
    DWORD id = StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
    for (size_t at = 0; at < data.size(); at += piece) {
        DWORD written = 0, n = static_cast<DWORD>(std::min(piece, data.size() - at));
        WritePrinter(printer, const_cast<char*>(data.data() + at), n, &written);
    }
    EndDocPrinter(printer);
    return id;
}

}  // namespace testing_support
