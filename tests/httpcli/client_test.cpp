// The request operations against a scripted server: the bytes on the wire, connection reuse and
// replacement, early answers, and responses cut at awkward places.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "http_peer.h"
#include "httpcli/auth.h"
#include "httpcli/credential_store.h"
#include "httpcli/httpcli.h"
#include "test_home.h"
#include "win/files.h"
#include "win/log.h"
#include "win/sync.h"

namespace {

const std::string kAgent = "User-Agent: Tarel Portwise 2.0 IPP(Internet Print Providor)/1.0\r\n";

class HttpClient : public ::testing::Test {
protected:
    // Starts a request with `first` as the first block.
    int start(unsigned short port, int mode, const std::string& first, unsigned length = 0,
              ServerInfo* proxy = nullptr, const char* version = "HTTP/1.1") {
        ServerInfo server = serverInfo("127.0.0.1", port, "ipp/print");
        return HttpClientStartRequest(server, static_cast<unsigned>(first.size()), first.data(),
                                      mode, version, &auth, length, proxy, nullptr, &request,
                                      &status);
    }
    int send(const std::string& block) {
        return HttpClientSendChunk(static_cast<unsigned>(block.size()), block.data(), request,
                                   &status);
    }
    // Reads the body in pieces of `room` bytes; the last result in `result`.
    std::string receiveAll(int& result, unsigned room = HTTP_RECEIVE_MAX) {
        std::string body;
        std::vector<char> buffer(room);
        for (;;) {
            unsigned got = 0;
            result = HttpClientReceiveData(request, {room, buffer.data()}, &got, &status);
            EXPECT_LE(got, room);
            body.append(buffer.data(), got);
            if (result != HTTP_RECEIVE_MORE) return body;
        }
    }
    // Starts a sized request with `body` in pieces of `piece` bytes; false when a step failed.
    bool sendSizedInPieces(unsigned short port, const std::string& body, size_t piece) {
        if (start(port, HTTP_MODE_CONTENT_LENGTH, body.substr(0, piece),
                  static_cast<unsigned>(body.size())) != 1)
            return false;
        for (size_t at = piece; at < body.size(); at += piece)
            if (send(body.substr(at, piece)) != 1) return false;
        return true;
    }
    // Ends the request, which must succeed with a 200 and "ok" after `challenge`, and closes it.
    void endWithOk(int challenge) {
        ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
        EXPECT_EQ(status.code, 200);
        EXPECT_EQ(status.challenge, challenge);
        int result = 0;
        EXPECT_EQ(receiveAll(result), "ok");
        HttpCloseConnection(request);
        request = nullptr;
    }
    // Ends the request with a 200 and "ok", leaving the connection for the next request.
    void endWithOkKeepingTheConnection() {
        ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
        EXPECT_EQ(status.code, 200);
        int result = 0;
        EXPECT_EQ(receiveAll(result), "ok");
    }
    void TearDown() override { HttpCloseConnection(request); }

    testing_support::TempHome home;
    AuthInfo auth{};
    HttpStatus status{};
    HttpRequestIdentifier* request = nullptr;
};

// Serves every request on the connection with a 200 and "ok" until the client closes.
void answerOk(PeerConnection& c, int) {
    for (;;) {
        std::string head = c.readHead();
        if (head.empty()) return;
        c.readBody(head);
        c.send(sizedResponse(200, "ok"));
    }
}

}  // namespace

TEST_F(HttpClient, HeaderBlocksAndBodiesOnTheWire) {
    std::vector<std::string> heads, bodies;
    ScriptedHttpServer server([&](PeerConnection& c, int) {
        std::string head = c.readHead();
        heads.push_back(head);
        c.readBody(head);
        bodies.push_back(c.received().substr(head.size()));  // the body as framed on the wire
        c.send(sizedResponse(200, "ok"));
        c.readToEnd();
    });
    std::string port = std::to_string(server.port());
    const std::string common = "Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    struct Case {
        int mode;
        bool viaProxy;
        std::string head;
        std::string body;
    };
    const Case cases[] = {
        {HTTP_MODE_CHUNKED, false,
         "POST /ipp/print HTTP/1.1\r\n" + common +
             "Transfer-Encoding: chunked\r\nAccept: application/ipp\r\nAccept-Encoding: \r\n" +
             kAgent + "Host: 127.0.0.1:" + port + "\r\nContent-Type: application/ipp\r\n\r\n",
         "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"},
        {HTTP_MODE_CONTENT_LENGTH, false,
         "POST /ipp/print HTTP/1.1\r\n" + common +
             "Accept: application/ipp\r\nAccept-Encoding: \r\n" + kAgent + "Host: 127.0.0.1:" +
             port + "\r\nContent-Type: application/ipp\r\nContent-Length: 7\r\n\r\n",
         "abcdefg"},
        // Through a proxy (the scripted server) to a printer on port 80: the absolute form, and
        // a Host line without the port.
        {HTTP_MODE_CONTENT_LENGTH, true,
         "POST http://printer1:80/ipp/print HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n" + common +
             "Accept: application/ipp\r\nAccept-Encoding: \r\n" + kAgent +
             "Host: printer1\r\nContent-Type: application/ipp\r\nContent-Length: 7\r\n\r\n",
         "abcdefg"},
    };
    for (const Case& c : cases) {
        ServerInfo proxy = serverInfo("127.0.0.1", server.port(), "");
        ServerInfo printer = c.viaProxy ? serverInfo("printer1", 80, "ipp/print")
                                        : serverInfo("127.0.0.1", server.port(), "ipp/print");
        ASSERT_EQ(HttpClientStartRequest(printer, 3, "abc", c.mode, "http/1.1", &auth, 7,
                                         c.viaProxy ? &proxy : nullptr, nullptr, &request, &status),
                  1);
        EXPECT_EQ(status.code, HTTP_BLOCK_SENT);
        ASSERT_EQ(send("defg"), 1);
        ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
        EXPECT_EQ(status.code, 200);
        int result = 0;
        EXPECT_EQ(receiveAll(result), "ok");
        EXPECT_EQ(result, HTTP_RECEIVE_DONE);
        HttpCloseConnection(request);
        request = nullptr;
    }
    ASSERT_EQ(heads.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(heads[i], cases[i].head);
        EXPECT_EQ(bodies[i], cases[i].body);
    }
}

TEST_F(HttpClient, BlocksOfEverySizeKeepTheirFramingAndTheirCopy) {
    // Small blocks leave joined with their chunk lines, large ones straight from the replay copy
    // at their place in it; every block's bytes differ, so a wrong place shows.
    std::vector<std::string> wire;
    ScriptedHttpServer server([&](PeerConnection& c, int) {
        std::string head = c.readHead();
        c.readBody(head);
        wire.push_back(c.received().substr(head.size()));
        c.send(sizedResponse(200, "ok"));
        c.readToEnd();
    });
    const size_t sizes[] = {20000, 3, 100000, 16384, 16385, 1};
    std::vector<std::string> blocks;
    std::string body, chunked;
    for (size_t size : sizes) {
        std::string block;
        for (size_t i = 0; i < size; ++i) block += static_cast<char>('a' + (body.size() + i) % 23);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        chunked += line + block + "\r\n";
        body += block;
        blocks.push_back(block);
    }
    chunked += "0\r\n\r\n";
    for (int mode : {HTTP_MODE_CHUNKED, HTTP_MODE_CONTENT_LENGTH}) {
        ASSERT_EQ(start(server.port(), mode, blocks[0], static_cast<unsigned>(body.size())), 1);
        for (size_t i = 1; i < blocks.size(); ++i) ASSERT_EQ(send(blocks[i]), 1);
        ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
        EXPECT_EQ(status.code, 200);
        std::string copy;
        for (const auto& entry : std::filesystem::directory_iterator(winplat::tempFolder()))
            if (entry.path().filename().string().rfind("Http_temp_", 0) == 0)
                copy = testing_support::readFile(entry.path().string());
        EXPECT_TRUE(copy == body);
        HttpCloseConnection(request);
        request = nullptr;
    }
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_TRUE(wire[0] == chunked);
    EXPECT_TRUE(wire[1] == body);
}

TEST_F(HttpClient, ABlockThatCannotBeKeptIsNotSent) {
    // The replay copy is limited by the largest file this process may write.
    for (size_t size : {size_t{16}, size_t{100000}}) {
        SCOPED_TRACE(size);
        std::string afterHead;
        {
            std::promise<void> firstIn;
            ScriptedHttpServer server([&](PeerConnection& c, int) {
                std::string head = c.readHead();
                c.readUntilReceived(head.size() + 8);
                firstIn.set_value();
                c.readToEnd();
                afterHead = c.received().substr(head.size());
            });
            ASSERT_EQ(start(server.port(), HTTP_MODE_CHUNKED, "abc"), 1);
            // The first block is in before the request is given up (with a reset, which would
            // drop what the connection had not yet delivered).
            firstIn.get_future().wait();
            rlimit saved{}, small{};
            getrlimit(RLIMIT_FSIZE, &saved);
            small = saved;
            small.rlim_cur = 10;
            auto previous = signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &small);
            int sent = send(std::string(size, 'x'));
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, previous);
            EXPECT_EQ(sent, 0);
            EXPECT_EQ(status.code, HTTP_ERR_PROBE_OR_FILE);
            HttpCloseConnection(request);
            request = nullptr;
        }
        EXPECT_EQ(afterHead, "3\r\nabc\r\n");
    }
}

TEST_F(HttpClient, ConnectionsAreReusedAndReplacedWhenTheServerDroppedThem) {
    // The first connection serves one request and is then closed by the server while idle; the
    // second keeps serving.
    ScriptedHttpServer server([](PeerConnection& c, int index) {
        if (index > 0) return answerOk(c, index);
        std::string head = c.readHead();
        c.readBody(head);
        c.send(sizedResponse(200, "ok"));
    });
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(start(server.port(), i % 2 ? HTTP_MODE_CHUNKED : HTTP_MODE_CONTENT_LENGTH,
                        "body" + std::to_string(i), 5),
                  1);
        ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
        int result = 0;
        EXPECT_EQ(receiveAll(result), "ok");
        EXPECT_EQ(result, HTTP_RECEIVE_DONE);
    }
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(HttpClient, AConnectionThatDiesAfterTheHeadersIsTriedOnceMoreAnew) {
    // The server closes a connection as soon as a request's headers are in: a kept one (after
    // serving a first request on it), and a new one whose request starts with a block worth
    // sparing. The client gives the server a moment after the head in both, finds the
    // connection gone and sends the request once more on a new one.
    struct Case {
        bool kept;
        size_t firstSize;
    };
    for (const Case& c : {Case{true, 5}, Case{false, 20000}}) {
        SCOPED_TRACE(c.kept);
        std::string first(c.firstSize, 'f'), retriedBody;
        {
            ScriptedHttpServer server([&](PeerConnection& peer, int index) {
                if (index == 0 && c.kept) {
                    std::string head = peer.readHead();
                    peer.readBody(head);
                    peer.send(sizedResponse(200, "ok"));
                }
                std::string head = peer.readHead();
                if (index == 0) return;  // closes as soon as the headers are in
                retriedBody = peer.readBody(head);
                peer.send(sizedResponse(200, "ok"));
                peer.readToEnd();
            });
            if (c.kept) {
                ASSERT_EQ(start(server.port(), HTTP_MODE_CHUNKED, "earlier"), 1);
                endWithOkKeepingTheConnection();
            }
            ASSERT_EQ(start(server.port(), HTTP_MODE_CHUNKED, first), 1);
            ASSERT_EQ(send("second"), 1);
            ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
            EXPECT_EQ(status.code, 200);
            EXPECT_EQ(server.connectionCount(), 2);
            HttpCloseConnection(request);
            request = nullptr;
            // The retry is in the log, with the server it was for.
            std::string log = testing_support::readFile(winplat::logFile());
            EXPECT_NE(log.find("httpcli: the server http://127.0.0.1:" +
                               std::to_string(server.port()) +
                               "/ipp/print dropped the connection as the request began; sending "
                               "it once more on a new connection"),
                      std::string::npos)
                << log;
        }
        EXPECT_TRUE(retriedBody == first + "second");
    }
}

TEST_F(HttpClient, AnEarlyRefusalIsReadBeforeTheBodyGoesOut) {
    // The server answers as soon as the headers are in. A request whose first block is worth
    // sparing waits a moment for that before the block goes, and none of its body is sent; a
    // small one goes out whole at once and is refused all the same, by the answer read after it.
    struct Case {
        std::string answer;
        int code;
    };
    const Case cases[] = {
        // A challenge, and no credentials to answer it with.
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"IPP\"\r\n"
         "Content-Length: 0\r\n\r\n",
         HTTP_ERR_SERVER_AUTH},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", HTTP_ERR_NO_CHALLENGE},
        {"HTTP/1.1 407 Proxy\r\nContent-Length: 0\r\n\r\n", HTTP_ERR_NO_CHALLENGE},
        {"HTTP/1.1 413 Too Large\r\nConnection: close\r\n\r\n", 413},
    };
    for (const Case& c : cases) {
        for (size_t size : {size_t{10}, size_t{20000}}) {
            SCOPED_TRACE(std::to_string(c.code) + ", " + std::to_string(size) + " bytes");
            bool large = size > 16384;
            std::string bodyBytes;
            {
                ScriptedHttpServer server([&](PeerConnection& peer, int) {
                    std::string head = peer.readHead();
                    peer.send(c.answer);
                    bodyBytes = peer.readToEnd();
                });
                std::string first(size, 'b');
                int started = start(server.port(), HTTP_MODE_CONTENT_LENGTH, first,
                                    static_cast<unsigned>(size));
                if (large) {
                    EXPECT_EQ(started, 0);
                } else if (started == 1) {
                    EXPECT_EQ(HttpClientEndRequest(request, &status), 0);
                }
                EXPECT_EQ(status.code, c.code);
                HttpCloseConnection(request);
                request = nullptr;
            }
            if (large) {
                EXPECT_EQ(bodyBytes, "");
            }
        }
    }
}

TEST_F(HttpClient, AnAnswerWhileTheBodyIsSentEndsTheTransfer) {
    ScriptedHttpServer server([](PeerConnection& c, int) {
        c.readUntilReceived(c.readHead().size() + 3000);
        c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
        c.readToEnd();
    });
    // The server answers once some of the body is in; the next block notices.
    ASSERT_EQ(start(server.port(), HTTP_MODE_CHUNKED, ""), 1);
    int result = 1;
    for (int i = 0; i < 50 && result == 1; ++i) {
        result = send(std::string(1000, 'x'));
        if (result == 1) usleep(10000);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status.code, 500);
    // The request is over: ending it reports the status that came.
    EXPECT_EQ(HttpClientEndRequest(request, &status), 1);
    EXPECT_EQ(status.code, 500);
}

TEST_F(HttpClient, ABodyTheServerCutShortIsNeverEndedAsWhole) {
    // The server takes 100 KB of an 8 MiB body, says 200 and closes without reading the rest:
    // the send under way fails, and ending the request then fails too, whatever the server said.
    const size_t block = 4u << 20;
    for (int mode : {HTTP_MODE_CHUNKED, HTTP_MODE_CONTENT_LENGTH}) {
        SCOPED_TRACE(mode);
        ScriptedHttpServer server([](PeerConnection& c, int) {
            std::string head = c.readHead();
            c.readUntilReceived(head.size() + 100000);
            c.send(sizedResponse(200, "ok"));
        });
        ASSERT_EQ(start(server.port(), mode, "FIRST", static_cast<unsigned>(5 + 2 * block)), 1);
        int sent = 1;
        for (int i = 0; i < 2 && sent == 1; ++i) sent = send(std::string(block, 'x'));
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(status.code, HTTP_ERR_SEND);
        EXPECT_EQ(HttpClientEndRequest(request, &status), 0);
        EXPECT_EQ(status.code, HTTP_ERR_SEND);
        HttpCloseConnection(request);
        request = nullptr;
    }
}

TEST_F(HttpClient, ResponsesCutAtAwkwardPlaces) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent with a pause between them
        bool closeAfter;                  // the server closes after the last piece
        int endResult, endCode;
        std::string body;
        int receiveResult, receiveCode;
    };
    const Case cases[] = {
        {"status line, size line and chunk end split",
         {"HTT", "P/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "a\r\n" + letters + "\r",
          "\n0\r\n", "\r\n"},
         false,
         1,
         200,
         letters,
         HTTP_RECEIVE_DONE,
         200},
        {"interim and final in one read",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         false,
         1,
         200,
         "ok",
         HTTP_RECEIVE_DONE,
         200},
        {"Content-Length 0 ends at once",
         {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
         false,
         1,
         200,
         "",
         HTTP_RECEIVE_DONE,
         200},
        {"trailer fields",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n",
          "0\r\nX-T: 1\r\n\r\n"},
         false,
         1,
         200,
         "ok",
         HTTP_RECEIVE_FAILED,
         HTTP_ERR_CHUNK_DECODE},
        {"longer than its length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "okay"},
         false,
         1,
         200,
         "oka",
         HTTP_RECEIVE_FAILED,
         HTTP_ERR_LENGTH},
        {"shorter than its length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nok"},
         true,
         1,
         200,
         "ok",
         HTTP_RECEIVE_FAILED,
         HTTP_ERR_LENGTH},
        {"chunks cut off",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
         true,
         1,
         200,
         "hel",
         HTTP_RECEIVE_FAILED,
         HTTP_ERR_LENGTH},
        {"no length: read until close",
         {"HTTP/1.1 200 OK\r\n\r\nall", " of it"},
         true,
         1,
         200,
         "all of it",
         HTTP_RECEIVE_DONE,
         200},
        {"no status line: a bare body",
         {"%!PS raw", " answer"},
         true,
         1,
         HTTP_BLOCK_SENT,
         "%!PS raw answer",
         HTTP_RECEIVE_DONE,
         HTTP_BLOCK_SENT},
        {"server error",
         {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
         false,
         0,
         500,
         "",
         HTTP_RECEIVE_DONE,
         500},
        {"service unavailable",
         {"HTTP/1.1 503 Busy\r\nRetry-After: 7\r\nContent-Length: 0\r\n\r\n"},
         false,
         0,
         503,
         "",
         HTTP_RECEIVE_DONE,
         503},
        {"head over 4096 bytes",
         {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n"},
         false,
         0,
         HTTP_ERR_RECEIVE,
         "",
         HTTP_RECEIVE_FAILED,
         HTTP_ERR_RECEIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](PeerConnection& peer, int) {
            std::string head = peer.readHead();
            peer.readBody(head);
            peer.send(c.pieces);
            if (!c.closeAfter) peer.readToEnd();
        });
        ASSERT_EQ(start(server.port(), HTTP_MODE_CHUNKED, "request"), 1);
        usleep(50000);  // the answer is sent only once the whole body is in
        EXPECT_EQ(HttpClientEndRequest(request, &status), c.endResult);
        EXPECT_EQ(status.code, c.endCode);
        if (c.endResult == 1) {
            int result = 0;
            EXPECT_EQ(receiveAll(result, 3), c.body);
            EXPECT_EQ(result, c.receiveResult);
            EXPECT_EQ(status.code, c.receiveCode);
        }
        if (std::string(c.name) == "service unavailable") {
            EXPECT_EQ(status.retryAfter, 7);
        }
        HttpCloseConnection(request);
        request = nullptr;
    }
}

TEST_F(HttpClient, TheReplayCopyHoldsOnlyTheCurrentRequestsBody) {
    ScriptedHttpServer server(answerOk);
    std::string temp = winplat::tempFolder();
    auto copies = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(temp))
            if (entry.path().filename().string().rfind("Http_temp_", 0) == 0)
                found.push_back(entry.path().string());
        return found;
    };
    for (const std::string& body : {std::string("first request body"), std::string("second")}) {
        ASSERT_EQ(start(server.port(), HTTP_MODE_CHUNKED, body.substr(0, 3)), 1);
        ASSERT_EQ(send(body.substr(3)), 1);
        ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
        int result = 0;
        receiveAll(result);
        std::vector<std::string> files = copies();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(testing_support::readFile(files[0]), body);
        EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    HttpCloseConnection(request);
    request = nullptr;
    EXPECT_TRUE(copies().empty());
}

TEST_F(HttpClient, RequestsThatCannotStart) {
    ScriptedHttpServer server(answerOk);
    struct Case {
        const char* host;
        unsigned short port;
        int mode;
        const char* version;
        int code;
    };
    const Case cases[] = {
        {"", 631, HTTP_MODE_CHUNKED, "HTTP/1.1", HTTP_ERR_NO_SERVER},
        {"127.0.0.1", 0, HTTP_MODE_CHUNKED, "HTTP/1.1", HTTP_ERR_PORT_ZERO},
        {"127.0.0.1", server.port(), HTTP_MODE_CHUNKED, "HTTP/2", HTTP_ERR_VERSION},
        {"127.0.0.1", server.port(), 3, "HTTP/1.1", -1},  // refused, code unchanged
        {"127.0.0.1", server.port(), HTTP_MODE_CHUNKED, "HTTP/1.0", HTTP_ERR_BUILD_HEADERS},
        {"no-such-host.invalid", 631, HTTP_MODE_CHUNKED, "HTTP/1.1", HTTP_ERR_RESOLVE},
        {"127.0.0.1", 1, HTTP_MODE_CHUNKED, "HTTP/1.1", HTTP_ERR_CONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        status.code = -1;
        ServerInfo target = serverInfo(c.host, c.port, "ipp/print");
        EXPECT_EQ(HttpClientStartRequest(target, 1, "x", c.mode, c.version, &auth, 0, nullptr,
                                         nullptr, &request, &status),
                  0);
        EXPECT_EQ(status.code, c.code);
        HttpCloseConnection(request);
        request = nullptr;
    }
    EXPECT_EQ(HttpCloseConnection(nullptr), 0);
    // Each failed request left a line in the spooler's log: the server, what failed, and why.
    std::string log = testing_support::readFile(winplat::logFile());
    EXPECT_NE(log.find("httpcli: the request http://127.0.0.1:1/ipp/print failed: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(40); the request ends, and its caller decides what follows"),
              std::string::npos)
        << log;
}

TEST(HttpNames, DottedAddressesNamesAndFailures) {
    DWORD address = 0;
    EXPECT_EQ(ResolveDNSName("10.1.2.3", &address), 1);
    EXPECT_EQ(address, 0x0302010Au);
    EXPECT_EQ(ResolveDNSName("localhost", &address), 1);
    EXPECT_EQ(address, 0x0100007Fu);
    address = 0x12345678;
    EXPECT_NE(ResolveDNSName("no-such-host.invalid", &address), 1);
    EXPECT_EQ(address, 0x12345678u);
}

TEST(HttpTexts, StatusesAndCodesHaveTextsCutToTheBuffer) {
    char text[256];
    EXPECT_GT(HttpErrorToString(404, text, sizeof text), 0);
    EXPECT_NE(std::string(text).find("404"), std::string::npos);
    EXPECT_GT(HttpErrorToString(HTTP_ERR_CONNECT, text, sizeof text), 0);
    EXPECT_EQ(HttpErrorToString(12345, text, sizeof text), 0);
    EXPECT_EQ(HttpErrorToString(404, text, 5), 4);
    EXPECT_EQ(std::strlen(text), 4u);
    // Every failed status has a text naming it: its own, or its class's.
    for (int status = 300; status <= 599; ++status) {
        ASSERT_GT(HttpErrorToString(status, text, sizeof text), 0) << status;
        EXPECT_EQ(std::string(text).rfind("HTTP " + std::to_string(status), 0), 0u) << text;
    }
    EXPECT_EQ(HttpErrorToString(599, text, 8), 7);  // a class text is cut to the buffer too
    EXPECT_STREQ(text, "HTTP 59");
}

// Every library code has the text its table line gives, and no code can be taken for an HTTP
// status.
TEST(HttpTexts, EveryLibraryCodeHasItsTableText) {
    struct Entry {
        int number;
        const char* name;
        const char* text;
    };
    const Entry table[] = {
#define HTTPCLI_CODE(number, name, text) {name, #name, text},
#include "httpcli/errors.def"
#undef HTTPCLI_CODE
    };
    std::set<int> seen;
    for (const Entry& e : table) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(seen.insert(e.number).second) << "two codes share " << e.number;
        EXPECT_GT(e.number, 0);
        EXPECT_LT(e.number, 100);
        char text[256];
        ASSERT_GT(HttpErrorToString(e.number, text, sizeof text), 0);
        EXPECT_STREQ(text, e.text);
    }
    // The numbers callers and stored logs know stay as they are.
    for (int known : {33, 36, 38, 40, 41, 48, 49, 50, 51, 57, 66, 67, 70, 72, 73, 80, 81, 82, 83, 84})
        EXPECT_EQ(seen.count(known), 1u) << known;
}

TEST(HttpTexts, WithoutTheLanguageLibraryThereAreNoTexts) {
    testing_support::TempHome home;
    std::string emptyInstall = home.path() + "/install";
    std::filesystem::create_directories(emptyInstall);
    testing_support::RunResult r = testing_support::runProgram(
        testing_support::binFolder() + "/http_texts", {"404", "40", "1000"},
        {"PORTWISE_INSTALL_DIR=" + emptyInstall});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "0\n0\n0\n");
    // The same ids with the library beside httpcli have texts.
    testing_support::RunResult found =
        testing_support::runProgram(testing_support::binFolder() + "/http_texts", {"404"});
    EXPECT_NE(found.out, "0\n");
}

namespace {

// The parameters of a Digest Authorization value.
std::map<std::string, std::string> digestParameters(const std::string& head) {
    std::map<std::string, std::string> found;
    size_t at = head.find("\r\nAuthorization: Digest ");
    if (at == std::string::npos) return found;
    std::string value = head.substr(at + 24, head.find("\r\n", at + 2) - at - 24);
    std::regex pair(R"re(([a-z]+)=("([^"]*)"|[^, ]*))re");
    for (std::sregex_iterator it(value.begin(), value.end(), pair), end; it != end; ++it)
        found[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
    return found;
}

// Whether a Digest answer is right for the user "user" with password "pass", realm "IPP".
bool digestIsRight(const std::string& head, const std::string& nonce) {
    auto p = digestParameters(head);
    std::string ha1 = httpcli::md5Hex("user:IPP:pass");
    std::string ha2 = httpcli::md5Hex("POST:/ipp/print");
    std::string expected =
        httpcli::md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    return p["username"] == "user" && p["realm"] == "IPP" && p["nonce"] == nonce &&
           p["uri"] == "/ipp/print" && p["qop"] == "auth" && p["nc"] == "00000001" &&
           p["opaque"] == "op" && p["response"] == expected;
}

std::string digestChallenge(const std::string& nonce, bool stale = false) {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"IPP\", nonce=\"" + nonce +
           "\", opaque=\"op\", qop=\"auth\", algorithm=MD5" + (stale ? ", stale=true" : "") +
           "\r\nContent-Length: 0\r\n\r\n";
}

const std::string kBasicChallenge =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"IPP\"\r\n"
    "Content-Length: 5\r\n\r\nlogin";

}  // namespace

TEST_F(HttpClient, AnEarlyChallengeIsAnsweredWithTheWholeRequestAnew) {
    // The server asks for credentials as soon as the headers are in and reads on; or it asks
    // once some of the body is in and closes without reading the rest, so that the send under
    // way fails (the connection is reset) with the challenge waiting on the connection, where it
    // is read all the same. Either way the request goes again, with Basic credentials, on a new
    // connection, and the whole body follows it there. (That a large first block stays back
    // when the answer is that quick is AnEarlyRefusal's subject.)
    const size_t block = 4u << 20;
    std::string body = "FIRST";
    for (int i = 0; i < 2; ++i) body += std::string(block, static_cast<char>('a' + i));
    for (bool closes : {false, true}) {
        for (int mode : {HTTP_MODE_CHUNKED, HTTP_MODE_CONTENT_LENGTH}) {
            SCOPED_TRACE(std::string(closes ? "closes" : "reads on") + ", mode " +
                         std::to_string(mode));
            std::vector<std::string> heads;
            std::string resent;
            {
                ScriptedHttpServer server([&](PeerConnection& c, int index) {
                    std::string head = c.readHead();
                    heads.push_back(head);
                    if (index == 0) {
                        if (closes) c.readUntilReceived(head.size() + 100000);
                        c.send(kBasicChallenge);
                        if (!closes) c.readToEnd();
                        return;
                    }
                    resent = c.readBody(head);
                    c.send(sizedResponse(200, "ok"));
                    c.readToEnd();
                });
                std::snprintf(auth.userName, sizeof auth.userName, "user");
                std::snprintf(auth.password, sizeof auth.password, "pass");
                ASSERT_EQ(start(server.port(), mode, "FIRST", static_cast<unsigned>(body.size())),
                          1);
                for (int i = 0; i < 2; ++i) ASSERT_EQ(send(body.substr(5 + block * i, block)), 1);
                endWithOk(401);
            }
            ASSERT_EQ(heads.size(), 2u);
            EXPECT_EQ(heads[0].find("Authorization"), std::string::npos);
            EXPECT_NE(heads[1].find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"),
                      std::string::npos);
            EXPECT_TRUE(resent == body) << resent.size() << " of " << body.size() << " bytes";
        }
    }
}

// A 20 MB sized POST announces "Expect: 100-continue": a server that honours it challenges
// before the body, and the body goes out once, after the second head's 100 Continue; a server
// that ignores it reads the whole body before its challenge, and gets it twice (from the replay
// copy), after the client waited a bounded time for the interim answer, and is not asked again.
TEST_F(HttpClient, ALargeChallengedPostSendsItsBodyOnceWhenTheServerHonoursExpect) {
    std::string body(20u << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    for (bool honours : {true, false}) {
        SCOPED_TRACE(honours ? "honours Expect" : "ignores Expect");
        std::vector<std::string> heads;
        size_t bodyBytes = 0;
        std::string accepted;
        {
            ScriptedHttpServer server([&](PeerConnection& c, int index) {
                std::string head = c.readHead();
                heads.push_back(head);
                if (index == 0 && honours) {
                    c.send(kBasicChallenge);  // at once: no body byte has come
                    bodyBytes += c.readToEnd().size();
                    return;
                }
                if (honours) c.send("HTTP/1.1 100 Continue\r\n\r\n");
                std::string got = c.readBody(head);
                bodyBytes += got.size();
                if (index == 0) {
                    c.send(kBasicChallenge);
                } else {
                    accepted = got;
                    c.send(sizedResponse(200, "ok"));
                }
                c.readToEnd();
            });
            std::snprintf(auth.userName, sizeof auth.userName, "user");
            std::snprintf(auth.password, sizeof auth.password, "pass");
            ASSERT_TRUE(sendSizedInPieces(server.port(), body, 1u << 20));
            endWithOk(401);
        }
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_NE(heads[0].find("\r\nExpect: 100-continue\r\n"), std::string::npos) << heads[0];
        EXPECT_EQ(heads[1].find("\r\nExpect: 100-continue\r\n") != std::string::npos, honours)
            << heads[1];
        EXPECT_EQ(bodyBytes, (honours ? 1 : 2) * body.size());
        EXPECT_TRUE(accepted == body);
    }
}

// A server that refuses "Expect: 100-continue" (417) gets the request again without it, whole,
// on a new connection, and is not asked again.
TEST_F(HttpClient, AServerThatRefusesTheExpectationGetsTheRequestWithoutIt) {
    std::string body(3u << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 19);
    std::vector<std::string> heads, bodies;
    ScriptedHttpServer server([&](PeerConnection& c, int) {
        for (std::string head; !(head = c.readHead()).empty();) {
            heads.push_back(head);
            if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) {
                c.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
                c.readToEnd();
                return;
            }
            bodies.push_back(c.readBody(head));
            c.send(sizedResponse(200, "ok"));
        }
    });
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(sendSizedInPieces(server.port(), body, 1u << 20));
        endWithOk(0);
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0] == body);
    EXPECT_TRUE(bodies[1] == body);
    // The first head asked; its re-send and the next request did not.
    ASSERT_EQ(heads.size(), 3u);
    for (size_t i = 0; i < heads.size(); ++i)
        EXPECT_EQ(heads[i].find("\r\nExpect: 100-continue\r\n") != std::string::npos, i == 0)
            << heads[i];
}

TEST_F(HttpClient, ALateChallengeSendsTheWholeBodyAgain) {
    // The server reads the whole body before it asks for Digest credentials; the body goes
    // again from the replay copy, with a right answer to the challenge.
    std::vector<std::string> heads, bodies;
    ScriptedHttpServer server([&](PeerConnection& c, int index) {
        std::string head = c.readHead();
        heads.push_back(head);
        bodies.push_back(c.readBody(head));
        c.send(index == 0 ? digestChallenge("n1") : sizedResponse(200, "ok"));
        c.readToEnd();
    });
    std::snprintf(auth.userName, sizeof auth.userName, "user");
    std::snprintf(auth.password, sizeof auth.password, "pass");
    std::string body;
    for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 23);
    ASSERT_EQ(start(server.port(), HTTP_MODE_CHUNKED, body.substr(0, 5000)), 1);
    for (size_t at = 5000; at < body.size(); at += 100000)
        ASSERT_EQ(send(body.substr(at, 100000)), 1);
    endWithOk(401);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0] == body);
    EXPECT_TRUE(bodies[1] == body);
    EXPECT_TRUE(digestIsRight(heads[1], "n1")) << heads[1];
}

// Blocks that stay in the caller's file go out from there, between blocks from memory, and a
// late challenge sends the whole body again from both, in either mode.
TEST_F(HttpClient, BlocksFromTheCallersFileAreSentAndSentAgainAfterAChallenge) {
    std::string body;
    for (int i = 0; i < 3000000; ++i) body += static_cast<char>('a' + i % 23);
    std::string filePath = winplat::tempFolder() + "/file-blocks.bin";
    testing_support::writeFile(filePath, "HEADER" + body.substr(5000) + "TRAILER");
    HANDLE file = CreateFileA(filePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (int mode : {HTTP_MODE_CHUNKED, HTTP_MODE_CONTENT_LENGTH}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> bodies;
        {
            ScriptedHttpServer server([&](PeerConnection& c, int index) {
                std::string head = c.readHead();
                bodies.push_back(c.readBody(head));
                c.send(index == 0 ? digestChallenge("n1") : sizedResponse(200, "ok"));
                c.readToEnd();
            });
            std::snprintf(auth.userName, sizeof auth.userName, "user");
            std::snprintf(auth.password, sizeof auth.password, "pass");
            ASSERT_EQ(start(server.port(), mode, body.substr(0, 5000),
                            static_cast<unsigned>(body.size())),
                      1);
            // From the file: two large stretches and a small one; from memory in between.
            uint64_t at = 6;  // after "HEADER"
            size_t first = 1000000, small = 300, rest = body.size() - 5000 - first - small - 100;
            ASSERT_EQ(HttpClientSendFile(file, at, static_cast<unsigned>(first), nullptr, request,
                                         &status),
                      1);
            ASSERT_EQ(send(body.substr(5000 + first, 100)), 1);
            at += first + 100;
            ASSERT_EQ(HttpClientSendFile(file, at, static_cast<unsigned>(small), nullptr, request,
                                         &status),
                      1);
            at += small;
            // The last stretch is in memory too: sent from there, and read from the file when the
            // request goes again (the memory is gone by then).
            std::string inMemory = body.substr(5000 + first + 100 + small, rest);
            ASSERT_EQ(HttpClientSendFile(file, at, static_cast<unsigned>(rest), inMemory.data(),
                                         request, &status),
                      1);
            std::fill(inMemory.begin(), inMemory.end(), '#');
            endWithOk(401);
            request = nullptr;
        }
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_TRUE(bodies[0] == body) << bodies[0].size();
        EXPECT_TRUE(bodies[1] == body) << bodies[1].size();
    }
    CloseHandle(file);
}

TEST_F(HttpClient, AStaleNonceIsAnsweredWithTheNewOne) {
    std::vector<std::string> heads;
    ScriptedHttpServer server([&](PeerConnection& c, int index) {
        std::string head = c.readHead();
        heads.push_back(head);
        c.readBody(head);
        c.send(index == 0   ? digestChallenge("n1")
               : index == 1 ? digestChallenge("n2", true)
                            : sizedResponse(200, "ok"));
        c.readToEnd();
    });
    std::snprintf(auth.userName, sizeof auth.userName, "user");
    std::snprintf(auth.password, sizeof auth.password, "pass");
    ASSERT_EQ(start(server.port(), HTTP_MODE_CONTENT_LENGTH, "body", 4), 1);
    endWithOk(HTTP_ERR_STALE);
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_TRUE(digestIsRight(heads[1], "n1"));
    EXPECT_TRUE(digestIsRight(heads[2], "n2"));  // a new nonce is counted from 1 again
}

TEST_F(HttpClient, ChallengesThatCannotBeAnswered) {
    struct Case {
        const char* what;
        std::vector<std::string> answers;  // one per connection; the last one repeats
        bool credentials;
        bool viaProxy;
        int code;
        int connections;
    };
    const std::string proxyChallenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const Case cases[] = {
        {"no credentials", {kBasicChallenge}, false, false, HTTP_ERR_SERVER_AUTH, 1},
        {"wrong credentials", {kBasicChallenge}, true, false, HTTP_ERR_SERVER_AUTH, 2},
        {"wrong proxy credentials", {proxyChallenge}, true, true, HTTP_ERR_PROXY_AUTH, 2},
        {"stale again",
         {digestChallenge("n1"), digestChallenge("n2", true), digestChallenge("n3", true)},
         true,
         false,
         HTTP_ERR_STALE_AGAIN,
         3},
        {"another digest",
         {"HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
          "algorithm=SHA-256\r\nContent-Length: 0\r\n\r\n"},
         true,
         false,
         HTTP_ERR_ALGORITHM,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> heads;
        ScriptedHttpServer server([&](PeerConnection& peer, int index) {
            std::string head = peer.readHead();
            heads.push_back(head);
            peer.readBody(head);
            peer.send(c.answers[std::min<size_t>(index, c.answers.size() - 1)]);
            peer.readToEnd();
        });
        AuthInfo given{};
        if (c.credentials) {
            std::snprintf(given.userName, sizeof given.userName, "user");
            std::snprintf(given.password, sizeof given.password, "pass");
            std::snprintf(given.proxyUserName, sizeof given.proxyUserName, "puser");
            std::snprintf(given.proxyPassword, sizeof given.proxyPassword, "ppass");
        }
        ServerInfo proxy = serverInfo("127.0.0.1", server.port(), "");
        ServerInfo printer = c.viaProxy ? serverInfo("printer1", 631, "ipp/print")
                                        : serverInfo("127.0.0.1", server.port(), "ipp/print");
        int ok =
            HttpClientStartRequest(printer, 4, "body", HTTP_MODE_CONTENT_LENGTH, "HTTP/1.1", &given,
                                   4, c.viaProxy ? &proxy : nullptr, nullptr, &request, &status);
        if (ok) ok = HttpClientEndRequest(request, &status);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(status.code, c.code);
        HttpCloseConnection(request);
        request = nullptr;
        EXPECT_EQ(server.connectionCount(), c.connections);
        if (c.viaProxy && heads.size() > 1) {
            EXPECT_NE(heads[1].find("\r\nProxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n"),
                      std::string::npos);
        }
    }
}

// The status record's challenge names the challenge that was answered by sending the request
// again, whichever the body's framing, whenever the server asked, and whether or not the
// credentials then served.
TEST_F(HttpClient, AnAnsweredChallengeIsReportedAlikeInEveryMode) {
    struct Case {
        const char* what;
        bool late;        // the server reads the body before it asks
        bool rightUser;   // the second request's credentials are taken
        int result;
        int code;
    };
    const Case cases[] = {
        {"early, taken", false, true, 1, 200},
        {"early, refused", false, false, 0, HTTP_ERR_SERVER_AUTH},
        {"late, taken", true, true, 1, 200},
        {"late, refused", true, false, 0, HTTP_ERR_SERVER_AUTH},
    };
    for (int mode : {HTTP_MODE_CHUNKED, HTTP_MODE_CONTENT_LENGTH}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (mode == HTTP_MODE_CHUNKED ? ", chunked" : ", sized"));
            ScriptedHttpServer server([&](PeerConnection& peer, int index) {
                std::string head = peer.readHead();
                bool asks = index == 0 || !c.rightUser;
                if (asks && !c.late) {
                    peer.send(kBasicChallenge);
                    peer.readToEnd();
                    return;
                }
                peer.readBody(head);
                peer.send(asks ? kBasicChallenge : sizedResponse(200, "ok"));
                peer.readToEnd();
            });
            std::snprintf(auth.userName, sizeof auth.userName, "user");
            std::snprintf(auth.password, sizeof auth.password, "pass");
            int result = start(server.port(), mode, "FIRST", 11);
            if (result) result = send("SECOND");
            if (result) result = HttpClientEndRequest(request, &status);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(status.code, c.code);
            EXPECT_EQ(status.challenge, 401);
            HttpCloseConnection(request);
            request = nullptr;
            auth = AuthInfo{};
        }
    }
}

// A block after the end of the body belongs to no request: it is refused and never reaches the
// server, where it would be taken for the start of the next request.
TEST_F(HttpClient, ABlockAfterTheEndOfTheBodyIsRefused) {
    for (int mode : {HTTP_MODE_CHUNKED, HTTP_MODE_CONTENT_LENGTH}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> bodies;
        {
            ScriptedHttpServer server([&](PeerConnection& c, int) {
                for (std::string head; !(head = c.readHead()).empty();) {
                    bodies.push_back(c.readBody(head));
                    c.send(sizedResponse(200, "ok"));
                }
            });
            ASSERT_EQ(start(server.port(), mode, "one", 3), 1);
            endWithOkKeepingTheConnection();
            EXPECT_EQ(send("stray"), 0);
            EXPECT_EQ(status.code, HTTP_ERR_CHUNK_SIZE);
            ASSERT_EQ(start(server.port(), mode, "two", 3), 1);
            endWithOk(0);
            EXPECT_EQ(server.connectionCount(), 1);
        }
        EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));
    }
}

// A chunked answer the decoder refuses leaves a log line that says why.
TEST_F(HttpClient, TheLogSaysWhyAChunkedAnswerWasRefused) {
    ScriptedHttpServer server([](PeerConnection& c, int) {
        std::string head = c.readHead();
        c.readBody(head);
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXY0\r\n\r\n");
        c.readToEnd();
    });
    ASSERT_EQ(start(server.port(), HTTP_MODE_CHUNKED, "x"), 1);
    ASSERT_EQ(HttpClientEndRequest(request, &status), 1);
    int result = 1;
    receiveAll(result);
    EXPECT_EQ(result, HTTP_RECEIVE_FAILED);
    EXPECT_EQ(status.code, HTTP_ERR_CHUNK_DECODE);
    std::string log = testing_support::readFile(winplat::logFile());
    EXPECT_NE(log.find("could not be decoded. (chunk data not followed by CRLF) (66)"),
              std::string::npos)
        << log;
}

TEST(HttpCredentialStore, KeptPerServerAndForgotten) {
    ServerInfo printer = serverInfo("printer1", 631, "ipp/print");
    ServerInfo otherPath = serverInfo("printer1", 631, "ipp/other");
    ServerInfo otherCase = serverInfo("Printer1", 631, "ipp/print");
    std::string user, password;
    EXPECT_FALSE(httpcli::findCredentials(printer, user, password));
    httpcli::keepCredentials(printer, "user", "pass");
    httpcli::keepCredentials(printer, "user2", "pass2");  // replaces what was kept
    httpcli::keepCredentials(httpcli::proxyKey(), "puser", "ppass");
    httpcli::keepCredentials(otherPath, "", "");  // nothing to keep
    ASSERT_TRUE(httpcli::findCredentials(printer, user, password));
    EXPECT_EQ(user, "user2");
    EXPECT_EQ(password, "pass2");
    EXPECT_FALSE(httpcli::findCredentials(otherPath, user, password));
    EXPECT_FALSE(httpcli::findCredentials(otherCase, user, password));
    ASSERT_TRUE(httpcli::findCredentials(httpcli::proxyKey(), user, password));
    EXPECT_EQ(user, "puser");
    httpcli::forgetCredentials(printer);
    EXPECT_FALSE(httpcli::findCredentials(printer, user, password));
    EXPECT_TRUE(httpcli::findCredentials(httpcli::proxyKey(), user, password));
    httpcli::forgetCredentials(httpcli::proxyKey());
}

// A server that stops reading, or that took the request and never answers: once the caller's
// still-wanted check says no (another thread decides it), the request ends within a quarter
// second with that reason, every later call fails, and closing it resets the connection, so the
// server never holds the body whole.
TEST_F(HttpClient, ARequestNoLongerWantedEndsAtOnce) {
    constexpr unsigned kBodySize = 256u << 20;  // far beyond what the sockets' buffers hold
    for (bool answerAwaited : {false, true}) {
        SCOPED_TRACE(answerAwaited ? "waiting for the answer" : "sending the body");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::string received;
        {
            ScriptedHttpServer server([&](PeerConnection& c, int) {
                std::string head = c.readHead();
                if (answerAwaited) c.readBody(head);
                released.wait();
                received = c.received() + c.readToEnd();
            });
            std::string first = answerAwaited ? std::string(1000, 'a') : std::string();
            ASSERT_EQ(start(server.port(), HTTP_MODE_CONTENT_LENGTH, first,
                            answerAwaited ? 1000 : kBodySize),
                      1);
            std::atomic<bool> wanted{true};
            HttpStillWanted before = HttpSetStillWanted(
                [](void* flag) -> BOOL { return static_cast<std::atomic<bool>*>(flag)->load(); },
                &wanted);
            std::thread giveUp([&wanted] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                wanted = false;
            });
            int result = 1;
            if (answerAwaited) {
                result = HttpClientEndRequest(request, &status);
            } else {
                std::string block(1u << 20, 'b');
                for (unsigned sent = 0; result == 1 && sent < kBodySize; sent += block.size())
                    result = send(block);
            }
            giveUp.join();
            EXPECT_EQ(result, 0);
            EXPECT_EQ(status.code, HTTP_ERR_NOT_WANTED);
            EXPECT_EQ(send("more"), 0);
            HttpSetStillWanted(before.wanted, before.context);
            HttpCloseConnection(request);
            request = nullptr;
            release.set_value();
        }
        if (!answerAwaited) {
            EXPECT_LT(received.size(), kBodySize);
        }
    }
}
