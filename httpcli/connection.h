// The sockets library (bound when httpcli loads) and the connection steps a request is made of:
// connect, send, readability tests, the liveness probe, receive, close. Every step goes through
// the connection core: every address of a name, sends and reads bounded without progress, an
// answer bounded in all, and the calling thread's "still wanted?" check consulted by every wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "httpcli/httpcli.h"
#include "win/winsock2.h"

namespace httpcli {

// Binds and starts the sockets library; false when it is missing or will not start.
bool startSockets();
void stopSockets();

// How long one readability test waits before it decides that nothing came (milliseconds): long
// enough for a server that refuses a request at once to be noticed, short enough per request.
// Requests wait that long only where it can spare something: before a block worth sparing, and
// for what is left of an answer on a kept connection.
constexpr DWORD kAnswerWaitMs = 20;
// The default of how long a connect, a response head or a piece of body may take to arrive, and
// how long a server that has stopped reading may keep the request from going on (a send that
// finds no room that long fails). A wait given kResponseWaitMs waits the calling thread's stall
// time instead (HttpSetTimeouts), and no longer than what is left of the answer time.
constexpr DWORD kResponseWaitMs = 180 * 1000;
// The default of how long one answer (response head and body) may take in all, from the first
// wait for it after the request's last send.
constexpr DWORD kAnswerTimeMs = 10 * 60 * 1000;

// The calling thread's check and time-outs (HttpSetStillWanted, HttpSetTimeouts).
HttpStillWanted setStillWanted(HttpStillWanted check);
HttpTimeouts setTimeouts(HttpTimeouts timeouts);

// A connected TCP stream to `port` of `host` (every address of the name, IPv6 too, each tried
// for the stall time); 0, or HTTP_ERR_RESOLVE, HTTP_ERR_SOCKET, HTTP_ERR_CONNECT or
// HTTP_ERR_NOT_WANTED.
int openConnectionTo(const char* host, USHORT port, SOCKET& out);
// What the calling thread's still-wanted check says now.
bool stillWanted();
// As openConnectionTo, to an IPv4 `address` (network order).
int openConnection(DWORD address, USHORT port, SOCKET& out);
// The code a failed step reports: a send, receive or connect failure (`code`) that came from a
// step of this thread that ended because the caller no longer wanted it, the server stopped
// reading, the answer took too long in all, or nothing came for the stall time, is reported as
// HTTP_ERR_NOT_WANTED, HTTP_ERR_STOPPED_READING, HTTP_ERR_ANSWER_TIME or HTTP_ERR_NO_ANSWER;
// any other code as it is.
int failureCode(int code);
// Shuts down the sending side and closes the socket.
void closeConnection(SOCKET socket);
// Ends the connection with a reset: what was sent is not taken for a complete request.
void abortConnection(SOCKET socket);
// While a request is not whole, any end of its connection is a reset, also the one the system
// makes when the process dies: a partial request never looks complete to the server. `on` false
// once the request is whole, so that a close after it is a normal one.
void resetOnClose(SOCKET socket, bool on);
// Sends every byte, each wait for room bounded by the stall time; false on any error.
bool sendAll(SOCKET socket, const char* data, size_t length);
// The OVERLAPPED that names a file offset.
inline OVERLAPPED overlappedAt(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Sends `head`, then `length` bytes of an open file from `offset`, as sendAll; false on any
// error.
bool sendFromFile(SOCKET socket, HANDLE file, uint64_t offset, size_t length, const char* head,
                  size_t headLength);
// 1 when the socket becomes readable within `milliseconds`, 0 when not, -1 on an error, when the
// caller no longer wants the request, or when the answer time ran out.
int waitReadable(SOCKET socket, DWORD milliseconds);
// One receive of at most `length` bytes (waiting for them as a kResponseWaitMs wait): the count,
// 0 at the end of the stream, -1 on an error.
int receiveSome(SOCKET socket, char* buffer, size_t length);

// Whether bytes from the server wait to be read, without blocking (a server that answered and
// then reset the connection still has its answer there).
bool bytesWaiting(SOCKET socket);

enum class Liveness { Alive, Gone, ProbeFailed };
// Peeks without blocking: data or nothing yet means alive; the end of the stream or a broken
// connection means gone.
Liveness probeConnection(SOCKET socket);

// The look-up of a name or dotted address: 1 and the address, else a sockets error code.
int resolveName(const char* name, DWORD* address);

}  // namespace httpcli
