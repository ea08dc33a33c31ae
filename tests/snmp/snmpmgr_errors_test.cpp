// snmpmgr's error table: every code the manager returns or completes with has a text of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "snmp/snmpmgr/snmpmgr.h"

namespace {

// Checks a hand-written list of codes against the manager's error table in both directions. Each
// listed code must be negative and have a non-empty text; then a walk over the table collects
// codes, texts and names in sets, where a repeat shows up as a failed insert. The closing
// comparison of sets ties the two together, so a code added to the table must be added to this
// list as well.
TEST(SnmpmgrErrors, EveryCodeHasADistinctText) {
    // clang-format off
    const LONG codes[] = {
        OVMIB_E_TOO_BIG,         OVMIB_E_NO_SUCH_NAME,      OVMIB_E_BAD_VALUE,
        OVMIB_E_READ_ONLY,       OVMIB_E_INVALID,           OVMIB_E_UNEXPECTED,
        OVMIB_E_COLUMN_ORDER,    OVMIB_E_BAD_ANSWER,        OVMIB_E_TIMEOUT,
        OVMIB_E_ENDPOINT,        OVMIB_E_PENDING_FULL,      OVMIB_E_QUEUE_FULL,
        OVMIB_E_NULL_CONFIG,     OVMIB_E_SESSION_EXISTS,    OVMIB_E_NOT_OPEN,
        OVMIB_E_NULL_HANDLE,     OVMIB_E_TOO_MANY_MESSAGES, OVMIB_E_NO_REQUEST_ID,
        OVMIB_E_NO_SLOT,         OVMIB_E_COMMUNITY_INDEX,   OVMIB_E_CLOSING,
        OVMIB_E_COUNT_ZERO,      OVMIB_E_BUSY,              OVMIB_E_TOO_LARGE,
        OVMIB_E_NO_MEMORY,       OVMIB_E_STATE,             OVMIB_E_UNKNOWN_OBJECT,
        OVMIB_E_NAME,            OVMIB_E_COMMUNITY_FULL,    OVMIB_E_COMMUNITY_UNKNOWN,
        OVMIB_E_TRAP_PORT,       OVMIB_E_ALERTS_FULL,       OVMIB_E_ALERT_HANDLE,
        OVMIB_E_NOT_READY,
    };
    // clang-format on
    for (LONG code : codes) {
        const char* text = snmpmgr::errorText(code);
        // Stops the test here, since building a std::string from a null pointer in the next check
        // is undefined.
        ASSERT_NE(text, nullptr) << std::hex << code;
        EXPECT_NE(std::string(text), "") << std::hex << code;
        EXPECT_LT(code, 0) << "failures are negative";
    }
    std::set<LONG> seenCodes;
    std::set<std::string> seenTexts, seenNames;
    for (const snmpmgr::ErrorEntry& e : snmpmgr::errorTable()) {
        EXPECT_TRUE(seenCodes.insert(e.code).second) << e.name;
        EXPECT_TRUE(seenTexts.insert(e.text).second) << e.name;
        EXPECT_TRUE(seenNames.insert(e.name).second) << e.name;
    }
    // Fails for a code missing on either side, while a code listed twice above would go unnoticed
    // because the set merges it.
    EXPECT_EQ(seenCodes, std::set<LONG>(std::begin(codes), std::end(codes)));
    // genErr is the number callers know for invalid arguments; an undecodable answer is not it.
    EXPECT_EQ(OVMIB_E_GEN_ERR, OVMIB_E_INVALID);
    EXPECT_NE(OVMIB_E_BAD_ANSWER, OVMIB_E_GEN_ERR);
    EXPECT_EQ(snmpmgr::errorText(0), nullptr);
    EXPECT_EQ(snmpmgr::errorText(OVMIB_E_AGENT(6)), nullptr);
}

}  // namespace
