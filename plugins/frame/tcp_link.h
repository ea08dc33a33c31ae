// The TCP link of a port's job: the connection core's Link over the port's sockets library. It
// tries every address of the printer's name, bounds its sends and reads, ends its waits when the
// job goes away, and resets a connection whose document is not whole, so that the printer never
// takes part of a document for the whole.
#pragma once

#include "plugins/frame/job_watch.h"
#include "portkit/socket.h"
#include "tcpcore/link.h"

namespace frame {

// The link's own codes, apart from the sockets' (10000 and up) and the system's.
constexpr DWORD kTimeoutCode = tcp::kTimedOutCode;
constexpr DWORD kClosedCode = tcp::kClosedCode;
constexpr DWORD kJobGoneCode = tcp::kNotWantedCode;  // the job went away while the link waited
constexpr DWORD kStoppedReadingCode = tcp::kStoppedReadingCode;
using tcp::waitRanOut;
using tcp::SourcePorts;

// The sockets library of a port: "ws2_32.dll" (Windows Sockets 2.2), else "wsock32.dll" (1.1);
// loaded and started at OpenPort, stopped at ClosePort.
class SocketLibrary : public CDSock {
public:
    ~SocketLibrary() override { stop(); }
    bool start();
    void stop();
    // The library as the connection core calls it.
    tcp::Sockets& core() { return core_; }

private:
    bool started_ = false;
    tcp::SocketsOf<CDSock> core_{*this};
};

class TcpLink : public tcp::Link {
public:
    explicit TcpLink(SocketLibrary& sockets) : tcp::Link(sockets.core()) {}
};

}  // namespace frame
