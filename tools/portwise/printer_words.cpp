// The printer's values in words: Host Resources MIB statuses and error bits, the status
// monitor's one-phrase summary, the Printer MIB's supply levels and alert severities.
#include "printer_words.h"

#include <string>

namespace portwise {
namespace {

std::string numbered(const char* word, long value) {
    return std::string(word) + " (" + std::to_string(value) + ")";
}

}  // namespace

std::string deviceStatusText(LONG v) {
    static const char* const kWords[] = {"unknown", "running", "warning", "testing", "down"};
    return numbered(v >= 1 && v <= 5 ? kWords[v - 1] : "not a status", v);
}

std::string printerStatusText(LONG v) {
    static const char* const kWords[] = {"other", "unknown", "idle", "printing", "warmup"};
    return numbered(v >= 1 && v <= 5 ? kWords[v - 1] : "not a status", v);
}

// The first octet of hrPrinterDetectedErrorState, its first bit the highest.
std::string errorStateText(BYTE octet) {
    static const char* const kBits[] = {"lowPaper", "noPaper", "lowToner", "noToner",
                                        "doorOpen", "jammed",  "offline",  "serviceRequested"};
    std::string words;
    for (int bit = 0; bit < 8; ++bit)
        if (octet & (0x80 >> bit)) words += (words.empty() ? "" : ", ") + std::string(kBits[bit]);
    return words.empty() ? "none" : words;
}

// In one phrase, as the status monitor puts it: device status first, the error bits where the
// device warns or is down.
std::string summaryText(LONG device, LONG printer, BYTE octet) {
    auto fromErrors = [&]() -> std::string {
        static const char* const kWords[] = {"service requested", "offline",  "paper jam",
                                             "door open",         "no toner", "toner low",
                                             "no paper",          "paper low"};
        for (int bit = 0; bit < 8; ++bit)
            if (octet & (1 << bit)) return kWords[bit];
        return "no error";
    };
    switch (device) {
        case 2:
            return printer == 4 ? "printing" : "ready";
        case 3:
            return printer == 1 || printer == 3 || printer == 4 || printer == 5 ? fromErrors()
                                                                                : "not ready";
        case 5:
            return printer == 1 || printer == 3 ? fromErrors()
                   : printer == 5               ? "warming up"
                                                : "not ready";
        case 1:
        case 4:
            return "not ready";
        default:
            return "status unknown";
    }
}

std::string severityText(LONG v) {
    switch (v) {
        case 1:
            return "other";
        case 3:
            return "critical";
        case 4:
            return "warning";
        case 5:
            return "warning (binary change)";
        default:
            return numbered("severity", v);
    }
}

// A supply's level against its capacity; the Printer MIB's negative values have meanings.
std::string levelText(LONG level, LONG capacity, bool hasCapacity) {
    if (level == -3) return "some left";
    if (level == -2) return "unknown";
    if (level < 0) return "other";
    if (hasCapacity && capacity > 0)
        return std::to_string(static_cast<long long>(level) * 100 / capacity) + "% (" +
               std::to_string(level) + " of " + std::to_string(capacity) + ")";
    return std::to_string(level);
}

}  // namespace portwise
