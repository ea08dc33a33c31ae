// The liveness probe that decides whether an identifier's connection can carry the next request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http_peer.h"
#include "httpcli/connection.h"

using httpcli::Liveness;

namespace {

// A loopback listener that accepts one connection and hands the test its end.
class OneConnection {
public:
    OneConnection() { listener_ = loopbackListener(port_); }
    ~OneConnection() {
        if (server_ >= 0) ::close(server_);
        ::close(listener_);
    }
    unsigned short port() const { return port_; }
    int accept() { return server_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
    void closeServer() {
        ::close(server_);
        server_ = -1;
    }

private:
    int listener_ = -1, server_ = -1;
    unsigned short port_ = 0;
};

}  // namespace

TEST(HttpConnection, TheProbeTellsALiveConnectionFromOneTheServerEnded) {
    ASSERT_TRUE(httpcli::startSockets());
    enum class Server { Silent, SentData, Closed, Reset };
    const std::pair<Server, Liveness> cases[] = {
        {Server::Silent, Liveness::Alive},
        {Server::SentData, Liveness::Alive},
        {Server::Closed, Liveness::Gone},  // the end of the stream: nothing more will come
        {Server::Reset, Liveness::Gone},
    };
    for (const auto& [server, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(server));
        OneConnection peer;
        SOCKET client = INVALID_SOCKET;
        ASSERT_EQ(httpcli::openConnection(htonl(INADDR_LOOPBACK), peer.port(), client), 0);
        int fd = peer.accept();
        ASSERT_GE(fd, 0);
        if (server == Server::SentData) {
            ASSERT_EQ(::send(fd, "HTTP", 4, 0), 4);
        }
        if (server == Server::Reset) {
            linger abort{1, 0};  // closing now resets the connection
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (server == Server::Closed || server == Server::Reset) peer.closeServer();
        // What the server did has reached the client once the client's end is readable.
        if (server != Server::Silent) {
            pollfd ready{static_cast<int>(client), POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 2000), 1);
        }
        EXPECT_EQ(httpcli::probeConnection(client), expected);
        // The probe leaves the socket non-blocking, as every bounded step on it expects.
        EXPECT_NE(::fcntl(static_cast<int>(client), F_GETFL) & O_NONBLOCK, 0);
        httpcli::closeConnection(client);
    }
    httpcli::stopSockets();
}
