// A UDP socket on a loopback port for the SNMP tests: an agent, a trap sender or a listener that
// reads what our code sends and answers whoever sent last.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace snmp_peers {

class UdpPeer {
public:
    // On `port` of 127.0.0.1, or a free one; bound() says whether the port could be had.
    explicit UdpPeer(int port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        socklen_t length = sizeof address;
        bound_ = fd_ >= 0 &&
                 bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        port_ = ntohs(address.sin_port);
    }
    ~UdpPeer() {
        if (fd_ >= 0) close(fd_);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool bound() const { return bound_; }
    int port() const { return port_; }
    // The address net-snmp's tools take.
    std::string target() const { return "udp:127.0.0.1:" + std::to_string(port_); }

    // The next datagram within `timeoutMs`, remembering its sender; empty on time-out.
    std::string receive(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return {};
        std::vector<char> buffer(65536);
        fromLength_ = sizeof from_;
        ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from_), &fromLength_);
        return n > 0 ? std::string(buffer.data(), n) : std::string();
    }
    // To the sender of the last datagram received (or the one `replyTo` named).
    bool answer(const std::string& datagram) {
        return sendto(fd_, datagram.data(), datagram.size(), 0,
                      reinterpret_cast<const sockaddr*>(&from_),
                      fromLength_) == static_cast<ssize_t>(datagram.size());
    }
    void sendTo(int port, const std::string& datagram) {
        sockaddr_in address = loopback(port);
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address);
    }
    // Answers from now on go to whoever `other` heard last.
    void replyTo(const UdpPeer& other) {
        from_ = other.from_;
        fromLength_ = other.fromLength_;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

    int fd_ = -1;
    int port_ = 0;
    bool bound_ = false;
    sockaddr_storage from_{};
    socklen_t fromLength_ = 0;
};

// A loopback UDP port that was free a moment ago, for an agent of a test to take; 0 when none
// could be had.
inline int freeUdpPort() {
    UdpPeer probe;
    return probe.bound() ? probe.port() : 0;
}

}  // namespace snmp_peers
