// One TCP connection as an object over the core's socket steps.
#include "tcpcore/link.h"

namespace tcp {

// Carries one connection from connect to its end by handing the socket to the core's free
// functions, and remembers between calls whether bytes went out and whether the sending side is
// shut. The sending and receiving steps return 0 or an error code. finishSending replaces the
// reset ending with a normal one, and closeGracefully chooses its path by whether that shutdown
// happened. Each way of ending the connection sets the socket to INVALID_SOCKET, so ending it
// twice does nothing.
DWORD Link::connect(const std::string& host, USHORT port, DWORD timeoutMs, Wanted& wanted,
                    SourcePorts source) {
    abort();
    // close and abort leave sendingShut_ as it was; a stale true would make finishSending skip the
    // shutdown on the new connection.
    sentAnything_ = sendingShut_ = false;
    port_ = port;
    Connected made;
    DWORD error = connectTo(sockets_, host, port, timeoutMs, wanted, made, source);
    address_ = made.address;
    socket_ = made.socket;
    return error;
}

DWORD Link::send(const void* data, size_t size, DWORD stallMs, Wanted& wanted, size_t* sent) {
    size_t out = 0;
    DWORD error = sendAll(sockets_, socket_, data, size, stallMs, wanted, &out);
    // Goes by the count, not the error: a send that fails after 300 of 1000 bytes still sets the
    // flag.
    if (out) sentAnything_ = true;
    if (sent) *sent = out;
    return error;
}

DWORD Link::sendFile(HANDLE file, uint64_t offset, uint64_t length, DWORD stallMs,
                     Wanted& wanted, uint64_t* sent) {
    if (!connected()) return WSAENOTCONN;
    uint64_t out = 0;
    // The qualifier is needed, since the plain name would find this member and not the free
    // function.
    DWORD error = tcp::sendFile(sockets_, socket_, file, offset, length, stallMs, wanted, &out);
    if (out) sentAnything_ = true;
    if (sent) *sent = out;
    return error;
}

DWORD Link::receive(BYTE& byte, DWORD timeoutMs, Wanted& wanted) {
    size_t got = 0;
    char c = 0;
    DWORD error = tcp::receiveSome(sockets_, socket_, &c, 1, timeoutMs, wanted, got);
    // On an error the caller's byte keeps its old value.
    if (error == 0) byte = static_cast<BYTE>(c);
    return error;
}

DWORD Link::receiveSome(char* buffer, size_t length, DWORD timeoutMs, Wanted& wanted,
                        size_t& got) {
    return tcp::receiveSome(sockets_, socket_, buffer, length, timeoutMs, wanted, got);
}

DWORD Link::waitAcknowledged(DWORD stallMs, Wanted& wanted) {
    return tcp::waitAcknowledged(sockets_, socket_, stallMs, wanted);
}

DWORD Link::finishSending(DWORD stallMs, Wanted& wanted) {
    if (!connected()) return WSAENOTCONN;
    resetOnClose(sockets_, socket_, false);
    // A repeated call after a successful shutdown goes straight to the wait; after a failed one it
    // tries the shutdown again.
    if (!sendingShut_ && sockets_.shutdown(socket_, SD_SEND) != 0) {
        // An established connection that is not connected any more was ended by the peer.
        DWORD error = static_cast<DWORD>(sockets_.lastError());
        return error == WSAENOTCONN ? WSAECONNRESET : error;
    }
    sendingShut_ = true;
    return waitAcknowledged(stallMs, wanted);
}

DWORD Link::awaitClose(DWORD timeoutMs, Wanted& wanted) {
    return tcp::awaitClose(sockets_, socket_, timeoutMs, wanted);
}

void Link::closeGracefully(Wanted& wanted) {
    if (!connected()) return;
    if (sendingShut_) {
        resetOnClose(sockets_, socket_, false);
        // The result is ignored: whether the peer closed or the wait ended otherwise, the socket
        // is closed next.
        tcp::awaitClose(sockets_, socket_, kCloseWaitMs, wanted);
        tcp::closeNormally(sockets_, socket_);
    } else {
        tcp::closeGracefully(sockets_, socket_, wanted);
    }
    socket_ = INVALID_SOCKET;
    sendingShut_ = false;
}

void Link::close() {
    if (!connected()) return;
    closeNormally(sockets_, socket_);
    socket_ = INVALID_SOCKET;
}

void Link::abort() {
    if (!connected()) return;
    abortConnection(sockets_, socket_);
    socket_ = INVALID_SOCKET;
}

}  // namespace tcp
