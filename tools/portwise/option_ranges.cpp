// The ranges of the port settings people may give.
#include "option_ranges.h"

#include <cstdlib>

namespace portwise {

namespace {

// Waits and intervals are in seconds; counts are attempts.
constexpr OptionRange kRanges[] = {
    {"--command-timeout", 1, 3600, "seconds"},   {"--data-timeout", 1, 3600, "seconds"},
    {"--retry-interval", 1, 3600, "seconds"},    {"--lpr-retry-timeout", 1, 3600, "seconds"},
    {"--retry-count", 0, 1000, nullptr},         {"--lpr-retry-count", 0, 1000, nullptr},
    {"--retry-infinity", 0, 1, nullptr},         {"--second-method", 0, 2, nullptr},
    {"--watch-jobs", 0, 1, nullptr},             {"--jobs-interval", 1, 3600, "seconds"},
    {"--port", 1, 65535, nullptr},               {"proxy port", 1, 65535, nullptr},
};

// Words the range by its width. 0 to 1 gives "0 or 1", 0 to 2 gives "0, 1 or 2", and 1 to 3600
// with a unit gives "1 to 3600 seconds".
std::string rangeText(const OptionRange& r) {
    std::string text;
    if (r.most - r.least == 1)
        text = std::to_string(r.least) + " or " + std::to_string(r.most);
    else if (r.most - r.least == 2)
        text = std::to_string(r.least) + ", " + std::to_string(r.least + 1) + " or " +
               std::to_string(r.most);
    else
        text = std::to_string(r.least) + " to " + std::to_string(r.most);
    return r.unit ? text + " " + r.unit : text;
}

}  // namespace

// The match is exact and case-sensitive. The pointer leads into the constant table, so callers may
// keep it and must not free it.
const OptionRange* optionRange(const std::string& option) {
    for (const OptionRange& r : kRanges)
        if (option == r.option) return &r;
    return nullptr;
}

// `value` is written only on success, so a refused text leaves the caller's earlier setting as it
// was.
std::string checkedNumber(const std::string& option, const std::string& text, DWORD& value) {
    const OptionRange* r = optionRange(option);
    if (!r) return "unknown option '" + option + "'";
    // strtoull would accept leading spaces and a sign, so the text is limited to digits first. Ten
    // digits reach at most 9999999999, which fits 64 bits without overflow.
    bool digits = !text.empty() && text.size() <= 10 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    // `digits` is tested again because the 0 put in for a malformed text is within range for
    // options that start at 0. Comparing before the cast matters too: 4294967297 would become 1 as
    // a DWORD.
    if (!digits || v < r->least || v > r->most)
        return "bad value '" + text + "' for " + option + ": give " + rangeText(*r);
    value = static_cast<DWORD>(v);
    return {};
}

}  // namespace portwise
