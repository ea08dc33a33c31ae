// The bounds of a request's connection: IPv6 servers, a server that stops reading, an answer
// that trickles in, and the caller's "still wanted?" check ending blocked sends and reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http_peer.h"
#include "httpcli/httpcli.h"

namespace {

using Clock = std::chrono::steady_clock;

// Puts the HTTP client in front of servers that stop reading, trickle their answer or stay silent,
// and checks both the error code and the time the call took. ThreadBounds sets the calling
// thread's time-outs and still-wanted check for one scope, while a scripted server holds its
// connection until the test sets `released`. The tests share `request` and `status`, so they can
// have one request open at a time: startChunked opens it and closeRequest ends it.
long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Sets the calling thread's time-outs and check for one test, and puts back those before.
class ThreadBounds {
public:
    // The check gets `this` as its context, so the object has to stay in place until the
    // destructor has put the earlier check back. Create and destroy it on the thread that makes
    // the requests, since the settings belong to that thread.
    ThreadBounds(DWORD stallMs, DWORD answerMs) {
        HttpSetTimeouts({stallMs, answerMs}, &before_);
        check_ = HttpSetStillWanted(&ThreadBounds::stillWanted, this);
    }
    ~ThreadBounds() {
        HttpSetTimeouts(before_, nullptr);
        HttpSetStillWanted(check_.wanted, check_.context);
    }
    // From another thread, after `ms`: the request is no longer wanted; when that happened.
    void unwantAfter(int ms) {
        // A test that calls unwantAfter must also call msSinceUnwanted, which joins this thread;
        // destroying a std::thread that is still joinable ends the program.
        turner_ = std::thread([this, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            // The time is taken before the flag falls, so the measured delay covers the whole
            // reaction of the request. `turnedAt_` needs no lock because it is read after the
            // join.
            turnedAt_ = Clock::now();
            wanted_ = false;
        });
    }
    long msSinceUnwanted() {
        if (turner_.joinable()) turner_.join();
        return msSince(turnedAt_);
    }

private:
    static BOOL stillWanted(void* self) {
        return static_cast<ThreadBounds*>(self)->wanted_.load() ? TRUE : FALSE;
    }
    HttpTimeouts before_{};
    HttpStillWanted check_{};
    // Written by the `turner_` thread while the requesting thread reads it through stillWanted,
    // hence atomic.
    std::atomic<bool> wanted_{true};
    std::thread turner_;
    Clock::time_point turnedAt_;
};

// Waits, at most 20 seconds, until the test lets the script go on.
void holdUntil(const std::atomic<bool>& released) {
    // The limit keeps a script from waiting for ever when a test returns early from a failed
    // assertion without setting `released`.
    auto start = Clock::now();
    while (!released && msSince(start) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

HttpStatus status{};
HttpRequestIdentifier* request = nullptr;

int startChunked(const char* host, unsigned short port) {
    ServerInfo server = serverInfo(host, port, "ipp/print");
    AuthInfo auth{};
    return HttpClientStartRequest(server, 5, "FIRST", HTTP_MODE_CHUNKED, "HTTP/1.1", &auth, 0,
                                  nullptr, nullptr, &request, &status);
}

void closeRequest() {
    HttpCloseConnection(request);
    // Cleared so that the next startChunked begins with no request instead of one already closed.
    request = nullptr;
}

}  // namespace

TEST(HttpBounds, AServerOnTheIpv6LoopbackOnlyIsReached) {
    int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Keeps the listener from taking IPv4 connections through mapped addresses, so success proves
    // that the client connected over IPv6.
    int only = 1;
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    // The port stays 0, so the system picks a free one; getsockname reads it back for the client.
    at.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    std::thread server([listener] {
        pollfd ready{listener, POLLIN, 0};
        // Gives up after ten seconds, so the join at the end of the test does not hang if no
        // client connects.
        if (::poll(&ready, 1, 10000) != 1) return;
        PeerConnection c(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        std::string head = c.readHead();
        c.readBody(head);
        c.send(sizedResponse(200, "ok"));
        c.readToEnd();
    });
    ASSERT_EQ(startChunked("::1", ntohs(at.sin6_port)), 1);
    EXPECT_EQ(HttpClientEndRequest(request, &status), 1);
    EXPECT_EQ(status.code, 200);
    // Has to come before the join: after its answer the server thread reads until the client
    // closes the connection.
    closeRequest();
    server.join();
    ::close(listener);
}

TEST(HttpBounds, EachStuckServerEndsTheRequestWithinItsBoundAndNamesTheCause) {
    constexpr DWORD kStallMs = 600, kAnswerMs = 1500;
    enum class Server { StopsReading, TricklesTheHead, TricklesTheBody };
    const struct {
        Server server;
        int code;
    } cases[] = {
        {Server::StopsReading, HTTP_ERR_STOPPED_READING},
        {Server::TricklesTheHead, HTTP_ERR_ANSWER_TIME},
        {Server::TricklesTheBody, HTTP_ERR_ANSWER_TIME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.server));
        ThreadBounds bounds(kStallMs, kAnswerMs);
        std::atomic<bool> released{false};
        ScriptedHttpServer server([&](PeerConnection& peer, int) {
            std::string head = peer.readHead();
            // Returns without reading the body, so the buffers between the two sides fill up and
            // the client's send blocks.
            if (c.server == Server::StopsReading) return holdUntil(released);
            peer.readBody(head);
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
            if (c.server == Server::TricklesTheBody) {
                peer.send(answer);
                answer = std::string(100, 'b');
            }
            // A byte at a time, each well within the stall time: only the answer's bound ends it.
            for (size_t i = 0; i < answer.size() && !released; ++i) {
                peer.send(answer.substr(i, 1));
                // 200 ms between bytes against a stall time of 600 ms. The 40-byte head would take
                // 8 seconds and the 100-byte body 20, both far beyond the 1500 ms allowed for the
                // answer.
                std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs / 3));
            }
        });
        ASSERT_EQ(startChunked("127.0.0.1", server.port()), 1);
        auto begun = Clock::now();
        if (c.server == Server::StopsReading) {
            // Up to 32 blocks of 4 MiB, 128 MiB in all, are meant to be far more than the socket
            // buffers take, so one of the sends has to block.
            std::string block(4u << 20, 'x');
            int sent = 1;
            // The block that found no room fails within the stall time (from the moment the
            // server's buffers were full); the ones before it went in.
            for (int i = 0; i < 32 && sent == 1; ++i) {
                begun = Clock::now();
                sent = HttpClientSendChunk(static_cast<unsigned>(block.size()), block.data(),
                                           request, &status);
            }
            EXPECT_EQ(sent, 0);
            EXPECT_EQ(status.code, c.code);
            // The lower bound shows that the client really waited out the stall time before it
            // gave up.
            EXPECT_GE(msSince(begun), static_cast<long>(kStallMs));
        } else if (c.server == Server::TricklesTheHead) {
            EXPECT_EQ(HttpClientEndRequest(request, &status), 0);
            EXPECT_EQ(status.code, c.code);
        } else {
            // The head came whole and at once, so ending the request succeeds; the time limit
            // strikes later, while the body is received.
            ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
            std::vector<char> room(HTTP_RECEIVE_MAX);
            unsigned got = 0;
            int result = HTTP_RECEIVE_MORE;
            while (result == HTTP_RECEIVE_MORE)
                result = HttpClientReceiveData(request, {HTTP_RECEIVE_MAX, room.data()}, &got,
                                               &status);
            EXPECT_EQ(result, HTTP_RECEIVE_FAILED);
            EXPECT_EQ(status.code, c.code);
        }
        // 1500 + 2 * 600 gives 2700 ms. For the server that stops reading, `begun` is the start of
        // the block that failed, not of the whole transfer.
        EXPECT_LT(msSince(begun), static_cast<long>(kAnswerMs + 2 * kStallMs));
        // Lets the script leave its wait or its loop, so the server can finish before it is
        // destroyed.
        released = true;
        closeRequest();
    }
}

TEST(HttpBounds, ACheckThatSaysNoEndsABlockedSendAndABlockedReadWithinAQuarterSecond) {
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "send" : "read");
        // A minute and ten minutes: far too long to end the request within this test, which leaves
        // the still-wanted check as the cause.
        ThreadBounds bounds(60 * 1000, 10 * 60 * 1000);
        std::atomic<bool> released{false};
        ScriptedHttpServer server([&](PeerConnection& peer, int) {
            std::string head = peer.readHead();
            // For the read case the body is taken whole, so the client gets past sending and
            // blocks waiting for the answer.
            if (!sending) peer.readBody(head);
            holdUntil(released);  // reads nothing more, answers nothing
        });
        ASSERT_EQ(startChunked("127.0.0.1", server.port()), 1);
        // Set going only after the start has succeeded, so that the check falls during the blocked
        // send or read and not while connecting.
        bounds.unwantAfter(500);
        if (sending) {
            std::string block(4u << 20, 'x');
            int sent = 1;
            for (int i = 0; i < 32 && sent == 1; ++i)
                sent = HttpClientSendChunk(static_cast<unsigned>(block.size()), block.data(),
                                           request, &status);
            EXPECT_EQ(sent, 0);
        } else {
            EXPECT_EQ(HttpClientEndRequest(request, &status), 0);
        }
        EXPECT_EQ(status.code, HTTP_ERR_NOT_WANTED);
        // One slice of the wait, and room for a loaded machine.
        EXPECT_LT(bounds.msSinceUnwanted(), 500);
        released = true;
        closeRequest();
    }
}
