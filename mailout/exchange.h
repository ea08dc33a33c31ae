// One mail exchange over the connection core: the connect retried every 2 s until the time-out
// (a stop request ends the retries), then the dialogue driven reply by reply, every wait bounded.
#pragma once

#include <cstdint>
#include <string>

#include "mailout/dialogue.h"
#include "tcpcore/sockets.h"
#include "tcpcore/wanted.h"

namespace mailout {

// Pause between two connect attempts to a server that did not take the connection.
constexpr uint32_t kConnectRetryMs = 2000;

struct Server {
    std::string host;
    unsigned short port = 0;
    uint32_t timeoutMs = 0;  // each wait for the server, and the connect retries in all
};

// Runs `dialogue` with the server. `stop` is asked while connecting; once connected the exchange
// runs to its end (its waits bounded by the time-out).
Outcome runExchange(tcp::Sockets& sockets, const Server& server, Dialogue& dialogue,
                    tcp::Wanted& stop);

}  // namespace mailout
