// Every protocol against every fault a printer can have. Each job ends within its time-outs,
// either sent, with the document whole at the printer exactly once, or failed with a reason that
// names the printer, and nothing at the printer that looks like the whole document; either way a
// good job afterwards goes through. A printer that holds an IPP job without end (its wait is the
// HTTP client's three minutes) is left to the user, who deletes the job: it ends at once,
// cancelled, and nothing at the printer looks whole.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "fault_fixture.h"

namespace {

using fault_testing::document;
using fault_testing::FaultFixture;
using fault_testing::isIpp;
using fault_testing::PortSettings;
using fault_testing::Protocol;
using testing_support::ConnectionEnd;
using testing_support::Fault;
using testing_support::FaultPeerOptions;
using testing_support::PeerRole;
using Outcome = spool::JobOutcome;

constexpr size_t kDocumentSize = 300000;
// Larger than any loopback connection's buffers can hold.
constexpr size_t kLargeDocumentSize = 50u << 20;
// Longest any case may take to end: its time-outs, retries and waits are a few seconds; a printer
// that keeps its side open costs the ten seconds of the close wait.
constexpr auto kCaseLimit = std::chrono::seconds(40);
constexpr UINT kNoQuestion = 0xFFFF;

struct Case {
    const char* name;
    Protocol protocol;
    Fault fault;
    Outcome expected;
    // The buttons of the one question asked, kNoQuestion for none, nullopt when it depends on
    // the moment the printer's reset arrives.
    std::optional<UINT> question = kNoQuestion;
    int faultyConnections = -1;
    DWORD retryInfinity = 0;
    std::chrono::milliseconds lateBy{1000};
    // The user deletes the job this long after it was submitted (0: never).
    std::chrono::milliseconds deleteAfter{0};
    size_t documentSize = kDocumentSize;
};

// What the reason of a failed job names, for the cases whose cause the link can tell: the
// printer stopped reading, reset or closed the connection, refused the job, or did not answer.
const char* reasonNames(const std::string& name) {
    static const std::pair<const char*, const char*> kReasons[] = {
        {"RawResetsAtOnce", "reset"},
        {"RawResetsInTheData", "reset"},
        {"RawResetsAfterTheData", "reset"},
        {"RawStopsReading", "stopped taking"},
        {"RawStopsReadingInTheData", "stopped taking"},
        {"StreamedRefused", "refused"},
        {"StreamedGarbage", "refused"},
        {"StreamedClosesAtOnce", "closed"},
        {"StreamedResetsAtOnce", "reset"},
        {"StreamedResetsInTheData", "reset"},
        {"StreamedResetsAfterTheData", "reset"},
        {"StreamedStopsReadingInTheData", "stopped taking"},
        {"StreamedStalls", "did not answer"},
        {"StreamedSilent", "did not answer"},
        {"SpooledRefused", "refused"},
        {"SpooledClosesAtOnce", "closed"},
        {"SpooledResetsAfterTheData", "reset"},
        {"SpooledStopsReadingInTheData", "stopped taking"},
        {"SpooledStalls", "did not answer"},
        {"SpooledSilent", "did not answer"},
        // IPP: what the HTTP client tells apart. A printer that answers garbage at once and
        // closes reaches it as a reset while it still sends, so garbage is no cause of its own.
        {"IppStreamedRefused", "refused"},
        {"IppStreamedClosesAtOnce", "closed"},
        {"IppStreamedResetsAtOnce", "reset"},
        {"IppStreamedResetsInTheData", "reset"},
        {"IppStreamedResetsAfterTheData", "reset"},
        {"IppStreamedRefusedAfterTheData", "refused"},
        {"IppSpooledRefused", "refused"},
        {"IppSpooledClosesAtOnce", "closed"},
        {"IppSpooledResetsAtOnce", "reset"},
        {"IppSpooledResetsInTheData", "reset"},
        {"IppSpooledResetsAfterTheData", "reset"},
        {"IppSpooledRefusedAfterTheData", "refused"},
        {"IppStreamedStopsReadingInALargeDocument", "stopped taking"},
        {"IppSpooledStopsReadingInALargeDocument", "stopped taking"},
        {"IppStreamedStalls", "did not answer"},
        {"IppSpooledStalls", "did not answer"},
        {"IppStreamedSilent", "did not answer"},
        {"IppSpooledSilent", "did not answer"},
        {"IppStreamedTricklesItsAnswer", "did not come whole in time"},
        {"IppSpooledTricklesItsAnswer", "did not come whole in time"},
    };
    for (auto& [c, named] : kReasons)
        if (name == c) return named;
    return nullptr;
}

// A case prints as its name: its bytes hold addresses, which would make every run's test names
// differ.
void PrintTo(const Case& test, std::ostream* out) {
    *out << test.name;
}

// Whether the printer holds a connection it may print as a whole document: one that ended
// normally with the whole data, not aborted by us, not reset or refused by the printer itself.
bool printable(const testing_support::PeerConnection& c, const Case& test, size_t index) {
    if (test.protocol == Protocol::kRaw) return c.end == ConnectionEnd::kClosedNormally;
    bool faulty = test.faultyConnections < 0 || static_cast<int>(index) < test.faultyConnections;
    bool refusedByPeer = faulty && test.fault == Fault::kRefuseAfterData;
    return c.dataComplete && c.end != ConnectionEnd::kReset && c.end != ConnectionEnd::kPeerReset &&
           !refusedByPeer;
}

class FaultMatrix : public ::testing::TestWithParam<Case>, public FaultFixture {
protected:
    void TearDown() override { stop(); }
};

TEST_P(FaultMatrix, EndsSentWholeOnceOrFailedWithAReason) {
    const Case& test = GetParam();
    bool lpd = test.protocol != Protocol::kRaw;  // the document is parsed out of the wire
    FaultPeerOptions options;
    options.role = isIpp(test.protocol)           ? PeerRole::kIpp
                   : test.protocol == Protocol::kRaw ? PeerRole::kRaw
                                                     : PeerRole::kLpd;
    options.fault = test.fault;
    options.faultyConnections = test.faultyConnections;
    options.lateBy = test.lateBy;
    options.trickleInterval = std::chrono::milliseconds(300);
    auto peer = std::make_unique<testing_support::FaultPeer>(options);
    unsigned short port = peer->port();
    startSpooler(port);
    PortSettings settings;
    settings.retryInfinity = test.retryInfinity;
    addPrinter(test.protocol, "127.0.0.1", port, settings);

    std::string doc = document(test.documentSize);
    auto began = std::chrono::steady_clock::now();
    DWORD id = submit(doc);
    if (test.deleteAfter.count() > 0) {
        std::this_thread::sleep_for(test.deleteAfter);
        ASSERT_TRUE(SetJobA(printer, id, 0, nullptr, JOB_CONTROL_DELETE));
    }
    spool::JobEnd end = ending(id, kCaseLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kCaseLimit);
    ASSERT_EQ(end.outcome, test.expected) << end.reason;
    if (const char* named = reasonNames(test.name)) {
        EXPECT_NE(end.reason.find(named), std::string::npos) << end.reason;
    }
    if (test.expected == Outcome::kFailed) {
        EXPECT_NE(end.reason.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
            << end.reason;
        // The spooler's log says it too: the job, its port, the printer, the failure, what next.
        std::string log = testing_support::readFile(winplat::logFile());
        std::string printerName =
            isIpp(test.protocol) ? portName : "127.0.0.1:" + std::to_string(port);
        std::string line = ": job " + std::to_string(id) + ", port " + portName + ", printer " +
                           printerName + ": failed: ";
        size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find("; the job leaves the queue\n", at), std::string::npos) << log;
    }
    if (test.question) {
        std::vector<UINT> expected;
        if (*test.question != kNoQuestion) expected.push_back(*test.question);
        EXPECT_EQ(questions(), expected);
    }

    // How the printer saw each connection, once all have ended.
    size_t count = peer->connections().size();
    ASSERT_TRUE(peer->waitForEnded(count, std::chrono::seconds(15)));
    auto connections = peer->connections();
    size_t printed = 0;
    for (size_t i = 0; i < connections.size(); ++i) {
        if (!printable(connections[i], test, i)) continue;
        ++printed;
        const std::string& got = lpd ? connections[i].data : connections[i].bytes;
        EXPECT_TRUE(got == doc) << "connection " << i << " holds " << got.size() << " bytes";
    }
    EXPECT_EQ(printed, test.expected == Outcome::kSent ? 1u : 0u)
        << connections.size() << " connection(s)";

    // A good printer on the same port afterwards: the next job goes through whole.
    peer.reset();
    options.fault = Fault::kNone;
    options.port = port;
    testing_support::FaultPeer good(options);
    std::string next = document(kDocumentSize / 3) + "next";
    EXPECT_EQ(ending(submit(next), kCaseLimit).outcome, Outcome::kSent);
    // An IPP printer is asked whether it takes jobs before the job goes, on a connection of its
    // own.
    size_t expected = isIpp(test.protocol) ? 2 : 1;
    ASSERT_TRUE(good.waitForEnded(expected, std::chrono::seconds(15)));
    auto goodConnections = good.connections();
    if (isIpp(test.protocol))
        std::erase_if(goodConnections, [](const auto& c) { return c.ippOperation != 0x0002; });
    ASSERT_EQ(goodConnections.size(), 1u);
    EXPECT_TRUE(lpd ? goodConnections[0].data == next : goodConnections[0].bytes == next);
}

const Case kCases[] = {
    // RAW: sent means every byte acknowledged by the printer's TCP after the sending side was shut
    // down, and no reset until the printer closed (or kept its side open).
    {"RawGood", Protocol::kRaw, Fault::kNone, Outcome::kSent},
    {"RawTalkingPrinter", Protocol::kRaw, Fault::kGarbage, Outcome::kSent},
    {"RawClosesAtOnce", Protocol::kRaw, Fault::kCloseAtOnce, Outcome::kFailed, std::nullopt},
    {"RawResetsAtOnce", Protocol::kRaw, Fault::kResetAtOnce, Outcome::kFailed, std::nullopt},
    {"RawResetsInTheData", Protocol::kRaw, Fault::kResetInData, Outcome::kFailed, MB_OK},
    {"RawResetsAfterTheData", Protocol::kRaw, Fault::kResetAfterData, Outcome::kFailed,
     std::nullopt},
    {"RawStopsReading", Protocol::kRaw, Fault::kStall, Outcome::kFailed, MB_OK},
    {"RawStopsReadingInTheData", Protocol::kRaw, Fault::kStallInData, Outcome::kFailed, MB_OK},
    {"RawTricklesAfterTheEnd", Protocol::kRaw, Fault::kTrickleAfterEnd, Outcome::kSent},
    {"RawClosesLate", Protocol::kRaw, Fault::kLateFinalAck, Outcome::kSent},
    {"RawResetOnceStartsOver", Protocol::kRaw, Fault::kResetInData, Outcome::kSent, kNoQuestion, 1,
     1},
    // Streamed LPR: the data file ends with the shut-down sending side; the server's answer (or
    // its close) after it decides.
    {"StreamedGood", Protocol::kLprStreamed, Fault::kNone, Outcome::kSent},
    {"StreamedRefused", Protocol::kLprStreamed, Fault::kRefuse, Outcome::kFailed, MB_YESNO},
    {"StreamedGarbage", Protocol::kLprStreamed, Fault::kGarbage, Outcome::kFailed, MB_YESNO},
    {"StreamedClosesAtOnce", Protocol::kLprStreamed, Fault::kCloseAtOnce, Outcome::kFailed,
     MB_YESNO},
    {"StreamedResetsAtOnce", Protocol::kLprStreamed, Fault::kResetAtOnce, Outcome::kFailed,
     MB_YESNO},
    {"StreamedResetsInTheData", Protocol::kLprStreamed, Fault::kResetInData, Outcome::kFailed,
     MB_OKCANCEL},
    {"StreamedResetsAfterTheData", Protocol::kLprStreamed, Fault::kResetAfterData, Outcome::kFailed,
     std::nullopt},
    {"StreamedStopsReadingInTheData", Protocol::kLprStreamed, Fault::kStallInData, Outcome::kFailed,
     MB_OKCANCEL},
    {"StreamedStalls", Protocol::kLprStreamed, Fault::kStall, Outcome::kFailed, MB_YESNO},
    {"StreamedSilent", Protocol::kLprStreamed, Fault::kSilent, Outcome::kFailed, MB_YESNO},
    {"StreamedTricklesAfterTheEnd", Protocol::kLprStreamed, Fault::kTrickleAfterEnd,
     Outcome::kSent},
    {"StreamedRefusedAfterTheData", Protocol::kLprStreamed, Fault::kRefuseAfterData,
     Outcome::kFailed},
    {"StreamedLateAnswer", Protocol::kLprStreamed, Fault::kLateFinalAck, Outcome::kSent},
    {"StreamedAnswerTooLate", Protocol::kLprStreamed, Fault::kLateFinalAck, Outcome::kFailed,
     kNoQuestion, -1, 0, std::chrono::milliseconds(6000)},
    {"StreamedResetOnceStartsOver", Protocol::kLprStreamed, Fault::kResetInData, Outcome::kSent,
     kNoQuestion, 1, 1},
    {"StreamedRefusedOnce", Protocol::kLprStreamed, Fault::kRefuse, Outcome::kSent, kNoQuestion, 1},
    // Spooled LPR: the exact count, the trailing 0x00 and the server's last acknowledgement.
    {"SpooledGood", Protocol::kLprSpooled, Fault::kNone, Outcome::kSent},
    {"SpooledRefused", Protocol::kLprSpooled, Fault::kRefuse, Outcome::kFailed, MB_YESNO},
    {"SpooledGarbage", Protocol::kLprSpooled, Fault::kGarbage, Outcome::kFailed, MB_YESNO},
    {"SpooledClosesAtOnce", Protocol::kLprSpooled, Fault::kCloseAtOnce, Outcome::kFailed, MB_YESNO},
    {"SpooledResetsAtOnce", Protocol::kLprSpooled, Fault::kResetAtOnce, Outcome::kFailed, MB_YESNO},
    {"SpooledResetsInTheData", Protocol::kLprSpooled, Fault::kResetInData, Outcome::kFailed,
     MB_YESNO},
    {"SpooledResetsAfterTheData", Protocol::kLprSpooled, Fault::kResetAfterData, Outcome::kFailed,
     std::nullopt},
    {"SpooledStopsReadingInTheData", Protocol::kLprSpooled, Fault::kStallInData, Outcome::kFailed,
     MB_YESNO},
    {"SpooledStalls", Protocol::kLprSpooled, Fault::kStall, Outcome::kFailed, MB_YESNO},
    {"SpooledSilent", Protocol::kLprSpooled, Fault::kSilent, Outcome::kFailed, MB_YESNO},
    {"SpooledTricklesAfterTheEnd", Protocol::kLprSpooled, Fault::kTrickleAfterEnd, Outcome::kSent},
    {"SpooledRefusedAfterTheData", Protocol::kLprSpooled, Fault::kRefuseAfterData, Outcome::kFailed,
     MB_YESNO},
    {"SpooledLateAnswer", Protocol::kLprSpooled, Fault::kLateFinalAck, Outcome::kSent},
    {"SpooledAnswerTooLate", Protocol::kLprSpooled, Fault::kLateFinalAck, Outcome::kFailed,
     kNoQuestion, -1, 0, std::chrono::milliseconds(6000)},
    {"SpooledResetOnceStartsOver", Protocol::kLprSpooled, Fault::kResetInData, Outcome::kSent,
     kNoQuestion, 1, 1},
    // IPP, streamed (chunked, the document sent as the spooler writes it) and spooled (sized,
    // sent from a spool file at the end): sent means the printer read the whole Print-Job and
    // answered successful-ok. A printer that does not answer the check asks the user (1318),
    // whose default stops the job; one that fails the document says why without asking.
    {"IppStreamedGood", Protocol::kIppStreamed, Fault::kNone, Outcome::kSent},
    {"IppStreamedRefused", Protocol::kIppStreamed, Fault::kRefuse, Outcome::kFailed, std::nullopt},
    {"IppStreamedGarbage", Protocol::kIppStreamed, Fault::kGarbage, Outcome::kFailed,
     std::nullopt},
    {"IppStreamedClosesAtOnce", Protocol::kIppStreamed, Fault::kCloseAtOnce, Outcome::kFailed,
     MB_YESNO},
    {"IppStreamedResetsAtOnce", Protocol::kIppStreamed, Fault::kResetAtOnce, Outcome::kFailed,
     MB_YESNO},
    {"IppStreamedResetsInTheData", Protocol::kIppStreamed, Fault::kResetInData, Outcome::kFailed,
     std::nullopt},
    {"IppStreamedResetsAfterTheData", Protocol::kIppStreamed, Fault::kResetAfterData,
     Outcome::kFailed, std::nullopt},
    {"IppStreamedRefusedAfterTheData", Protocol::kIppStreamed, Fault::kRefuseAfterData,
     Outcome::kFailed},
    {"IppStreamedTricklesAfterTheEnd", Protocol::kIppStreamed, Fault::kTrickleAfterEnd,
     Outcome::kSent},
    {"IppStreamedLateAnswer", Protocol::kIppStreamed, Fault::kLateFinalAck, Outcome::kSent},
    {"IppStreamedStallsDeleted", Protocol::kIppStreamed, Fault::kStall, Outcome::kCancelled,
     kNoQuestion, -1, 0, std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)},
    {"IppStreamedStopsReadingInTheDataDeleted", Protocol::kIppStreamed, Fault::kStallInData,
     Outcome::kCancelled, kNoQuestion, -1, 0, std::chrono::milliseconds(1000),
     std::chrono::milliseconds(2000)},
    {"IppStreamedSilentDeleted", Protocol::kIppStreamed, Fault::kSilent, Outcome::kCancelled,
     kNoQuestion, -1, 0, std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)},
    {"IppSpooledGood", Protocol::kIppSpooled, Fault::kNone, Outcome::kSent},
    {"IppSpooledRefused", Protocol::kIppSpooled, Fault::kRefuse, Outcome::kFailed, std::nullopt},
    {"IppSpooledGarbage", Protocol::kIppSpooled, Fault::kGarbage, Outcome::kFailed, std::nullopt},
    {"IppSpooledClosesAtOnce", Protocol::kIppSpooled, Fault::kCloseAtOnce, Outcome::kFailed,
     MB_YESNO},
    {"IppSpooledResetsAtOnce", Protocol::kIppSpooled, Fault::kResetAtOnce, Outcome::kFailed,
     MB_YESNO},
    {"IppSpooledResetsInTheData", Protocol::kIppSpooled, Fault::kResetInData, Outcome::kFailed,
     std::nullopt},
    {"IppSpooledResetsAfterTheData", Protocol::kIppSpooled, Fault::kResetAfterData,
     Outcome::kFailed, std::nullopt},
    {"IppSpooledRefusedAfterTheData", Protocol::kIppSpooled, Fault::kRefuseAfterData,
     Outcome::kFailed},
    {"IppSpooledTricklesAfterTheEnd", Protocol::kIppSpooled, Fault::kTrickleAfterEnd,
     Outcome::kSent},
    {"IppSpooledLateAnswer", Protocol::kIppSpooled, Fault::kLateFinalAck, Outcome::kSent},
    {"IppSpooledStallsDeleted", Protocol::kIppSpooled, Fault::kStall, Outcome::kCancelled,
     kNoQuestion, -1, 0, std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)},
    {"IppSpooledStopsReadingInTheDataDeleted", Protocol::kIppSpooled, Fault::kStallInData,
     Outcome::kCancelled, kNoQuestion, -1, 0, std::chrono::milliseconds(1000),
     std::chrono::milliseconds(2000)},
    {"IppSpooledSilentDeleted", Protocol::kIppSpooled, Fault::kSilent, Outcome::kCancelled,
     kNoQuestion, -1, 0, std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)},
    // IPP printers that hold a job nobody deletes: each ends by the port's time-outs (three
    // seconds without progress, six for one answer), with the cause. A large document does not
    // fit the sockets' buffers, so the printer's stop is seen while the job is sent.
    {"IppStreamedStopsReadingInALargeDocument", Protocol::kIppStreamed, Fault::kStallInData,
     Outcome::kFailed, std::nullopt, -1, 0, std::chrono::milliseconds(1000),
     std::chrono::milliseconds(0), kLargeDocumentSize},
    {"IppSpooledStopsReadingInALargeDocument", Protocol::kIppSpooled, Fault::kStallInData,
     Outcome::kFailed, std::nullopt, -1, 0, std::chrono::milliseconds(1000),
     std::chrono::milliseconds(0), kLargeDocumentSize},
    {"IppStreamedStalls", Protocol::kIppStreamed, Fault::kStall, Outcome::kFailed, std::nullopt},
    {"IppSpooledStalls", Protocol::kIppSpooled, Fault::kStall, Outcome::kFailed, std::nullopt},
    {"IppStreamedSilent", Protocol::kIppStreamed, Fault::kSilent, Outcome::kFailed, std::nullopt},
    {"IppSpooledSilent", Protocol::kIppSpooled, Fault::kSilent, Outcome::kFailed, std::nullopt},
    {"IppStreamedTricklesItsAnswer", Protocol::kIppStreamed, Fault::kTrickleAnswer,
     Outcome::kFailed, std::nullopt},
    {"IppSpooledTricklesItsAnswer", Protocol::kIppSpooled, Fault::kTrickleAnswer,
     Outcome::kFailed, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
