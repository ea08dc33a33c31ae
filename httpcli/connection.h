// The sockets library (Windows Sockets 1.1, bound when httpcli loads) and the connection steps
// a request is made of: connect, send, readability tests, the liveness probe, receive, close.
#pragma once

#include <cstddef>
#include <cstdint>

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
// How long a response head or a piece of body may take to arrive, and how long a server that
// has stopped reading may keep the request from going on (a send that finds no room that long
// fails).
constexpr DWORD kResponseWaitMs = 180 * 1000;

// A connected TCP stream to `address` (network order); 0, or HTTP_ERR_SOCKET or HTTP_ERR_CONNECT.
int openConnection(DWORD address, USHORT port, SOCKET& out);
// Shuts down the sending side and closes the socket.
void closeConnection(SOCKET socket);
// Ends the connection with a reset: what was sent is not taken for a complete request.
void abortConnection(SOCKET socket);
// While a request is not whole, any end of its connection is a reset, also the one the system
// makes when the process dies: a partial request never looks complete to the server. `on` false
// once the request is whole, so that a close after it is a normal one.
void resetOnClose(SOCKET socket, bool on);
// Shuts the receiving side of the connection down, and with `sending` the sending side too, from
// any thread: a wait for an answer on it returns, and with `sending` a send as well.
void shutdownConnection(SOCKET socket, bool sending);
// Sends every byte; false on any error other than "would block".
bool sendAll(SOCKET socket, const char* data, size_t length);
// The OVERLAPPED that names a file offset.
inline OVERLAPPED overlappedAt(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Sends `head`, then `length` bytes of an open file from `offset`, handed from the file to the
// socket by the kernel; false on any error.
bool sendFromFile(SOCKET socket, HANDLE file, uint64_t offset, size_t length, const char* head,
                  size_t headLength);
// 1 when the socket becomes readable within `milliseconds`, 0 when not, -1 on an error.
int waitReadable(SOCKET socket, DWORD milliseconds);
// One receive of at most `length` bytes: the count, 0 at the end of the stream, -1 on an error.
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
