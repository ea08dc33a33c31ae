// The reason a connection code stands for.
#include "tcpcore/reasons.h"

#include "win/winsock2.h"

namespace tcp {

// Sorts the codes a connection step returns into a few reasons and gives each reason a fixed text.
// Several sockets errors share one reason, and a code not listed becomes Other. Chained,
// WSAEHOSTUNREACH gives NoAnswer and then "no answer".
Reason reasonOf(DWORD code) {
    switch (code) {
        case 0:
            return Reason::None;
        case kStoppedReadingCode:
            return Reason::StoppedReading;
        case kClosedCode:
            return Reason::Closed;
        case kTimedOutCode:
            return Reason::TimedOut;
        case kNotWantedCode:
            return Reason::NotWanted;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
            return Reason::Reset;
        case WSAECONNREFUSED:
            return Reason::Refused;
        // The sockets' own timeout counts as NoAnswer; only the core's kTimedOutCode gives
        // TimedOut.
        case WSAETIMEDOUT:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
            return Reason::NoAnswer;
        default:
            return Reason::Other;
    }
}

const char* reasonName(Reason reason) {
    switch (reason) {
        case Reason::None:
            return "done";
        case Reason::StoppedReading:
            return "stopped reading";
        case Reason::Closed:
            return "closed";
        case Reason::Reset:
            return "reset";
        case Reason::Refused:
            return "refused";
        case Reason::NoAnswer:
            return "no answer";
        case Reason::TimedOut:
            return "timed out";
        case Reason::NotWanted:
            return "not wanted";
        // Leaves the switch so that Other and a value outside the enum both end at "failed";
        // having no default lets compilers warn about an unhandled enumerator.
        case Reason::Other:
            break;
    }
    return "failed";
}

}  // namespace tcp
