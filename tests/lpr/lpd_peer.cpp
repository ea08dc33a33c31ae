// The scripted LPD server: reads commands, subcommands and files the way RFC 1179 frames them.
#include "lpd_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace {

// Reads one byte; false at the end of the connection.
bool readByte(int fd, char& c) {
    return ::read(fd, &c, 1) == 1;
}

// Every byte read goes into `record`, the newline included, while `line` gets the text without it.
// False means the connection ended before a newline; the part read so far stays in both strings.
bool readLine(int fd, std::string& line, std::string& record) {
    line.clear();
    char c;
    while (readByte(fd, c)) {
        record += c;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

void ack(int fd, char value) {
    (void)!::write(fd, &value, 1);
}

}  // namespace

// Port 0 lets the system pick a free port, which getsockname reads back into `port_`. The
// accepting thread starts last, once the socket listens and the port is known.
ScriptedLpd::ScriptedLpd(int refusals, unsigned short port) : refusals_(refusals) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 8);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // Blocks until a client comes; the destructor's shutdown makes it fail, which ends the
            // thread.
            int client = ::accept(listen_, reinterpret_cast<sockaddr*>(&peer), &len);
            if (client < 0) return;
            std::lock_guard guard(lock_);
            connections_.emplace_back();
            sources_.push_back(ntohs(peer.sin_port));
            clients_.emplace_back([this, client] { serve(client); });
        }
    });
}

// The accepting thread is joined first, so `clients_` no longer grows while its threads are
// joined. Each of those reads until its client closes, so destruction waits for open connections.
ScriptedLpd::~ScriptedLpd() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : clients_) t.join();
    ::close(listen_);
}

void ScriptedLpd::serve(int client) {
    size_t index;
    {
        std::lock_guard guard(lock_);
        index = connections_.size() - 1;
    }
    std::string record, line;
    auto keep = [&] {
        std::lock_guard guard(lock_);
        connections_[index] = record;
    };
    // The receive-job command.
    if (readLine(client, line, record) && stalls_.fetch_sub(1) <= 0) {
        bool refuse = false;
        {
            std::lock_guard guard(lock_);
            // The first test keeps the counter from going below zero; with one refusal the first
            // command gets byte 1 and the next byte 0.
            refuse = refusals_ > 0 && refusals_-- > 0;
        }
        ack(client, refuse ? 1 : 0);
        // Subcommands: 0x02 control file, 0x03 data file, each "<count> <name>".
        while (!refuse && readLine(client, line, record)) {
            char kind = line.empty() ? 0 : line[0];
            unsigned long long count = std::strtoull(line.c_str() + 1, nullptr, 10);
            ack(client, 0);
            bool streamed =
                kind == 3 && count >= 100000000000ULL;  // a placeholder: data until the end
            char c;
            // Without a usable length no end of file can be seen, so the bytes up to the close are
            // taken and no second acknowledgement is sent.
            if (streamed || count == 0) {
                while (readByte(client, c)) record += c;
                break;
            }
            // A count of 5 means 6 bytes to read.
            unsigned long long left = count + 1;  // the file and its 0x00
            while (left > 0 && readByte(client, c)) record += c, --left;
            // A connection cut short leaves `left` above zero, and the file stays unacknowledged.
            if (left == 0) ack(client, 0);
        }
    }
    // Read to the end, as a server does after the job.
    char c;
    while (readByte(client, c)) record += c;
    // The bytes become visible to connections() only here, before `ended_` goes up, so a test that
    // waited for the connection finds its full record.
    keep();
    ::close(client);
    std::lock_guard guard(lock_);
    ++ended_;
    changed_.notify_all();
}

std::vector<unsigned short> ScriptedLpd::sourcePorts() {
    std::lock_guard guard(lock_);
    return sources_;
}

std::vector<std::string> ScriptedLpd::connections() {
    std::lock_guard guard(lock_);
    return connections_;
}

// Returns at once when enough connections have already ended, and false when the time runs out
// first.
bool ScriptedLpd::waitForConnections(size_t count, int seconds) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(seconds), [&] { return ended_ >= count; });
}
