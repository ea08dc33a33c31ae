// Printing over IPP to a real printer (ippeveprinter): streamed and spooled jobs arrive whole,
// the status monitor hears of them, and credentials, proxies and failures behave.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "child_process.h"
#include "ipp_fixture.h"
#include "ippeve_peer.h"
#include "needs.h"
#include "spooler/server.h"

namespace {

using namespace ipp_testing;

class IppPrinting : public IppSpooler {
protected:
    void SetUp() override {
        if (!peer.error().empty()) SKIP_OUTSIDE_CI(peer.error());
        IppSpooler::SetUp();
    }

    // A port of the printer reached through `proxy` with its credentials (puser, ppass).
    IppConfigRecord throughProxy(const ScriptPeer& proxy) {
        IppConfigRecord record = newRecord(peer.printerUri());
        record.validJobsWatch = 0;
        record.proxy = 1;
        setWide(record.proxyServer, "127.0.0.1");
        record.proxyPortNo = static_cast<DWORD>(proxy.port());
        setWide(record.proxyUserName, "puser");
        setNarrow(record.proxyPassword, "ppass");
        return record;
    }

    IppEvePeer peer;
};

TEST_F(IppPrinting, StreamedAndSpooledJobsArriveWhole) {
    const std::string document = postscriptDocument(50u << 20, 11);
    struct Case {
        DWORD transferEncoding;
        const char* name;
    };
    IppConfigRecord record = newRecord(peer.printerUri());
    record.validJobsWatch = 0;
    addPrinter(record);
    // The printer takes one job at a time: while it is busy with one, the next waits.
    answerPrompts("no");
    Xcv xcv;
    ASSERT_TRUE(xcv.open());
    for (Case c : {Case{1, "streamed"}, Case{0, "spooled"}}) {
        SCOPED_TRACE(c.name);
        record.transferEncoding = c.transferEncoding;
        ASSERT_EQ(xcv.set(record), ERROR_SUCCESS);
        DWORD id = submit(document, c.name);
        spool::JobEnd e = end(id);
        EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
        EXPECT_TRUE(peer.keptDocument(c.name, document.size()) == document);
    }
}

// A document the printer refuses: the job fails, and its reason carries the printer's own words
// (its status-message) beside the IPP status.
TEST_F(IppPrinting, ARefusalCarriesThePrintersOwnWords) {
    IppConfigRecord record = newRecord(peer.printerUri());
    record.validJobsWatch = 0;
    addPrinter(record);
    spool::JobEnd e = end(submit(std::string(20000, '\x01'), "unknown bytes"));
    EXPECT_EQ(e.outcome, spool::JobOutcome::kFailed);
    EXPECT_NE(e.reason.find("The printer refused the request: "), std::string::npos) << e.reason;
    EXPECT_NE(e.reason.find(": \""), std::string::npos) << e.reason;
}

TEST_F(IppPrinting, CredentialsThroughADigestFrontAndAProxy) {
    ScriptPeer digestFront("digest", {std::to_string(peer.port()), "user", "pass"},
                           "/usr/sbin/lighttpd");
    if (!digestFront.error().empty()) SKIP_OUTSIDE_CI(digestFront.error());
    ScriptPeer proxy("proxy", {"puser", "ppass"}, "/usr/bin/tinyproxy");
    if (!proxy.error().empty()) SKIP_OUTSIDE_CI(proxy.error());
    answerPrompts("no");  // the printer takes one job at a time: the next waits for it
    const std::string document = postscriptDocument(3u << 20, 5);

    IppConfigRecord record =
        newRecord("ipp://127.0.0.1:" + std::to_string(digestFront.port()) + "/ipp/print");
    record.validJobsWatch = 0;
    record.transferEncoding = 1;
    setWide(record.userName, "user");
    setNarrow(record.password, "pass");
    addPrinter(record);
    Xcv xcv;
    ASSERT_TRUE(xcv.open());

    spool::JobEnd e = end(submit(document, "digest"));
    EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    EXPECT_TRUE(peer.keptDocument("digest", document.size()) == document);

    // A wrong password: the job fails with the reason, and nothing of it is printed.
    setNarrow(record.password, "wrong");
    record.transferEncoding = 0;
    ASSERT_EQ(xcv.set(record), ERROR_SUCCESS);
    e = end(submit(document, "refused"));
    EXPECT_EQ(e.outcome, spool::JobOutcome::kFailed);
    EXPECT_NE(e.reason.find("user name or password"), std::string::npos) << e.reason;
    EXPECT_NE(e.reason.find(wideText(record.portName)), std::string::npos) << e.reason;
    EXPECT_EQ(peer.keptDocument("refused", 1), "");

    // Through a proxy that asks for its own credentials: the printer's URL in absolute form.
    IppConfigRecord viaProxy = throughProxy(proxy);
    ClosePrinter(printer);
    printer = nullptr;
    addPrinter(viaProxy, "lab");
    e = end(submit(document, "proxied"));
    EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    EXPECT_TRUE(peer.keptDocument("proxied", document.size()) == document);
}

// A streamed job through a proxy goes sized; one that the port begins while the spooler still
// spools it waits until its length is known, and arrives whole instead of outgrowing the length
// it would have announced.
TEST_F(IppPrinting, AStreamedJobThroughAProxyWhileStillSpooledArrivesWhole) {
    ScriptPeer proxy("proxy", {"puser", "ppass"}, "/usr/bin/tinyproxy");
    if (!proxy.error().empty()) SKIP_OUTSIDE_CI(proxy.error());
    IppConfigRecord record = throughProxy(proxy);
    record.transferEncoding = 1;
    addPrinter(record);
    const std::string document = postscriptDocument(8u << 20, 9);
    const size_t half = document.size() / 2;

    DOC_INFO_1A doc{const_cast<LPSTR>("growing"), nullptr, const_cast<LPSTR>("RAW")};
    DWORD id = StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
    ASSERT_NE(id, 0u);
    DWORD written = 0;
    ASSERT_TRUE(WritePrinter(printer, const_cast<char*>(document.data()),
                             static_cast<DWORD>(half), &written));
    // The port has begun the job (its printer check is done) while half of it is spooled.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    DWORD status = 0;
    while (!(status & JOB_STATUS_PRINTING) && std::chrono::steady_clock::now() < deadline) {
        BYTE buffer[4096];
        DWORD needed = 0;
        if (GetJobA(printer, id, 1, buffer, sizeof buffer, &needed))
            status = reinterpret_cast<JOB_INFO_1A*>(buffer)->Status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(status & JOB_STATUS_PRINTING) << status;
    ASSERT_TRUE(WritePrinter(printer, const_cast<char*>(document.data() + half),
                             static_cast<DWORD>(document.size() - half), &written));
    ASSERT_TRUE(EndDocPrinter(printer));
    spool::JobEnd e = end(id);
    EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    EXPECT_TRUE(peer.keptDocument("growing", document.size()) == document);
}

// The status monitor follows the job from its start to the printer's last word on it.
TEST_F(IppPrinting, TheStatusMonitorFollowsTheJobUntilThePrinterCompletesIt) {
    IppConfigRecord record = newRecord(peer.printerUri());
    record.transferEncoding = 1;
    record.jobsInterval = 1;
    addPrinter(record);
    testing_support::Child watch("portwise", {"watch"});
    ASSERT_EQ(watch.readLine(), "watching");
    std::string sent = home.path() + "/job.ps";
    testing_support::writeFile(sent, postscriptDocument(2u << 20, 3));
    testing_support::RunResult printed =
        testing_support::runProgram("portwise", {"print", "office", sent, "--wait"});
    EXPECT_EQ(printed.exitCode, 0) << printed.out << printed.err;
    std::vector<std::string> seen;
    std::string jobUri;
    for (std::string line = watch.readLine(30000); !line.empty(); line = watch.readLine(30000)) {
        seen.push_back(line.substr(0, 4));
        if (seen.back() == "2053") {
            EXPECT_NE(line.find(": 0"), std::string::npos) << line;
        }
        if (seen.back() == "2057") {
            size_t at = line.find("uri=\"");
            ASSERT_NE(at, std::string::npos) << line;
            jobUri = line.substr(at + 5, line.find('"', at + 5) - at - 5);
            EXPECT_NE(line.find("state=0"), std::string::npos) << line;
        }
        if (seen.back() == "2058") {
            EXPECT_NE(line.find("uri=\"" + jobUri + "\""), std::string::npos) << line;
            if (line.find("state=9 ") != std::string::npos) break;  // completed
        }
    }
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[0], "2049");
    EXPECT_EQ(seen[1], "2051");
    auto at = [&](const char* m) { return std::find(seen.begin(), seen.end(), m) - seen.begin(); };
    EXPECT_LT(at("2051"), at("2052"));
    EXPECT_LT(at("2052"), at("2053"));
    EXPECT_LT(at("2053"), at("2057"));
    EXPECT_LT(at("2057"), at("2058"));
    EXPECT_EQ(seen.back(), "2058");
    EXPECT_FALSE(jobUri.empty());
    // "portwise jobs --done" says what the printer made of it.
    testing_support::RunResult done = testing_support::runProgram("portwise", {"jobs", "--done"});
    EXPECT_NE(done.out.find("sent"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("at the printer: completed"), std::string::npos) << done.out;
}

}  // namespace
