// Windows Sockets 1.1 ("wsock32.dll") bound for one exchange, as the connection core calls it.
#pragma once

#include <string>

#include "tcpcore/library_sockets.h"

namespace mailout {

class MailSockets final : public tcp::LibrarySockets {
public:
    // Loads and starts the library. 0, or the status number of what failed (no library or no
    // start: 11; a version other than 1.1: 12).
    int start();
    // The local host name as a HELO or Message-ID domain ("localhost" when there is none fit).
    std::string hostName();
};

}  // namespace mailout
