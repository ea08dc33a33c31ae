// The scripted faulty peer: accepts on loopback and serves each connection as an LPD server or a
// RAW printer with the fault it was given.
#include "fault_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace testing_support {

namespace {

// A data file announced with at least this count (or with 0) runs until the client's FIN.
constexpr unsigned long long kStreamedCount = 100000000000ULL;
// The most one read takes from a socket.
constexpr size_t kChunk = 64 * 1024;
constexpr int kBacklog = 16;
constexpr uint64_t kUntilEnd = UINT64_MAX;
const std::string_view kAck("\0", 1);
const std::string_view kRefusal("\1", 1);

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

// One accepted connection, served on its own thread.
class FaultPeer::Session {
public:
    Session(FaultPeer& peer, size_t index, int fd, Fault fault)
        : peer_(peer), options_(peer.options_), index_(index), fd_(fd), fault_(fault) {}

    void run() {
        if (options_.role == PeerRole::kLpd) {
            serveLpd();
        } else {
            serveRaw();
        }
        if (fd_ >= 0) closeSocket();
    }

private:
    enum class Got { kData, kEof, kReset, kStopped };

    void serveRaw() {
        switch (fault_) {
            case Fault::kRefuse:
            case Fault::kCloseAtOnce:
                return closeSocket();
            case Fault::kResetAtOnce:
                return resetSocket();
            case Fault::kStall:
            case Fault::kSilent:
                return holdUnread();
            case Fault::kGarbage:
                if (!send("garbage\n")) return closeSocket();
                break;
            default:
                break;
        }
        bool cut = fault_ == Fault::kResetInData || fault_ == Fault::kStallInData;
        Got got = take(cut ? options_.resetAfter : kUntilEnd, [](std::string_view) {});
        if (cut && got == Got::kData) return cutData();
        if (got != Got::kEof) return closeSocket();
        switch (fault_) {
            case Fault::kResetAfterData:
            case Fault::kRefuseAfterData:
                return resetSocket();
            case Fault::kTrickleAfterEnd:
                return trickle();
            case Fault::kLateFinalAck:
                pause(options_.lateBy);
                return closeSocket();
            default:
                return closeSocket();
        }
    }

    void serveLpd() {
        switch (fault_) {
            case Fault::kCloseAtOnce:
                return closeSocket();
            case Fault::kResetAtOnce:
                return resetSocket();
            case Fault::kStall:
                return holdUnread();
            default:
                break;
        }
        std::string line;
        if (readLine(line) != Got::kData) return closeSocket();
        update([&](Entry& e) { e.record.queue = operandOf(line); });
        switch (fault_) {
            case Fault::kRefuse:
                send(kRefusal);
                return closeSocket();
            case Fault::kGarbage:
                send("garbage\n");
                return closeSocket();
            case Fault::kSilent:
                return holdReading();
            default:
                break;
        }
        if (!send(kAck)) return closeSocket();
        bool haveControl = false, haveData = false;
        for (;;) {
            if (readLine(line) != Got::kData) return closeSocket();
            char kind = line.empty() ? '\0' : line[0];
            std::string operand = operandOf(line);
            unsigned long long count = std::strtoull(operand.c_str(), nullptr, 10);
            if (kind == '\2') {
                if (!send(kAck)) return closeSocket();
                Got got = take(count, [&](std::string_view piece) {
                    update([&](Entry& e) { e.record.control.append(piece); });
                });
                if (got == Got::kData) got = take(1, [](std::string_view) {});
                if (got != Got::kData) return closeSocket();
                haveControl = true;
                if (!answerFile(kAck, haveData)) return closeSocket();
            } else if (kind == '\3') {
                update([&](Entry& e) {
                    e.record.announcedCount = operand.substr(0, operand.find(' '));
                });
                if (!send(kAck)) return closeSocket();
                haveData = true;
                if (count == 0 || count >= kStreamedCount) return serveStreamedData();
                if (!serveCountedData(count, haveControl)) return;
            } else {
                // Anything else (such as the abort-job subcommand) is acked and otherwise ignored.
                if (!send(kAck)) return closeSocket();
                continue;
            }
            if (haveControl && haveData && fault_ == Fault::kTrickleAfterEnd) return trickle();
        }
    }

    // The document stops at `resetAfter` bytes: the peer resets, or stops reading.
    void cutData() {
        if (fault_ == Fault::kStallInData) return holdUnread();
        resetSocket();
    }

    // Takes a counted data file and its trailing 0x00, then answers it; false when the connection
    // is over (the socket is reset, or left for run() to close).
    bool serveCountedData(unsigned long long count, bool haveControl) {
        bool cut = (fault_ == Fault::kResetInData || fault_ == Fault::kStallInData) &&
                   count >= options_.resetAfter;
        Got got = takeData(cut ? options_.resetAfter : count);
        if (cut && got == Got::kData) {
            cutData();
            return false;
        }
        char terminator = '\1';
        if (got == Got::kData) got = take(1, [&](std::string_view b) { terminator = b[0]; });
        if (got != Got::kData) return false;
        if (terminator == '\0') update([](Entry& e) { e.record.dataComplete = true; });
        switch (fault_) {
            case Fault::kResetAfterData:
                resetSocket();
                return false;
            case Fault::kRefuseAfterData:
                return answerFile(kRefusal, haveControl);
            case Fault::kLateFinalAck:
                return pause(options_.lateBy) && answerFile(kAck, haveControl);
            default:
                return answerFile(kAck, haveControl);
        }
    }

    // Takes a streamed data file up to the client's FIN, answers its end and lets go of the socket.
    void serveStreamedData() {
        bool cut = fault_ == Fault::kResetInData || fault_ == Fault::kStallInData;
        Got got = takeData(cut ? options_.resetAfter : kUntilEnd);
        if (got == Got::kData) return cutData();
        if (got != Got::kEof) return closeSocket();
        update([](Entry& e) { e.record.dataComplete = true; });
        switch (fault_) {
            case Fault::kResetAfterData:
                return resetSocket();
            case Fault::kRefuseAfterData:
                answerFile(kRefusal, true);
                return closeSocket();
            case Fault::kLateFinalAck:
                if (pause(options_.lateBy)) answerFile(kAck, true);
                return closeSocket();
            case Fault::kTrickleAfterEnd:
                answerFile(kAck, true);
                return trickle();
            default:
                if (options_.streamedAckAfterEof) {
                    answerFile(kAck, true);
                } else {
                    update([](Entry& e) { e.finalAnswerSent = true; });
                }
                return closeSocket();
        }
    }

    // Sends the answer to a file; `last` marks it as the job's final answer.
    bool answerFile(std::string_view answer, bool last) {
        if (last) update([](Entry& e) { e.finalAnswerSent = true; });
        return send(answer);
    }

    Got takeData(uint64_t want) {
        return take(want, [&](std::string_view piece) {
            update([&](Entry& e) { e.record.data.append(piece); });
        });
    }

    static std::string operandOf(const std::string& line) {
        return line.empty() ? line : line.substr(1);
    }

    // Reading. Every byte read from the socket is recorded on the way in.

    // Reads at most `most` more bytes into the buffer, waiting until some come, the connection
    // ends or the peer is destroyed.
    Got fill(size_t most) {
        if (readEnd_ != Got::kData) return readEnd_;
        char chunk[kChunk];
        for (;;) {
            pollfd fds[] = {{fd_, POLLIN, 0}, {peer_.stop_, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);  // until the client acts or the peer is destroyed
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || fds[1].revents != 0) return Got::kStopped;
            ssize_t n = ::read(fd_, chunk, std::min(most, sizeof chunk));
            if (n > 0) {
                buffer_.append(chunk, static_cast<size_t>(n));
                update([&](Entry& e) { e.record.bytes.append(chunk, static_cast<size_t>(n)); });
                if (options_.bytesPerSecond) {
                    // A slow printer takes its time over each chunk, unless it is destroyed.
                    pollfd stop{peer_.stop_, POLLIN, 0};
                    ::poll(&stop, 1,
                           static_cast<int>(static_cast<uint64_t>(n) * 1000 /
                                            options_.bytesPerSecond));
                }
                return Got::kData;
            }
            if (n == 0) {
                sawFin_ = true;
                return readEnd_ = Got::kEof;
            }
            if (errno == EINTR || errno == EAGAIN) continue;
            sawReset_ = true;
            return readEnd_ = Got::kReset;
        }
    }

    Got readLine(std::string& line) {
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return Got::kData;
            }
            Got got = fill(kChunk);
            if (got != Got::kData) return got;
        }
    }

    // Takes `want` bytes (kUntilEnd: up to the end), handing each piece to `sink`. Never reads
    // past them from the socket.
    template <typename Sink>
    Got take(uint64_t want, Sink sink) {
        while (want > 0) {
            if (buffer_.empty()) {
                Got got = fill(static_cast<size_t>(std::min<uint64_t>(want, kChunk)));
                if (got != Got::kData) return got;
            }
            size_t n = static_cast<size_t>(std::min<uint64_t>(want, buffer_.size()));
            sink(std::string_view(buffer_.data(), n));
            buffer_.erase(0, n);
            want -= n;
        }
        return Got::kData;
    }

    // Writing and waiting.

    // Writes all of `bytes`, waiting for room until the peer is destroyed; false when the client
    // is gone (or the peer stops).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                sawReset_ = true;
                return false;
            }
            pollfd fds[] = {{fd_, POLLOUT, 0}, {peer_.stop_, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);  // until there is room or the peer is destroyed
            if ((ready < 0 && errno != EINTR) || fds[1].revents != 0) return false;
        }
        return true;
    }

    // Lets `duration` pass without reading; false when the client reset the connection or the
    // peer is destroyed first.
    bool pause(std::chrono::milliseconds duration) {
        auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fds[] = {{fd_, 0, 0}, {peer_.stop_, POLLIN, 0}};
            int ready = ::poll(fds, 2, millisecondsUntil(deadline));
            if (ready < 0 && errno != EINTR) return false;
            if (fds[1].revents != 0) return false;
            if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                sawReset_ = true;
                return false;
            }
        }
        return true;
    }

    // Writes one 'x' every trickleInterval until the client is gone or the peer is destroyed,
    // reading and dropping whatever still comes.
    void trickle() {
        if (sawFin_) decide(ConnectionEnd::kClosedNormally);
        auto next = std::chrono::steady_clock::now() + options_.trickleInterval;
        for (;;) {
            bool reading = readEnd_ == Got::kData;
            pollfd fds[] = {{fd_, static_cast<short>(reading ? POLLIN : 0), 0},
                            {peer_.stop_, POLLIN, 0}};
            int ready = ::poll(fds, 2, millisecondsUntil(next));
            if (ready < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            if (reading && fds[0].revents != 0) {
                Got got = fill(kChunk);
                buffer_.clear();
                if (got == Got::kEof) decide(ConnectionEnd::kClosedNormally);
                if (got == Got::kReset) decide(ConnectionEnd::kReset);
                if (got == Got::kReset || got == Got::kStopped) break;
            } else if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                break;  // the client is gone after its FIN
            }
            if (std::chrono::steady_clock::now() >= next) {
                ssize_t n = ::send(fd_, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
                next += options_.trickleInterval;
            }
        }
        closeSocket();
    }

    // Holds the socket without reading until the peer is destroyed, recording the client's reset,
    // or its FIN once that gets through.
    void holdUnread() {
        pollfd fds[] = {{fd_, POLLRDHUP, 0}, {peer_.stop_, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);  // until the client ends or the peer is destroyed
            if (ready < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            short seen = fds[0].revents;
            if ((seen & (POLLERR | POLLHUP)) != 0) {
                decide(ConnectionEnd::kReset);
                fds[0].fd = -1;
            } else if ((seen & POLLRDHUP) != 0) {
                decide(ConnectionEnd::kClosedNormally);
                fds[0].fd = -1;
            }
        }
        closeSocket();
    }

    // Reads and drops everything until the client ends the connection, then holds the socket
    // until the peer is destroyed.
    void holdReading() {
        Got got;
        while ((got = fill(kChunk)) == Got::kData) buffer_.clear();
        if (got == Got::kEof) decide(ConnectionEnd::kClosedNormally);
        if (got == Got::kReset) decide(ConnectionEnd::kReset);
        if (got != Got::kStopped) waitForStop();
        closeSocket();
    }

    void waitForStop() {
        pollfd stop{peer_.stop_, POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
            // interrupted: keep waiting until the peer is destroyed
        }
    }

    // Letting go of the socket.

    void closeSocket() {
        decide(sawReset_ ? ConnectionEnd::kReset
               : sawFin_ ? ConnectionEnd::kClosedNormally
                         : ConnectionEnd::kPeerClosed);
        ::shutdown(fd_, SHUT_WR);
        ::close(fd_);
        fd_ = -1;
    }

    void resetSocket() {
        decide(sawReset_ ? ConnectionEnd::kReset : ConnectionEnd::kPeerReset);
        linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
        fd_ = -1;
    }

    // Records how the connection ended; the first decision stands.
    void decide(ConnectionEnd end) {
        std::lock_guard guard(peer_.lock_);
        PeerConnection& record = peer_.entries_[index_].record;
        if (record.end != ConnectionEnd::kOpen) return;
        record.end = end;
        peer_.changed_.notify_all();
    }

    template <typename Change>
    void update(Change change) {
        std::lock_guard guard(peer_.lock_);
        change(peer_.entries_[index_]);
    }

    FaultPeer& peer_;
    const FaultPeerOptions& options_;
    size_t index_;
    int fd_;
    Fault fault_;
    std::string buffer_;        // read from the socket, not yet taken
    Got readEnd_ = Got::kData;  // how reading ended, once it did
    bool sawFin_ = false;
    bool sawReset_ = false;
};

FaultPeer::FaultPeer(FaultPeerOptions options) : options_(options) {
    auto fail = [this](const char* what) {
        int error = errno;
        if (listen_ >= 0) ::close(listen_);
        if (stop_ >= 0) ::close(stop_);
        throw std::system_error(error, std::generic_category(), std::string("fault peer: ") + what);
    };
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) fail("eventfd");
    int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listen_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) fail("socket");
    int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (options_.ipv6) {
        ::setsockopt(listen_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(options_.port);
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(options_.port);
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof in4;
    }
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listen_, any, length) != 0) fail("bind");
    if (::listen(listen_, kBacklog) != 0) fail("listen");
    if (::getsockname(listen_, any, &length) != 0) fail("getsockname");
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                : reinterpret_cast<sockaddr_in&>(address).sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultPeer::~FaultPeer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    acceptor_.join();
    for (std::thread& session : sessions_) session.join();
    ::close(listen_);
    ::close(stop_);
}

void FaultPeer::acceptLoop() {
    for (;;) {
        pollfd fds[] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);  // until a client connects or the peer is destroyed
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ||
                errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard guard(lock_);
        size_t index = entries_.size();
        entries_.emplace_back();
        bool faulty = options_.faultyConnections < 0 ||
                      index < static_cast<size_t>(options_.faultyConnections);
        Fault fault = faulty ? options_.fault : Fault::kNone;
        sessions_.emplace_back(
            [this, index, fd, fault] { Session(*this, index, fd, fault).run(); });
        changed_.notify_all();
    }
}

bool FaultPeer::waitForAccepted(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return entries_.size() >= count; });
}

std::vector<PeerConnection> FaultPeer::connections() {
    std::lock_guard guard(lock_);
    std::vector<PeerConnection> records;
    for (const Entry& entry : entries_) records.push_back(entry.record);
    return records;
}

bool FaultPeer::waitForEnded(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](auto& e) {
                   return e.record.end != ConnectionEnd::kOpen;
               })) >= count;
    });
}

std::vector<std::string> FaultPeer::wholeDocuments() {
    std::lock_guard guard(lock_);
    std::vector<std::string> documents;
    for (const Entry& entry : entries_) {
        const PeerConnection& record = entry.record;
        if (options_.role == PeerRole::kRaw) {
            if (record.end == ConnectionEnd::kClosedNormally) documents.push_back(record.bytes);
        } else if (record.dataComplete &&
                   !(record.end == ConnectionEnd::kReset && !entry.finalAnswerSent)) {
            documents.push_back(record.data);
        }
    }
    return documents;
}

}  // namespace testing_support
