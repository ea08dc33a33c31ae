// "Expect: 100-continue" against servers that never answer it: a request that then fails before
// any of its body went is sent once more without the expectation; one whose body had begun to
// go is not sent again behind its caller's back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http_peer.h"
#include "httpcli/httpcli.h"
#include "test_home.h"
#include "win/files.h"
#include "win/log.h"

namespace {

// Sized bodies above 1 MiB ask "Expect: 100-continue"; the client waits 1 s for its answer.
constexpr size_t kBodySize = 2u << 20;
constexpr size_t kPiece = 1u << 20;
const std::string kExpect = "\r\nExpect: 100-continue\r\n";
const std::string k503 =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

void pauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool asks(const std::string& head) {
    return head.find(kExpect) != std::string::npos;
}

// How the first server, which never answers the expectation, lets the request fail.
enum class GivesUp { With503, ByClosing };
void PrintTo(GivesUp how, std::ostream* out) {
    *out << (how == GivesUp::With503 ? "answers 503" : "closes");
}

class ExpectPeers : public ::testing::Test {
protected:
    ExpectPeers() {
        for (size_t i = 0; i < kBodySize; ++i) body.push_back(static_cast<char>('a' + i % 29));
    }
    void TearDown() override { HttpCloseConnection(request); }

    // The first connection, before any body came: the head, then 300 ms without a word, then
    // `answer`, or the close when there is none.
    void giveUpAtOnce(PeerConnection& c, const std::string& answer) {
        std::string head = c.readHead();
        heads.push_back(head);
        pauseMs(300);
        if (answer.empty()) return;
        c.send(answer);
        firstBodyBytes = c.readToEnd().size();
    }
    // The first connection, once the first block and some of the second came: the 503 or the end
    // of what it sends, after which it reads on (so that only its answer, never a broken send or
    // a connection found gone after the first block, tells the client).
    void giveUpLater(PeerConnection& c, std::promise<void>& given) {
        std::string head = c.readHead();
        heads.push_back(head);
        c.readUntilReceived(head.size() + kPiece + 64 * 1024);
        if (how == GivesUp::With503)
            c.send(k503);
        else
            c.endSending();
        given.set_value();
        c.readToEnd();
    }
    // Every further connection serves every request on it.
    void serve(PeerConnection& c) {
        for (std::string head; !(head = c.readHead()).empty();) {
            heads.push_back(head);
            bodies.push_back(c.readBody(head));
            c.send(sizedResponse(200, "ok"));
        }
    }
    // Sends the body in 1 MiB pieces and ends the request: 0 at the first call that fails.
    int sendWhole(unsigned short port) {
        ServerInfo server = serverInfo("127.0.0.1", port, "ipp/print");
        int ok = HttpClientStartRequest(server, kPiece, body.data(), HTTP_MODE_CONTENT_LENGTH,
                                        "HTTP/1.1", &auth, kBodySize, nullptr, nullptr, &request,
                                        &status);
        for (size_t at = kPiece; ok && at < body.size(); at += kPiece)
            ok = HttpClientSendChunk(kPiece, body.data() + at, request, &status);
        return ok ? HttpClientEndRequest(request, &status) : 0;
    }
    std::string receiveAll() {
        std::string got;
        char buffer[HTTP_RECEIVE_MAX];
        for (;;) {
            unsigned n = 0;
            int result = HttpClientReceiveData(request, {sizeof buffer, buffer}, &n, &status);
            got.append(buffer, n);
            if (result != HTTP_RECEIVE_MORE) return got;
        }
    }

    testing_support::TempHome home;
    std::string body;
    AuthInfo auth{};
    HttpStatus status{};
    HttpRequestIdentifier* request = nullptr;
    std::vector<std::string> heads, bodies;  // written by the server's thread
    size_t firstBodyBytes = 0;
    GivesUp how = GivesUp::With503;
};

class HttpExpect : public ExpectPeers, public ::testing::WithParamInterface<GivesUp> {
protected:
    HttpExpect() { how = GetParam(); }
    // The 503, or none for the close.
    std::string answer() const { return how == GivesUp::With503 ? k503 : std::string(); }
};

// The server fails the request 300 ms after its head, well within the client's wait for the
// interim answer: the request goes once more on a new connection without the expectation, its
// body arrives whole once, and the next request to that server does not ask either.
TEST_P(HttpExpect, AFailureBeforeTheBodySendsTheRequestOnceMoreWithoutTheExpectation) {
    {
        ScriptedHttpServer server([&](PeerConnection& c, int index) {
            if (index == 0) return giveUpAtOnce(c, answer());
            serve(c);
        });
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(sendWhole(server.port()), 1) << status.code;
            EXPECT_EQ(status.code, 200);
            EXPECT_EQ(status.challenge, 0);
            EXPECT_EQ(receiveAll(), "ok");
        }
        EXPECT_EQ(server.connectionCount(), 2);
    }
    EXPECT_EQ(firstBodyBytes, 0u);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0] == body) << bodies[0].size() << " of " << body.size() << " bytes";
    EXPECT_TRUE(bodies[1] == body) << bodies[1].size() << " of " << body.size() << " bytes";
    ASSERT_EQ(heads.size(), 3u);
    for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(asks(heads[i]), i == 0) << heads[i];
    std::string log = testing_support::readFile(winplat::logFile());
    EXPECT_NE(log.find("left unanswered \"Expect: 100-continue\"; sending the request again "
                       "without it"),
              std::string::npos)
        << log;
}

// A server that then refuses the request without the expectation too (503 at once) has been
// asked twice: the request fails with its answer, and is not sent a third time.
TEST_P(HttpExpect, TheRequestWithoutTheExpectationIsTheLastTry) {
    {
        ScriptedHttpServer server([&](PeerConnection& c, int index) {
            if (index == 0) return giveUpAtOnce(c, answer());
            heads.push_back(c.readHead());
            c.send(k503);
            c.readToEnd();
        });
        EXPECT_EQ(sendWhole(server.port()), 0);
        EXPECT_EQ(status.code, 503);
        HttpCloseConnection(request);
        request = nullptr;
        EXPECT_EQ(server.connectionCount(), 2);
    }
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(asks(heads[0])) << heads[0];
    EXPECT_FALSE(asks(heads[1])) << heads[1];
}

// The server stays silent past the client's wait, so the body starts to go, and fails the
// request once it has read some of it: the request fails with its reason, and is not sent again.
TEST_P(HttpExpect, AFailureAfterSomeOfTheBodyWentIsNotHiddenByASecondSend) {
    {
        std::promise<void> given;
        ScriptedHttpServer server([&](PeerConnection& c, int index) {
            if (index == 0) return giveUpLater(c, given);
            serve(c);
        });
        ServerInfo printer = serverInfo("127.0.0.1", server.port(), "ipp/print");
        int ok = HttpClientStartRequest(printer, kPiece, body.data(), HTTP_MODE_CONTENT_LENGTH,
                                        "HTTP/1.1", &auth, kBodySize, nullptr, nullptr, &request,
                                        &status);
        if (ok) ok = HttpClientSendChunk(kPiece, body.data() + kPiece, request, &status);
        // The end follows the server's answer, which the client then reads.
        given.get_future().wait_for(std::chrono::seconds(30));
        if (ok) ok = HttpClientEndRequest(request, &status);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(status.code, GetParam() == GivesUp::With503 ? 503 : HTTP_ERR_RECEIVE);
        HttpCloseConnection(request);
        request = nullptr;
        EXPECT_EQ(server.connectionCount(), 1);
    }
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(asks(heads[0])) << heads[0];
    EXPECT_TRUE(bodies.empty());
}

// An answer in the wait that judges the request itself (a client error) would come again without
// the expectation: the request fails with it, and is not sent again.
TEST_F(ExpectPeers, AClientErrorInTheWaitIsTheAnswer) {
    for (int code : {400, 413}) {
        SCOPED_TRACE(code);
        heads.clear();
        {
            std::string refusal = "HTTP/1.1 " + std::to_string(code) +
                                  " Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            ScriptedHttpServer server([&](PeerConnection& c, int index) {
                if (index == 0) return giveUpAtOnce(c, refusal);
                serve(c);
            });
            EXPECT_EQ(sendWhole(server.port()), 0);
            EXPECT_EQ(status.code, code);
            HttpCloseConnection(request);
            request = nullptr;
            EXPECT_EQ(server.connectionCount(), 1);
        }
        EXPECT_EQ(heads.size(), 1u);
        EXPECT_EQ(firstBodyBytes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(, HttpExpect, ::testing::Values(GivesUp::With503, GivesUp::ByClosing),
                         [](const auto& info) {
                             return info.param == GivesUp::With503 ? "With503" : "ByClosing";
                         });

}  // namespace
