// A printer's values in words: the one-phrase summary follows the device status first and takes
// the lowest error bit only where the device warns or is down; error bits and supply levels.
#include <gtest/gtest.h>

#include "printer_words.h"

namespace {

using portwise::errorStateText;
using portwise::levelText;
using portwise::summaryText;

TEST(PrinterWords, Summary) {
    const struct {
        LONG device, printer;
        BYTE octet;
        const char* says;
    } kCases[] = {
        {2, 4, 0x00, "printing"},          {2, 3, 0x40, "ready"},  // errors of a running device
        {3, 3, 0x44, "paper jam"},  // jammed and no paper: the lower bit first
        {3, 3, 0x00, "no error"},          {3, 2, 0x01, "not ready"},
        {5, 5, 0xFF, "warming up"},        {5, 1, 0x02, "offline"},
        {5, 4, 0x02, "not ready"},         {1, 3, 0x00, "not ready"},
        {4, 4, 0x00, "not ready"},         {0, 3, 0x00, "status unknown"},  // a failed read
        {6, 3, 0x00, "status unknown"},    {3, 5, 0x80, "paper low"},
        {3, 1, 0x01, "service requested"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(summaryText(c.device, c.printer, c.octet), c.says)
            << c.device << "/" << c.printer << "/" << int(c.octet);
}

TEST(PrinterWords, ErrorBitsAndLevels) {
    EXPECT_EQ(errorStateText(0x00), "none");
    EXPECT_EQ(errorStateText(0x44), "noPaper, jammed");
    EXPECT_EQ(errorStateText(0x81), "lowPaper, serviceRequested");
    const struct {
        LONG level, capacity;
        bool hasCapacity;
        const char* says;
    } kLevels[] = {
        {-3, 100, true, "some left"},
        {-2, 100, true, "unknown"},
        {-1, 100, true, "other"},
        {15, 100, true, "15% (15 of 100)"},
        {400, -2, true, "400"},
        {5, 0, true, "5"},
        {7, 0, false, "7"},
        {2000000000, 2100000000, true, "95% (2000000000 of 2100000000)"},
    };
    for (const auto& c : kLevels)
        EXPECT_EQ(levelText(c.level, c.capacity, c.hasCapacity), c.says) << c.level;
}

}  // namespace
