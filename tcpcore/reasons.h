// Why a connection step ended, as values: the core's own codes (outside the Windows Sockets
// numbers, 10000 and up, and the system's) and the reason a code stands for.
#pragma once

#include "win/types.h"

namespace tcp {

constexpr DWORD kTimedOutCode = 0x20010001;        // an answer did not come in time
constexpr DWORD kClosedCode = 0x20010002;          // the peer closed its side of the connection
constexpr DWORD kNotWantedCode = 0x20010003;       // the caller no longer wanted the step
constexpr DWORD kStoppedReadingCode = 0x20010004;  // the peer took nothing for the stall time

enum class Reason {
    None,            // 0: the step succeeded
    StoppedReading,  // the peer took nothing more for the stall time
    Closed,          // the peer closed its side
    Reset,           // the peer (or the network) reset the connection
    Refused,         // nothing listens at the peer's port
    NoAnswer,        // the peer did not answer the connect in time, or cannot be reached
    TimedOut,        // an answer did not come in time
    NotWanted,       // the caller's "still wanted?" check said no
    Other,           // another sockets or system error
};

Reason reasonOf(DWORD code);
// The reason's name as a log shows it ("stopped reading", "reset", ...).
const char* reasonName(Reason reason);

// A wait ran out: for an answer, or for the peer to take more.
inline bool waitRanOut(DWORD code) {
    return code == kTimedOutCode || code == kStoppedReadingCode;
}

}  // namespace tcp
