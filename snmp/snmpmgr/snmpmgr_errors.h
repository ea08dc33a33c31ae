// snmpmgr's results: one code per cause, each with a text (snmpmgr::errorText). Calls return
// them; completions carry 0, an agent's error status (0x80040000 | error-status), or one of the
// answer codes (no answer, an answer that cannot be decoded, one that answers something else).
#pragma once

#include <span>

#include "win/types.h"

#define SNMPMGR_API __attribute__((visibility("default")))

// An agent's error status in a completion: tooBig 1, noSuchName 2, badValue 3, readOnly 4,
// genErr 5.
constexpr LONG OVMIB_E_AGENT(LONG errorStatus) {
    return static_cast<LONG>(0x80040000u | static_cast<DWORD>(errorStatus));
}
inline constexpr LONG OVMIB_E_TOO_BIG = OVMIB_E_AGENT(1);
inline constexpr LONG OVMIB_E_NO_SUCH_NAME = OVMIB_E_AGENT(2);
inline constexpr LONG OVMIB_E_BAD_VALUE = OVMIB_E_AGENT(3);
inline constexpr LONG OVMIB_E_READ_ONLY = OVMIB_E_AGENT(4);
// A call's argument is not valid (a null pointer or callback, a value that cannot be encoded in
// its type, an index of the wrong type or number). The same number is the agent's genErr in a
// completion, which is where that one comes.
inline constexpr LONG OVMIB_E_INVALID = static_cast<LONG>(0x80040005u);
inline constexpr LONG OVMIB_E_GEN_ERR = OVMIB_E_AGENT(5);

// Completions without the agent's values.
inline constexpr LONG OVMIB_E_UNEXPECTED = static_cast<LONG>(0x800400FCu);    // names not asked
inline constexpr LONG OVMIB_E_COLUMN_ORDER = static_cast<LONG>(0x800400FDu);  // walk looped
inline constexpr LONG OVMIB_E_BAD_ANSWER = static_cast<LONG>(0x800400FEu);    // undecodable
inline constexpr LONG OVMIB_E_TIMEOUT = static_cast<LONG>(0x800400FFu);

inline constexpr LONG OVMIB_E_ENDPOINT = static_cast<LONG>(0x80041000u);
inline constexpr LONG OVMIB_E_PENDING_FULL = static_cast<LONG>(0x80041001u);
inline constexpr LONG OVMIB_E_QUEUE_FULL = static_cast<LONG>(0x80041002u);
inline constexpr LONG OVMIB_E_NULL_CONFIG = static_cast<LONG>(0x80041005u);
inline constexpr LONG OVMIB_E_SESSION_EXISTS = static_cast<LONG>(0x80042001u);
inline constexpr LONG OVMIB_E_NOT_OPEN = static_cast<LONG>(0x80042004u);
inline constexpr LONG OVMIB_E_NULL_HANDLE = static_cast<LONG>(0x80042006u);
inline constexpr LONG OVMIB_E_TOO_MANY_MESSAGES = static_cast<LONG>(0x80043002u);
inline constexpr LONG OVMIB_E_NO_REQUEST_ID = static_cast<LONG>(0x80043003u);
inline constexpr LONG OVMIB_E_NO_SLOT = static_cast<LONG>(0x80043004u);
inline constexpr LONG OVMIB_E_COMMUNITY_INDEX = static_cast<LONG>(0x80043007u);
inline constexpr LONG OVMIB_E_CLOSING = static_cast<LONG>(0x80043008u);
inline constexpr LONG OVMIB_E_COUNT_ZERO = static_cast<LONG>(0x80043009u);
inline constexpr LONG OVMIB_E_BUSY = static_cast<LONG>(0x80043012u);
// One object whose varbind alone makes a message longer than 480 bytes, or the columns of one
// walk that do not go in one message.
inline constexpr LONG OVMIB_E_TOO_LARGE = static_cast<LONG>(0x80043013u);
inline constexpr LONG OVMIB_E_NO_MEMORY = static_cast<LONG>(0x80044001u);
inline constexpr LONG OVMIB_E_STATE = static_cast<LONG>(0x80045002u);
inline constexpr LONG OVMIB_E_UNKNOWN_OBJECT = static_cast<LONG>(0x80046001u);
inline constexpr LONG OVMIB_E_NAME = static_cast<LONG>(0x80047001u);
inline constexpr LONG OVMIB_E_COMMUNITY_FULL = static_cast<LONG>(0x80047002u);
inline constexpr LONG OVMIB_E_COMMUNITY_UNKNOWN = static_cast<LONG>(0x80047003u);
// Traps: the listener could not be opened (its port taken by another program, or a family the
// transport does not carry),
// the subscriber list is full (64), an alert handle names no subscriber.
inline constexpr LONG OVMIB_E_TRAP_PORT = static_cast<LONG>(0x80048001u);
inline constexpr LONG OVMIB_E_ALERTS_FULL = static_cast<LONG>(0x80048002u);
inline constexpr LONG OVMIB_E_ALERT_HANDLE = static_cast<LONG>(0x80048003u);
inline constexpr LONG OVMIB_E_NOT_READY = static_cast<LONG>(0x8004F001u);

namespace snmpmgr {

struct ErrorEntry {
    LONG code;
    const char* name;  // the constant's name
    const char* text;  // what went wrong, for people
};

// The text of one of the codes above, or null for any other value.
SNMPMGR_API const char* errorText(LONG code);
// Every code with its name and text.
SNMPMGR_API std::span<const ErrorEntry> errorTable();

}  // namespace snmpmgr
