// The IPP control calls against a real printer (ippeveprinter): printer attributes, large jobs
// chunked and sized, job attributes until the job completes, cancelling a job, early refusals,
// the cancel event, a response file that cannot be made, and printers and proxies that ask for
// credentials (Basic from the printer, Digest from a front to it, Basic from a proxy).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "http_peer.h"
#include "ipp_request.h"
#include "ippeve_peer.h"
#include "needs.h"
#include "test_home.h"
#include "win/files.h"
#include "win/windows.h"

using ippwire::IppTableId;

namespace {

constexpr USHORT kPrintJob = 0x0002, kCancelJob = 0x0008, kGetJobAttributes = 0x0009,
                 kGetPrinterAttributes = 0x000B;
constexpr USHORT kServerErrorBusy = 0x0507;
constexpr int kJobCanceled = 7, kJobCompleted = 9;

// One operation: header, the document in 64 KiB blocks, end. The control calls' result.
int runOperation(IppRequest& request, const std::string& document, IppReply& reply, HANDLE& cancel,
                 ServerInfo* proxy = nullptr) {
    HttpRequestIdentifier* connection = nullptr;
    unsigned id = 0;
    int r = CliCtlSendIppHdr(&request, &cancel, static_cast<unsigned>(document.size()),
                             request.operation, proxy, nullptr, &connection, &id, &reply);
    if (r != IPPWIRE_OK) return r;
    for (size_t at = 0; at < document.size(); at += 65536) {
        unsigned piece = static_cast<unsigned>(std::min<size_t>(65536, document.size() - at));
        r = CliCtlSendData(&cancel, document.data() + at, piece, &connection, nullptr, &reply);
        if (r != IPPWIRE_OK) return r;
    }
    r = CliCtlEndReq(&cancel, &connection, id, request.operation, nullptr, &reply);
    EXPECT_EQ(connection, nullptr);
    return r;
}

class IppWithPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer.error().empty()) SKIP_OUTSIDE_CI(peer.error());
        printerUri = peer.printerUri();
        ASSERT_EQ(HttpClientInit(), 1);
        cancel = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        if (cancel) CloseHandle(cancel);
    }

    int run(IppRequest& request, const std::string& document, IppReply& reply) {
        return runOperation(request, document, reply, cancel);
    }

    // Print-Job, waiting while the printer is busy with an earlier job; the job's URI.
    std::string print(const std::string& name, const std::string& document, int mode) {
        for (int attempt = 0; attempt < 120; ++attempt) {
            auto request = makeRequest(kPrintJob, printerUri);
            request->mask |= ippwire::opbit::kJobName;
            setText(request->jobName.text, name);
            request->transferMode = mode;
            IppReply reply{};
            int r = run(*request, document, reply);
            std::string uri =
                reply.jobs ? text(slot(&reply.jobs->attributes, IppTableId::JobResponse, "job-uri"))
                           : "";
            USHORT status = reply.status;
            IppReleaseReply(&reply);
            if (r == IPPWIRE_OK && status == kServerErrorBusy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                continue;
            }
            EXPECT_EQ(r, IPPWIRE_OK);
            EXPECT_EQ(status, 0);
            return uri;
        }
        return {};
    }

    int jobState(const std::string& jobUri) {
        auto request = makeRequest(kGetJobAttributes, jobUri);
        IppReply reply{};
        int state = -1;
        if (run(*request, "", reply) == IPPWIRE_OK && reply.jobs) {
            const IppValue* v = slot(&reply.jobs->attributes, IppTableId::JobResponse, "job-state");
            if (v) state = v->integer;
        }
        IppReleaseReply(&reply);
        return state;
    }

    testing_support::TempHome home;
    IppEvePeer peer;
    std::string printerUri;
    HANDLE cancel = nullptr;
};

}  // namespace

TEST_F(IppWithPrinter, GetPrinterAttributes) {
    auto request = makeRequest(kGetPrinterAttributes, printerUri);
    setRequested(*request, {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"});
    IppReply reply{};
    ASSERT_EQ(run(*request, "", reply), IPPWIRE_OK);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.http.code, 200);
    const IppValue* state = slot(reply.printer, IppTableId::Printer, "printer-state");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->integer, 3);  // idle
    EXPECT_EQ(text(slot(reply.printer, IppTableId::Printer, "printer-state-reasons")), "none");
    ASSERT_NE(slot(reply.printer, IppTableId::Printer, "printer-is-accepting-jobs"), nullptr);
    EXPECT_EQ(slot(reply.printer, IppTableId::Printer, "printer-is-accepting-jobs")->integer, 1);
    IppReleaseReply(&reply);
}

TEST_F(IppWithPrinter, FiftyMegabyteJobsArriveIdenticalAndComplete) {
    const std::string document = postscriptDocument(50u << 20, 7);
    std::string chunkedJob = print("chunked", document, HTTP_MODE_CHUNKED);
    ASSERT_FALSE(chunkedJob.empty());
    EXPECT_TRUE(peer.keptDocument("chunked", document.size()) == document);
    std::string sizedJob = print("sized", document, HTTP_MODE_CONTENT_LENGTH);
    ASSERT_FALSE(sizedJob.empty());
    EXPECT_TRUE(peer.keptDocument("sized", document.size()) == document);
    // Job attributes until the job has completed.
    int state = -1;
    for (int i = 0; i < 600 && state != kJobCompleted; ++i) {  // up to a minute
        state = jobState(sizedJob);
        if (state != kJobCompleted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state, kJobCompleted);
}

TEST_F(IppWithPrinter, CancelJobOfAJobStillProcessing) {
    std::string job = print("cancelme", postscriptDocument(100000, 3), HTTP_MODE_CONTENT_LENGTH);
    ASSERT_FALSE(job.empty());
    int state = jobState(job);
    ASSERT_LT(state, kJobCanceled) << "the job ended before it could be cancelled";
    auto request = makeRequest(kCancelJob, job);
    IppReply reply{};
    ASSERT_EQ(run(*request, "", reply), IPPWIRE_OK);
    EXPECT_EQ(reply.status, 0);
    IppReleaseReply(&reply);
    // The printer stops the job at its next stop point, some seconds on.
    for (int i = 0; i < 300 && state != kJobCanceled; ++i) {
        state = jobState(job);
        if (state != kJobCanceled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state, kJobCanceled);
}

TEST_F(IppWithPrinter, RefusalsCancellingAndLocalFailures) {
    // A server that refuses the request as soon as it has the header: the request fails with the
    // HTTP status. Its body is small, so the HTTP client sends it without waiting for a refusal
    // first: the header call may still succeed, and the end of the request then fails.
    {
        ScriptedHttpServer refusing([](PeerConnection& c, int) {
            c.readHead();
            c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            c.readToEnd();
        });
        auto missing = makeRequest(kGetPrinterAttributes,
                                   "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x");
        HttpRequestIdentifier* connection = nullptr;
        unsigned id = 0;
        IppReply refused{};
        int result = CliCtlSendIppHdr(missing.get(), &cancel, 0, kGetPrinterAttributes, nullptr,
                                      nullptr, &connection, &id, &refused);
        if (result == IPPWIRE_OK)
            result = CliCtlEndReq(&cancel, &connection, id, kGetPrinterAttributes, nullptr,
                                  &refused);
        EXPECT_EQ(result, IPPWIRE_ERR_HTTP);
        EXPECT_EQ(refused.http.code, 404);
        EXPECT_EQ(connection, nullptr);
    }
    IppReply reply{};

    // The cancel event set while the document goes out ends the next block.
    auto request = makeRequest(kPrintJob, printerUri);
    request->transferMode = HTTP_MODE_CHUNKED;
    std::string block = postscriptDocument(65536, 1);
    HttpRequestIdentifier* connection = nullptr;
    unsigned id = 0;
    IppReply printing{};
    ASSERT_EQ(CliCtlSendIppHdr(request.get(), &cancel, 0, kPrintJob, nullptr, nullptr, &connection,
                               &id, &printing),
              IPPWIRE_OK);
    ASSERT_EQ(CliCtlSendData(&cancel, block.data(), 65536, &connection, nullptr, &printing),
              IPPWIRE_OK);
    SetEvent(cancel);
    EXPECT_EQ(CliCtlSendData(&cancel, block.data(), 65536, &connection, nullptr, &printing),
              IPPWIRE_ERR_CANCELED);
    EXPECT_EQ(connection, nullptr);

    // No response file can be made: this operation fails, and the event all ports share stays
    // clear.
    auto attributes = makeRequest(kGetPrinterAttributes, printerUri);
    ASSERT_EQ(CliCtlSendIppHdr(attributes.get(), &cancel, 0, kGetPrinterAttributes, nullptr,
                               nullptr, &connection, &id, &reply),
              IPPWIRE_OK);
    std::string temp = winplat::tempFolder();
    std::filesystem::rename(temp, temp + ".away");
    testing_support::writeFile(temp, "not a folder");
    EXPECT_EQ(CliCtlEndReq(&cancel, &connection, id, kGetPrinterAttributes, nullptr, &reply),
              IPPWIRE_ERR_LOCAL);
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(WaitForSingleObject(cancel, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    std::filesystem::remove(temp);
    std::filesystem::rename(temp + ".away", temp);
    IppReleaseReply(&reply);

    // A caller without a cancel event (a null handle, or no pointer at all) runs its operations
    // as with an event never set.
    HANDLE none = nullptr;
    auto withoutEvent = makeRequest(kGetPrinterAttributes, printerUri);
    EXPECT_EQ(runOperation(*withoutEvent, "", reply, none), IPPWIRE_OK);
    EXPECT_EQ(reply.status, 0);
    IppReleaseReply(&reply);
    reply = IppReply{};
    ASSERT_EQ(CliCtlSendIppHdr(withoutEvent.get(), nullptr, 0, kGetPrinterAttributes, nullptr,
                               nullptr, &connection, &id, &reply),
              IPPWIRE_OK);
    EXPECT_EQ(CliCtlEndReq(nullptr, &connection, id, kGetPrinterAttributes, nullptr, &reply),
              IPPWIRE_OK);
    EXPECT_EQ(connection, nullptr);
    IppReleaseReply(&reply);
}

TEST_F(IppWithPrinter, TsharksIppDissectorReadsWhatWeSend) {
    if (!HttpCapture::available()) SKIP_OUTSIDE_CI("needs root and tshark");
    HttpCapture capture(peer.folder() + "/lo.pcapng", peer.port());
    auto attributes = makeRequest(kGetPrinterAttributes, printerUri);
    setRequested(*attributes, {"printer-state", "printer-state-reasons"});
    IppReply reply{};
    EXPECT_EQ(run(*attributes, "", reply), IPPWIRE_OK);
    IppReleaseReply(&reply);
    std::string job = print("dissected", postscriptDocument(20000, 5), HTTP_MODE_CHUNKED);
    auto cancelJob = makeRequest(kCancelJob, job);
    EXPECT_EQ(run(*cancelJob, "", reply), IPPWIRE_OK);
    IppReleaseReply(&reply);
    capture.stop();

    // Our three requests as the dissector reads them: operation and request identifier.
    testing_support::RunResult requests =
        capture.read("ipp && http.request", {"-T", "fields", "-e", "ipp.operation_id"});
    EXPECT_EQ(requests.out, "0x000b\n0x0002\n0x0008\n") << requests.err;
    testing_support::RunResult problems = capture.read(HttpCapture::kProblems);
    EXPECT_EQ(problems.exitCode, 0) << problems.err;
    EXPECT_EQ(problems.out, "");
}

namespace {

class IppWithCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(HttpClientInit(), 1);
        cancel = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override { CloseHandle(cancel); }

    // Print-Job of `document` to `uri` with the credentials, again while the printer is busy
    // with an earlier job; the control calls' result, and the job's IPP status and HTTP status
    // record in `reply`.
    int print(const std::string& uri, const std::string& name, const std::string& document,
              int mode, const AuthInfo& credentials, IppReply& reply, ServerInfo* proxy = nullptr) {
        for (int attempt = 0;; ++attempt) {
            auto request = makeRequest(kPrintJob, uri);
            request->mask |= ippwire::opbit::kJobName;
            setText(request->jobName.text, name);
            request->transferMode = mode;
            request->auth = credentials;
            reply = IppReply{};
            int result = runOperation(*request, document, reply, cancel, proxy);
            if (result != IPPWIRE_OK || reply.status != kServerErrorBusy || attempt == 120)
                return result;
            IppReleaseReply(&reply);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    static AuthInfo credentials(const char* user, const char* password, bool forProxy = false) {
        AuthInfo auth{};
        std::snprintf(forProxy ? auth.proxyUserName : auth.userName, sizeof auth.userName, "%s",
                      user);
        std::snprintf(forProxy ? auth.proxyPassword : auth.password, sizeof auth.password, "%s",
                      password);
        return auth;
    }

    testing_support::TempHome home;
    HANDLE cancel = nullptr;
};

}  // namespace

TEST_F(IppWithCredentials, PrintersTakeJobsOnceTheCredentialsAreRight) {
    IppEvePeer basicPrinter({"--basic", "user", "pass"});
    if (geteuid() != 0) SKIP_OUTSIDE_CI("the printer's PAM service needs root");
    if (!basicPrinter.error().empty()) SKIP_OUTSIDE_CI(basicPrinter.error());
    IppEvePeer printer;
    ASSERT_EQ(printer.error(), "");
    ScriptPeer digestFront("digest", {std::to_string(printer.port()), "user", "pass"},
                           "/usr/sbin/lighttpd");
    if (!digestFront.error().empty()) SKIP_OUTSIDE_CI(digestFront.error());
    const std::string digestUri =
        "ipp://127.0.0.1:" + std::to_string(digestFront.port()) + "/ipp/print";
    const std::string document = postscriptDocument(3u << 20, 11);
    struct Case {
        const char* name;
        const IppEvePeer* keeper;  // where the document arrives
        std::string uri;
        int mode;
        const char* password;
        int result;
        int httpCode;
    };
    // The first 401 is answered by sending the request again with the credentials; a second one
    // ends it with 82.
    const Case cases[] = {
        {"basic-chunked", &basicPrinter, basicPrinter.printerUri(), HTTP_MODE_CHUNKED, "pass",
         IPPWIRE_OK, 200},
        {"basic-sized", &basicPrinter, basicPrinter.printerUri(), HTTP_MODE_CONTENT_LENGTH, "pass",
         IPPWIRE_OK, 200},
        {"digest-chunked", &printer, digestUri, HTTP_MODE_CHUNKED, "pass", IPPWIRE_OK, 200},
        {"digest-sized", &printer, digestUri, HTTP_MODE_CONTENT_LENGTH, "pass", IPPWIRE_OK, 200},
        {"basic-wrong", nullptr, basicPrinter.printerUri(), HTTP_MODE_CHUNKED, "wrong",
         IPPWIRE_ERR_HTTP, HTTP_ERR_SERVER_AUTH},
        {"digest-wrong", nullptr, digestUri, HTTP_MODE_CHUNKED, "wrong", IPPWIRE_ERR_HTTP,
         HTTP_ERR_SERVER_AUTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IppReply reply{};
        int result = print(c.uri, c.name, document, c.mode, credentials("user", c.password), reply);
        // A refusal may come while the document still goes out, or when the request ends.
        if (c.result != IPPWIRE_OK)
            EXPECT_NE(result, IPPWIRE_OK);
        else
            EXPECT_EQ(result, IPPWIRE_OK);
        EXPECT_EQ(reply.http.code, c.httpCode);
        if (c.keeper) {
            EXPECT_EQ(reply.http.challenge, 401);
            EXPECT_EQ(reply.status, 0);
            EXPECT_TRUE(c.keeper->keptDocument(c.name, document.size()) == document);
        }
        IppReleaseReply(&reply);
    }
}

TEST_F(IppWithCredentials, AProxyThatAsksForCredentials) {
    IppEvePeer printer;
    if (!printer.error().empty()) SKIP_OUTSIDE_CI(printer.error());
    ScriptPeer proxy("proxy", {"puser", "ppass"}, "/usr/bin/tinyproxy");
    if (!proxy.error().empty()) SKIP_OUTSIDE_CI(proxy.error());
    ServerInfo through = serverInfo("127.0.0.1", static_cast<unsigned short>(proxy.port()), "");
    const std::string document = postscriptDocument(1u << 20, 13);

    IppReply reply{};
    ASSERT_EQ(print(printer.printerUri(), "proxied", document, HTTP_MODE_CONTENT_LENGTH,
                    credentials("puser", "ppass", true), reply, &through),
              IPPWIRE_OK);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.http.challenge, 407);
    EXPECT_TRUE(printer.keptDocument("proxied", document.size()) == document);
    IppReleaseReply(&reply);

    // This proxy refuses wrong credentials with a 401 of its own (not a second 407), which
    // asks for server credentials there are none of.
    EXPECT_NE(print(printer.printerUri(), "refused", document, HTTP_MODE_CONTENT_LENGTH,
                    credentials("puser", "wrong", true), reply, &through),
              IPPWIRE_OK);
    EXPECT_EQ(reply.http.code, HTTP_ERR_SERVER_AUTH);
    IppReleaseReply(&reply);
}
