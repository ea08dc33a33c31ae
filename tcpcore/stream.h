// The connection core's steps on one socket: connect over every address of a name, bounded sends
// (of memory or of a file) and reads, readability, the liveness probe, waiting until the peer has
// every byte, and the ends of a connection (normal, graceful, reset). Sockets are non-blocking
// from the connect on; every wait is bounded by a time without progress and asks the caller's
// Wanted check at least every kWantedSliceMs. Results are 0 or a code: the sockets' error, or one
// of the core's codes (reasons.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tcpcore/reasons.h"
#include "tcpcore/sockets.h"
#include "tcpcore/wanted.h"

namespace tcp {

// How long a connect to one address may wait for the peer's answer, by default.
constexpr DWORD kConnectWaitMs = 30 * 1000;
// How long a send may find no room, or a read find nothing, before it fails, by default.
constexpr DWORD kStallMs = 180 * 1000;
// The socket send buffer is enlarged to at least this (one the system made larger stays).
constexpr int kSendBufferSize = 16384;

// Source ports to connect from, tried in order while they are in use; then one the system
// chooses. {0, 0}: the system's choice only.
struct SourcePorts {
    USHORT first = 0, last = 0;
};

// A connected socket and the peer's address as text ("127.0.0.1", "::1").
struct Connected {
    SOCKET socket = INVALID_SOCKET;
    std::string address;
};

// Connects to `port` of `host`: a literal address, or every address the name resolves to (IPv6
// too where the library has getaddrinfo), each tried for at most `timeoutMs`. The socket is
// non-blocking, and ends with a reset when it is closed (also when the process dies) until
// resetOnClose(false). 0, or the error of the last address tried (its text in `out.address`).
DWORD connectTo(Sockets& sockets, const std::string& host, USHORT port, DWORD timeoutMs,
                Wanted& wanted, Connected& out, SourcePorts source = {});
// "address:port", or "[address]:port" for an IPv6 address.
std::string peerText(const std::string& address, USHORT port);

// Waits until the socket is readable (or writable): 0, kTimedOutCode after `timeoutMs`,
// kNotWantedCode, or the wait's error.
DWORD waitReady(Sockets& sockets, SOCKET s, bool forWriting, DWORD timeoutMs, Wanted& wanted);
// Sends every byte, waiting at most `stallMs` at a time for the peer to take more. 0, or
// kStoppedReadingCode, kNotWantedCode, kClosedCode, or the socket's error; `sent` counts what
// went out.
DWORD sendAll(Sockets& sockets, SOCKET s, const void* data, size_t size, DWORD stallMs,
              Wanted& wanted, size_t* sent = nullptr);
// Sends `length` bytes of an open file from `offset`, as sendAll; a file that ends early fails
// with ERROR_HANDLE_EOF.
DWORD sendFile(Sockets& sockets, SOCKET s, HANDLE file, uint64_t offset, uint64_t length,
               DWORD stallMs, Wanted& wanted, uint64_t* sent = nullptr);
// One receive of at most `length` bytes within `timeoutMs`: 0 and `got` > 0, kClosedCode at the
// end of the stream, kTimedOutCode, kNotWantedCode, or the socket's error.
DWORD receiveSome(Sockets& sockets, SOCKET s, char* buffer, size_t length, DWORD timeoutMs,
                  Wanted& wanted, size_t& got);
// Waits until the peer's TCP has acknowledged every byte sent, at most `stallMs` without
// progress. 0, kStoppedReadingCode, kNotWantedCode, kClosedCode, or the error that ended the
// connection (a reset).
DWORD waitAcknowledged(Sockets& sockets, SOCKET s, DWORD stallMs, Wanted& wanted);
// What ended a connection on which sending came to a stop: a reset or a close that came
// meanwhile, else kStoppedReadingCode.
DWORD whyStalled(Sockets& sockets, SOCKET s);
// Reads and drops what the peer still sends until it closes: 0 when it closed, else
// kTimedOutCode after `timeoutMs`, kNotWantedCode, or the error that ended the connection.
DWORD awaitClose(Sockets& sockets, SOCKET s, DWORD timeoutMs, Wanted& wanted);

// Whether bytes from the peer wait to be read (a peer that answered and then reset the
// connection still has its answer there).
bool bytesWaiting(Sockets& sockets, SOCKET s);
enum class Liveness { Alive, Gone, ProbeFailed };
// Data or nothing yet means alive; the end of the stream or a broken connection means gone.
Liveness probe(Sockets& sockets, SOCKET s);

// With `on`, a close ends the connection with a reset (linger 0); without, normally.
void resetOnClose(Sockets& sockets, SOCKET s, bool on);
// A normal end: what the peer sent is read first (a bounded amount), so that the close does not
// turn into a reset.
void closeNormally(Sockets& sockets, SOCKET s);
// The end after a successful exchange: the sending side shut down, what the peer still sends
// dropped until it closes (at most kCloseWaitMs, or until not wanted), then a normal close.
constexpr DWORD kCloseWaitMs = 10000;
void closeGracefully(Sockets& sockets, SOCKET s, Wanted& wanted);
// Ends the connection with a reset: the peer drops what it has of a request or document.
void abortConnection(Sockets& sockets, SOCKET s);

}  // namespace tcp
