// One TCP connection as an object over the core's socket steps: it keeps the socket, the peer's
// address and whether anything went out, and ends with a reset unless what was sent is whole.
#pragma once

#include <string>

#include "tcpcore/stream.h"

namespace tcp {

class Link {
public:
    explicit Link(Sockets& sockets) : sockets_(sockets) {}
    ~Link() { abort(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects as connectTo (a connection already there is reset first); until finishSending
    // or a close, the end of the connection is a reset. 0, or the error of the last address.
    DWORD connect(const std::string& host, USHORT port, DWORD timeoutMs, Wanted& wanted,
                  SourcePorts source = {});
    // As tcp::sendAll.
    DWORD send(const void* data, size_t size, DWORD stallMs, Wanted& wanted,
               size_t* sent = nullptr);
    // As tcp::sendFile.
    DWORD sendFile(HANDLE file, uint64_t offset, uint64_t length, DWORD stallMs, Wanted& wanted,
                   uint64_t* sent = nullptr);
    // One byte from the peer within `timeoutMs`: 0 and the byte, kTimedOutCode, kClosedCode,
    // kNotWantedCode, or the socket's error.
    DWORD receive(BYTE& byte, DWORD timeoutMs, Wanted& wanted);
    // As tcp::receiveSome.
    DWORD receiveSome(char* buffer, size_t length, DWORD timeoutMs, Wanted& wanted, size_t& got);
    // As tcp::waitAcknowledged.
    DWORD waitAcknowledged(DWORD stallMs, Wanted& wanted);
    // The last byte of a whole document or request went out: from here a close (also that of a
    // dying process) is a normal one; the sending side is shut down and the wait is as
    // waitAcknowledged.
    DWORD finishSending(DWORD stallMs, Wanted& wanted);
    // As tcp::awaitClose.
    DWORD awaitClose(DWORD timeoutMs, Wanted& wanted);
    // As tcp::closeGracefully.
    void closeGracefully(Wanted& wanted);
    // As tcp::closeNormally.
    void close();
    // As tcp::abortConnection.
    void abort();

    bool connected() const { return socket_ != INVALID_SOCKET; }
    SOCKET socket() const { return socket_; }
    // Whether any byte went out on this connection.
    bool sentAnything() const { return sentAnything_; }
    // The peer's address as text ("127.0.0.1", "::1"), and with the port ("[::1]:9100").
    const std::string& address() const { return address_; }
    std::string peer() const { return peerText(address_, port_); }

private:
    Sockets& sockets_;
    SOCKET socket_ = INVALID_SOCKET;
    std::string address_;
    USHORT port_ = 0;
    bool sentAnything_ = false;
    bool sendingShut_ = false;
};

}  // namespace tcp
