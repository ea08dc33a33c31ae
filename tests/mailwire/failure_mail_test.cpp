// The error report of a failed job, end to end: a spooler with the suite's monitor, a port whose
// printer is down, its question answered, and the aiosmtpd sink that receives the mail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "fault_fixture.h"
#include "mail_peers.h"

namespace fault_testing {
// Test names and messages show the protocol by its name.
inline void PrintTo(Protocol protocol, std::ostream* out) {
    *out << protocolName(protocol);
}
}  // namespace fault_testing

namespace {

using fault_testing::FaultFixture;
using fault_testing::PortSettings;
using fault_testing::Protocol;
using spool::JobOutcome;

constexpr auto kJobLimit = std::chrono::seconds(60);
// The error text, the printer's address after it.
constexpr const char* kRefusedText = "The printer refused the connection (127.0.0.1:";

class FailureMail : public ::testing::TestWithParam<Protocol>, public FaultFixture {
protected:
    void TearDown() override { stop(); }

    // The mails the sink has once it stayed quiet for a while after the job's end.
    size_t mailsAfterQuiet() {
        size_t seen = 0;
        for (int quiet = 0; quiet < 30; ++quiet) {  // 1.5 s without a new mail
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            size_t now = sink->events("data").size();
            if (now != seen) seen = now, quiet = 0;
        }
        return seen;
    }
    // Mail on, to the sink; the printer down (nothing listens on its port).
    PortSettings downPort(unsigned short* port) {
        *port = static_cast<unsigned short>(mailtest::freePort());
        mail = mailtest::settingsFor(sink->port(), "ops@example.test");
        PortSettings s;
        s.mail = &mail;
        return s;
    }

    std::unique_ptr<mailtest::SmtpSink> sink;
    MailSettings mail{};
};

#define START_SINK()                                                                          \
    do {                                                                                      \
        sink = std::make_unique<mailtest::SmtpSink>(home.path(), std::vector<std::string>{}); \
        if (!sink->running()) SKIP_OUTSIDE_CI("aiosmtpd (python3-aiosmtpd)");                 \
    } while (0)

TEST_P(FailureMail, AFailedJobMailsOnceWithTheErrorThePrinterAndTheJob) {
    START_SINK();
    unsigned short port;
    PortSettings settings = downPort(&port);
    startSpooler(port);
    addPrinter(GetParam(), "127.0.0.1", port, settings);
    DWORD id = submit(fault_testing::document(4096));
    spool::JobEnd end = ending(id, kJobLimit);
    ASSERT_EQ(end.outcome, JobOutcome::kFailed) << end.reason;
    ASSERT_FALSE(questions().empty());
    ASSERT_EQ(mailsAfterQuiet(), 1u);
    std::string body = sink->decoded(1);
    if (!fault_testing::isIpp(GetParam())) {
        EXPECT_NE(body.find(kRefusedText), std::string::npos) << body;
    }
    EXPECT_NE(body.find(")\nPrinter details:\nPrinter Name : faulty\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Document Name: matrix.bin"), std::string::npos) << body;
}

INSTANTIATE_TEST_SUITE_P(Protocols, FailureMail,
                         ::testing::Values(Protocol::kLprStreamed, Protocol::kLprSpooled,
                                           Protocol::kRaw, Protocol::kIppStreamed),
                         [](const auto& info) { return fault_testing::protocolName(info.param); });

// The user answers "go on" three rounds running, then "stop": the failure is reported once.
TEST_P(FailureMail, ARetriedFailureMailsOnceNotOnceARound) {
    START_SINK();
    unsigned short port;
    PortSettings settings = downPort(&port);
    startSpooler(port);
    std::atomic<int> rounds{0};
    winplat::setPromptHandler([&](const std::string&, const std::string&, UINT type) {
        bool yesNo = (type & MB_TYPEMASK) == MB_YESNO;
        if (++rounds <= 3) return yesNo ? IDNO : IDCANCEL;
        return yesNo ? IDYES : IDOK;
    });
    addPrinter(GetParam(), "127.0.0.1", port, settings);
    DWORD id = submit(fault_testing::document(4096));
    spool::JobEnd end = ending(id, kJobLimit);
    ASSERT_EQ(end.outcome, JobOutcome::kFailed) << end.reason;
    EXPECT_GE(rounds.load(), 4);
    EXPECT_EQ(mailsAfterQuiet(), 1u);
}

// A port that retries for ever asks nobody, yet its addressees hear of the failure: once, not
// once a round, while the job is tried again and again until it is deleted.
using RetryForeverMail = FailureMail;

TEST_P(RetryForeverMail, TellsOnceWhileItRetries) {
    START_SINK();
    unsigned short port;
    PortSettings settings = downPort(&port);
    settings.retryInfinity = 1;
    startSpooler(port);
    addPrinter(GetParam(), "127.0.0.1", port, settings);
    DWORD id = submit(fault_testing::document(4096));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sink->events("data").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sink->events("data").size(), 1u);
    std::this_thread::sleep_for(std::chrono::seconds(4));  // rounds of one try a second
    EXPECT_EQ(ending(id, std::chrono::seconds(0)).outcome, JobOutcome::kPending);
    ASSERT_TRUE(SetJobA(printer, id, 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_NE(ending(id, kJobLimit).outcome, JobOutcome::kPending);
    EXPECT_TRUE(questions().empty());
    EXPECT_EQ(mailsAfterQuiet(), 1u);
    EXPECT_NE(sink->decoded(1).find(kRefusedText), std::string::npos) << sink->decoded(1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RetryForeverMail,
                         ::testing::Values(Protocol::kLprStreamed, Protocol::kLprSpooled,
                                           Protocol::kRaw),
                         [](const auto& info) { return fault_testing::protocolName(info.param); });

}  // namespace
