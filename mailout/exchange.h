// One mail exchange over the connection core: the connect retried every 2 s until the time-out
// (a stop request ends the retries), then the dialogue driven reply by reply, every wait bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Told what an exchange does, line by line, for a person to follow: "connected to HOST:PORT",
// each command sent ("> HELO ..."; a password as "> PASS ****", the message by its size) and
// each reply ("< 250 OK"; every line of a multi-line one).
class Transcript {
public:
    virtual ~Transcript() = default;
    virtual void line(const std::string& text) = 0;
};

// Runs `dialogue` with the server. `stop` is asked while connecting; once connected the exchange
// runs to its end (its waits bounded by the time-out). `transcript`, when given, is told each step.
Outcome runExchange(tcp::Sockets& sockets, const Server& server, Dialogue& dialogue,
                    tcp::Wanted& stop, Transcript* transcript = nullptr);

// How a command sent shows in a transcript: without its line end, a password masked, and the
// message (more than one line) only by its size.
std::string sentForTranscript(const std::string& bytes);
// How a reply shows: its lines, each with its code ("250-first", "250 last"; "+OK text").
std::vector<std::string> replyForTranscript(ReplyKind kind, const Reply& reply);

}  // namespace mailout
