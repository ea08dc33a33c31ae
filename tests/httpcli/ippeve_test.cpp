// The client against a real HTTP/1.1 server that keeps connections alive (an IPP Everywhere
// printer): large bodies chunked and sized arrive identical, and tshark finds nothing malformed in
// what we sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "httpcli/httpcli.h"
#include "ipp_request.h"
#include "ippeve_peer.h"
#include "needs.h"
#include "test_home.h"

using testing_support::runProgram;
using testing_support::RunResult;

namespace {

using namespace ipp_request;

// One printer serves one test: it starts with the fixture object, printJob sends every request
// through the one identifier in `request`, and TearDown closes that identifier.
class WithIppPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer.error().empty()) SKIP_OUTSIDE_CI(peer.error());
        port = peer.port();
        uri = peer.printerUri();
    }
    // Runs after a skipped SetUp too, when no job was sent and `request` is still null.
    void TearDown() override { HttpCloseConnection(request); }

    // Sends a Print-Job for `document` over the identifier's connection (made on first use), in
    // blocks of `block` bytes; the IPP status of the answer, or -1 when HTTP failed.
    int printJob(const std::string& name, const std::string& document, int mode,
                 size_t block = 65536, uint16_t operation = kPrintJob) {
        ServerInfo server{};
        std::snprintf(server.host, sizeof server.host, "127.0.0.1");
        server.port = static_cast<USHORT>(port);
        std::snprintf(server.path, sizeof server.path, "ipp/print");
        std::string head = ippRequest(operation, uri, name, ++requestId);
        AuthInfo auth{};
        // The length passed covers the IPP head and the document in both modes; the head goes out
        // with the start call and the document follows in blocks. An empty document skips the
        // loop, which leaves a request of the head alone.
        unsigned length = static_cast<unsigned>(head.size() + document.size());
        if (!HttpClientStartRequest(server, static_cast<unsigned>(head.size()), head.data(), mode,
                                    "HTTP/1.1", &auth, length, nullptr, nullptr, &request, &status))
            return -1;
        for (size_t at = 0; at < document.size(); at += block) {
            // 300000 bytes in blocks of 8192 make 36 full pieces and a last one of 5088.
            size_t piece = std::min(block, document.size() - at);
            if (!HttpClientSendChunk(static_cast<unsigned>(piece), document.data() + at, request,
                                     &status))
                return -1;
        }
        if (!HttpClientEndRequest(request, &status)) return -1;
        std::string answer;
        char buffer[HTTP_RECEIVE_MAX];
        for (;;) {
            unsigned got = 0;
            int result = HttpClientReceiveData(request, {sizeof buffer, buffer}, &got, &status);
            // Appended before the result is looked at, so bytes that come along with
            // HTTP_RECEIVE_DONE are kept.
            answer.append(buffer, got);
            if (result == HTTP_RECEIVE_DONE) break;
            if (result != HTTP_RECEIVE_MORE) return -1;
        }
        // An IPP answer starts with 8 fixed bytes: version, status, request id. The status is
        // big-endian in bytes 2 and 3, so 05 07 gives 0x0507; the casts keep a byte above 0x7f
        // from being sign-extended.
        if (answer.size() < 8) return -1;
        return (static_cast<uint8_t>(answer[2]) << 8) | static_cast<uint8_t>(answer[3]);
    }

    // Print-Job, waiting while the printer is busy with an earlier job.
    int printWhenIdle(const std::string& name, const std::string& document, int mode) {
        // Only a busy answer is tried again, with 250 ms between tries, about 30 s of waiting in
        // all; each try sends the whole document under a new request id. Any other result, -1
        // included, returns at once.
        for (int attempt = 0; attempt < 120; ++attempt) {
            int ipp = printJob(name, document, mode);
            if (ipp != kServerErrorBusy) return ipp;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return kServerErrorBusy;
    }

    // Declared before `peer`, so it exists before the printer starts and outlives it.
    testing_support::TempHome home;
    IppEvePeer peer;
    int port = 0;
    std::string uri;
    int requestId = 0;
    HttpRequestIdentifier* request = nullptr;
    HttpStatus status{};
};

}  // namespace

TEST_F(WithIppPrinter, FiftyMegabytesArriveIdenticalChunkedAndSized) {
    const std::string document = postscriptDocument(50u << 20, 42);
    ASSERT_EQ(printWhenIdle("chunked", document, HTTP_MODE_CHUNKED), 0);
    EXPECT_EQ(status.code, 200);
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two 50 MiB strings.
    EXPECT_TRUE(peer.keptDocument("chunked", document.size()) == document);
    // The next request goes over the same identifier, sized this time.
    ASSERT_EQ(printWhenIdle("sized", document, HTTP_MODE_CONTENT_LENGTH), 0);
    EXPECT_TRUE(peer.keptDocument("sized", document.size()) == document);
}

TEST_F(WithIppPrinter, TsharkFindsNothingMalformedInWhatWeSend) {
    if (!HttpCapture::available()) SKIP_OUTSIDE_CI("needs root and tshark");
    HttpCapture capture(peer.folder() + "/lo.pcapng", port);
    const std::string document = postscriptDocument(300000, 42);
    EXPECT_EQ(printJob("wire", document, HTTP_MODE_CHUNKED, 8192), 0);
    EXPECT_EQ(printJob("", "", HTTP_MODE_CONTENT_LENGTH, 1, kGetPrinterAttributes), 0);
    capture.stop();

    RunResult requests =
        capture.read("http.request", {"-T", "fields", "-e", "http.request.method"});
    EXPECT_EQ(requests.out, "POST\nPOST\n") << requests.err;
    RunResult problems = capture.read(HttpCapture::kProblems);
    // A tshark that failed could print nothing either, so the exit code is checked before the
    // empty output counts.
    EXPECT_EQ(problems.exitCode, 0) << problems.err;
    EXPECT_EQ(problems.out, "");
}
