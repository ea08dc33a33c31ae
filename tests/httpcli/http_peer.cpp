// The scripted HTTP server of the client tests.
#include "http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Plays the server's side of HTTP: one thread accepts clients and hands each, with an index from
// 0, to the script, which reads requests and sends answers through a PeerConnection. Its readers
// pull bytes through fill(), which appends them both to buffer_, from which the readers cut what
// they return, and to received_, which keeps the running total. A script must return before the
// next client is accepted, so connections are served in turn. lock_ guards the stop flag,
// connection count and active socket, which that thread shares with the test's.
bool PeerConnection::fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    received_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::string PeerConnection::readHead() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return "";
    std::string head = buffer_.substr(0, end + 4);
    // Bytes behind the blank line stay buffered, so a body that came along with the head is there
    // for readBody.
    buffer_.erase(0, end + 4);
    return head;
}

std::string PeerConnection::readBody(const std::string& head) {
    std::string body;
    size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) {
        size_t length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
        while (buffer_.size() < length)
            if (!fill()) return buffer_;
        body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return body;
    }
    for (;;) {  // chunked
        size_t lineEnd;
        while ((lineEnd = buffer_.find("\r\n")) == std::string::npos)
            if (!fill()) return body;
        size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
        // For "5\r\nhello\r\n", lineEnd is 1 and size 5: 10 bytes must be buffered, and the data
        // starts at 3.
        while (buffer_.size() < lineEnd + 2 + size + 2)
            if (!fill()) return body;
        body.append(buffer_, lineEnd + 2, size);
        buffer_.erase(0, lineEnd + 2 + size + 2);
        if (size == 0) return body;
    }
}

std::string PeerConnection::readToEnd() {
    while (fill()) {
    }
    std::string rest = buffer_;
    buffer_.clear();
    return rest;
}

void PeerConnection::send(const std::vector<std::string>& pieces, int pauseMs) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
        ::send(fd_, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
}

bool PeerConnection::readUntilReceived(size_t count) {
    // Counts from the connection's start, including a head that readHead has already cut from
    // buffer_.
    while (received_.size() < count)
        if (!fill()) return false;
    return true;
}

void PeerConnection::reset() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes the close send a reset instead of an orderly end.
    linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close();
}

void PeerConnection::endSending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PeerConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int loopbackListener(unsigned short& port, bool listening) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (listening) ::listen(listener, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Bound with port 0, the socket got its port from the system, hence the getsockname.
    port = ntohs(address.sin_port);
    return listener;
}

ScriptedHttpServer::ScriptedHttpServer(Script script, bool listening) : script_(std::move(script)) {
    listen_ = loopbackListener(port_, listening);
    if (listening) thread_ = std::thread([this] { run(); });
}

void ScriptedHttpServer::switchOn() {
    if (thread_.joinable()) return;
    ::listen(listen_, 16);
    thread_ = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    {
        // With flag and socket under one lock, run() either has its client shut down here or sees
        // the flag after accepting.
        std::lock_guard guard(lock_);
        stopping_ = true;
        // A script still reading from a client that has not closed ends here.
        if (active_ >= 0) ::shutdown(active_, SHUT_RDWR);
    }
    ::shutdown(listen_, SHUT_RDWR);
    // The thread polls listen_, so it must have ended before the descriptor is closed.
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
}

void ScriptedHttpServer::run() {
    for (int index = 0;; ++index) {
        pollfd waiting{listen_, POLLIN, 0};
        // The 100 ms timeout lets an idle thread notice stopping_.
        while (::poll(&waiting, 1, 100) == 0) {
            std::lock_guard guard(lock_);
            if (stopping_) return;
        }
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard guard(lock_);
            ++connections_;
            active_ = fd;
            if (stopping_) ::shutdown(fd, SHUT_RDWR);
        }
        PeerConnection connection(fd);
        script_(connection, index);
        // Clearing active_ and closing under one lock keeps the destructor from shutting down a
        // descriptor number this close has freed.
        std::lock_guard guard(lock_);
        active_ = -1;
        connection.close();
    }
}

int ScriptedHttpServer::connectionCount() {
    std::lock_guard guard(lock_);
    return connections_;
}

std::string sizedResponse(int status, const std::string& body, const std::string& extra) {
    // Each header line in extra must bring its own "\r\n"; the one after it ends the head.
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

ServerInfo serverInfo(const char* host, unsigned short port, const char* path) {
    ServerInfo s{};
    std::snprintf(s.host, sizeof s.host, "%s", host);
    s.port = port;
    std::snprintf(s.path, sizeof s.path, "%s", path);
    return s;
}
