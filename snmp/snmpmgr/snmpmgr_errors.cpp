// snmpmgr's error table: every code it returns or completes with, and its text.
#include "snmp/snmpmgr/snmpmgr_errors.h"

#include <iterator>

namespace snmpmgr {
namespace {

// Keeps one constant table of result codes, each with its constant's name and a text, and gives
// two views of it: a lookup by code and the whole table as a span. The macro's # operator takes
// its argument before expansion, so a row's name is the constant as spelled, not its number.
#define OVMIB_ENTRY(code, text) \
    { code, #code, text }

// OVMIB_E_GEN_ERR has no row because it equals OVMIB_E_INVALID: 0x80040000 | 5 is 0x80040005. One
// row serves both, so its text gives both meanings. A code added to the header needs a row here,
// or errorText returns null for it.
constexpr ErrorEntry kErrors[] = {
    OVMIB_ENTRY(OVMIB_E_TOO_BIG, "the agent's answer would be too big (tooBig)"),
    OVMIB_ENTRY(OVMIB_E_NO_SUCH_NAME, "the agent has no such object (noSuchName)"),
    OVMIB_ENTRY(OVMIB_E_BAD_VALUE, "the agent refused the value (badValue)"),
    OVMIB_ENTRY(OVMIB_E_READ_ONLY, "the agent's object cannot be written (readOnly)"),
    OVMIB_ENTRY(OVMIB_E_INVALID,
                "an argument is not valid; as a completion, the agent failed (genErr)"),
    OVMIB_ENTRY(OVMIB_E_UNEXPECTED, "the agent answered other objects than were asked"),
    OVMIB_ENTRY(OVMIB_E_COLUMN_ORDER, "the agent's answers in a column walk did not move on"),
    OVMIB_ENTRY(OVMIB_E_BAD_ANSWER, "the agent's answer could not be decoded"),
    OVMIB_ENTRY(OVMIB_E_TIMEOUT, "no answer after every retry"),
    OVMIB_ENTRY(OVMIB_E_ENDPOINT, "the endpoint is unknown, busy, or could not be opened"),
    OVMIB_ENTRY(OVMIB_E_PENDING_FULL, "100 messages are already waiting for answers"),
    OVMIB_ENTRY(OVMIB_E_QUEUE_FULL, "the agent's queue already holds 40 messages"),
    OVMIB_ENTRY(OVMIB_E_NULL_CONFIG, "no configuration record was given"),
    OVMIB_ENTRY(OVMIB_E_SESSION_EXISTS, "a session for this endpoint exists already"),
    OVMIB_ENTRY(OVMIB_E_NOT_OPEN, "the handle is not open"),
    OVMIB_ENTRY(OVMIB_E_NULL_HANDLE, "the handle is null"),
    OVMIB_ENTRY(OVMIB_E_TOO_MANY_MESSAGES, "the request needs more than 24 messages"),
    OVMIB_ENTRY(OVMIB_E_NO_REQUEST_ID, "the session has no free request id"),
    OVMIB_ENTRY(OVMIB_E_NO_SLOT, "the session already runs 32 requests"),
    OVMIB_ENTRY(OVMIB_E_COMMUNITY_INDEX, "the community index is not registered"),
    OVMIB_ENTRY(OVMIB_E_CLOSING, "the session is closing"),
    OVMIB_ENTRY(OVMIB_E_COUNT_ZERO, "the request names no objects"),
    OVMIB_ENTRY(OVMIB_E_BUSY, "the session already walks a column"),
    OVMIB_ENTRY(OVMIB_E_TOO_LARGE,
                "an object (or the columns of one walk) does not fit in one message"),
    OVMIB_ENTRY(OVMIB_E_NO_MEMORY, "out of memory"),
    OVMIB_ENTRY(OVMIB_E_STATE, "the engine is not started"),
    OVMIB_ENTRY(OVMIB_E_UNKNOWN_OBJECT, "the MIB descriptions do not know the object"),
    OVMIB_ENTRY(OVMIB_E_NAME, "the community name is too long, or the buffer too small"),
    OVMIB_ENTRY(OVMIB_E_COMMUNITY_FULL, "the community table is full"),
    OVMIB_ENTRY(OVMIB_E_COMMUNITY_UNKNOWN, "no community has this index"),
    OVMIB_ENTRY(OVMIB_E_TRAP_PORT,
                "the trap listener could not be opened (port in use, or family not carried)"),
    OVMIB_ENTRY(OVMIB_E_ALERTS_FULL, "64 alert subscribers are registered already"),
    OVMIB_ENTRY(OVMIB_E_ALERT_HANDLE, "the alert handle names no subscriber"),
    OVMIB_ENTRY(OVMIB_E_NOT_READY,
                "the engine is not started, or its worker did not answer within 30 seconds"),
};

#undef OVMIB_ENTRY

}  // namespace

// The result points to a string literal, so it lasts as long as the module is loaded and the
// caller must not free it.
const char* errorText(LONG code) {
    // The first match wins, so a second row with the same code would show in errorTable but never
    // be returned here.
    for (const ErrorEntry& e : kErrors)
        if (e.code == code) return e.text;
    // Success (0) ends here too, as does an agent status above 5, such as OVMIB_E_AGENT(6);
    // callers must check for null before printing.
    return nullptr;
}

// The span refers to the static array without copying, and std::size keeps its length right when
// rows are added.
std::span<const ErrorEntry> errorTable() {
    return {kErrors, std::size(kErrors)};
}

}  // namespace snmpmgr
