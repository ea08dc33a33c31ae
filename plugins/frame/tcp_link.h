// One TCP connection to a printer through the port's sockets library: a connect that tries every
// address of the printer's name within a time-out, sends and reads whose waits are bounded and
// end when the job goes away, the graceful end of a complete document, and the abort of one that
// is not complete (a reset, so that the printer never takes part of a document for the whole).
#pragma once

#include <string>

#include "plugins/frame/job_watch.h"
#include "portkit/socket.h"

namespace frame {

// The link's own codes, apart from the sockets' (10000 and up) and the system's.
constexpr DWORD kTimeoutCode = 0x20010001;         // an answer did not come in time
constexpr DWORD kClosedCode = 0x20010002;          // the printer closed its side of the connection
constexpr DWORD kJobGoneCode = 0x20010003;         // the job went away while the link waited
constexpr DWORD kStoppedReadingCode = 0x20010004;  // the printer took nothing for the stall time
// A wait of the link ran out: for an answer, or for the printer to take more.
inline bool waitRanOut(DWORD code) {
    return code == kTimeoutCode || code == kStoppedReadingCode;
}

// The sockets library of a port: "ws2_32.dll" (Windows Sockets 2.2), else "wsock32.dll" (1.1);
// loaded and started at OpenPort, stopped at ClosePort.
class SocketLibrary : public CDSock {
public:
    ~SocketLibrary() override { stop(); }
    bool start();
    void stop();

private:
    bool started_ = false;
};

// Source ports to connect from, tried in order while they are in use; then one the system
// chooses. {0, 0}: the system's choice only.
struct SourcePorts {
    USHORT first = 0, last = 0;
};

class TcpLink {
public:
    explicit TcpLink(SocketLibrary& sockets) : sockets_(sockets) {}
    ~TcpLink() { abort(); }
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    // Connects to `port` of `host`: a literal address, or every address the name resolves to
    // (IPv6 too with Windows Sockets 2), each tried for at most `timeoutMs`. Until the document is
    // complete the connection is set to end with a reset when it is closed, also when the process
    // dies. 0, or the error of the last address tried.
    DWORD connect(const std::string& host, USHORT port, DWORD timeoutMs, JobWatch& watch,
                  SourcePorts source = {});
    // Sends every byte, waiting at most `stallMs` at a time for the printer to take more. 0, or
    // kStoppedReadingCode, kJobGoneCode, or the socket's error (a reset); `sent` counts what went
    // out.
    DWORD send(const void* data, size_t size, DWORD stallMs, JobWatch& watch,
               size_t* sent = nullptr);
    // One byte from the printer within `timeoutMs`: 0 and the byte, kTimeoutCode, kClosedCode when
    // the printer closed, kJobGoneCode, or the socket's error.
    DWORD receive(BYTE& byte, DWORD timeoutMs, JobWatch& watch);
    // Waits until the printer's TCP has acknowledged every byte sent, at most `stallMs` without
    // progress. 0, kStoppedReadingCode, kJobGoneCode, kClosedCode, or the error that ended the
    // connection (a reset).
    DWORD waitAcknowledged(DWORD stallMs, JobWatch& watch);
    // The last byte of a complete document went out: shuts the sending side down (a normal end)
    // and waits until every byte is acknowledged, as waitAcknowledged.
    DWORD finishSending(DWORD stallMs, JobWatch& watch);
    // Reads and drops what the printer still sends until it closes: 0 when it closed, else
    // kTimeoutCode after `timeoutMs`, kJobGoneCode, or the error that ended the connection.
    DWORD awaitClose(DWORD timeoutMs, JobWatch& watch);
    // Ends a connection after a successful exchange: the sending side shut down, what the printer
    // still sends dropped until it closes (at most 10 seconds, or until the job goes away), closed
    // as by close().
    void closeGracefully(JobWatch& watch);
    // Ends a connection whose document is whole with a normal close (what the printer sent is
    // read first, so that the close does not turn into a reset).
    void close();
    // Ends the connection with a reset: the printer drops what it has of the document.
    void abort();

    bool connected() const { return socket_ != INVALID_SOCKET; }
    // Whether any byte went out on this connection.
    bool sentAnything() const { return sentAnything_; }
    // The printer's address as text ("127.0.0.1", "::1"), and with the port ("[::1]:9100").
    const std::string& address() const { return address_; }
    std::string peer() const;

private:
    // Waits until the socket is ready: 0, or kTimeoutCode at the deadline, kJobGoneCode, or the
    // error of the wait.
    DWORD wait(bool forWriting, uint64_t deadlineMs, JobWatch& watch);
    DWORD connectOne(const sockaddr* to, int length, DWORD timeoutMs, JobWatch& watch,
                     SourcePorts source);
    DWORD lastError() { return static_cast<DWORD>(sockets_.WSAGetLastError()); }
    DWORD pendingError();
    // What ended a connection on which a send or the printer's acknowledgements came to a stop:
    // a reset or a close that came meanwhile, else kStoppedReadingCode.
    DWORD whyStalled();
    void setLinger(bool reset);
    void closeSocket();

    SocketLibrary& sockets_;
    SOCKET socket_ = INVALID_SOCKET;
    std::string address_;
    USHORT port_ = 0;
    bool sentAnything_ = false;
    bool sendingShut_ = false;
};

}  // namespace frame
