// The number options of the port commands and the range each setting takes: every value is
// checked here before anything is sent to the monitor.
#pragma once

#include <string>

#include "win/windows.h"

namespace portwise {

struct OptionRange {
    const char* option;  // "--retry-interval"
    DWORD least, most;
    const char* unit;    // "seconds", or null
};

// The range of a number option; null when `option` is not one.
const OptionRange* optionRange(const std::string& option);

// Reads `text` as the value of `option` into `value`: empty when it is a number in the option's
// range, else why not (naming the option and its range).
std::string checkedNumber(const std::string& option, const std::string& text, DWORD& value);

}  // namespace portwise
