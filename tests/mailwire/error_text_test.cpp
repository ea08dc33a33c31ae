// The printer's own error text over SNMP, against snmpd serving hrPrinterDetectedErrorState
// from a file, and a printer that never answers (a UDP socket that reads and keeps quiet).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "needs.h"
#include "portkit/error_text.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "snmpd_peer.h"
#include "test_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// The column without its instance. setState appends ".1" for the one printer it describes, while
// the agent hands the whole subtree to the script.
constexpr const char* kErrorState = ".1.3.6.1.2.1.25.3.5.1.2";
constexpr DWORD kRefused = 10061;  // WSAECONNREFUSED
constexpr const char* kRefusedText = "The printer refused the connection.";
constexpr const char* kAnswering = "127.0.0.1";
constexpr const char* kSilent = "127.0.0.2";
// The community the SNMP library has at index 1 unless the settings name another.
constexpr const char* kReadCommunity = "mirt_keeper";

// Filling the buffer with 'x' first makes a missing terminator show, since strlen would then run
// past the returned length. size may be at most 256, the size of the buffer. The length leaves out
// the terminator, so it has to stay below size.
std::string textFor(DWORD code, const char* address, DWORD size = 256, int* length = nullptr) {
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    int n = CmErrorCnvToString(code, address, buffer, size);
    if (length) *length = n;
    EXPECT_LT(static_cast<DWORD>(n), size);
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(n)) << "the length is what was written";
    return buffer;
}

// SetUp starts an agent that answers on kAnswering and binds a mute socket on kSilent. Both use
// one port number, because setAgentPort takes a single port and no address.
class PrinterErrorText : public ::testing::Test {
protected:
    void SetUp() override {
        values = home.path() + "/values";
        // Bits count from the high end of the byte: 40 is 0100 0000, bit 1, out of paper. The file
        // is written before the agent starts, so a first request finds a value.
        setState("40");
        agent = std::make_unique<snmp_peers::Snmpd>(home.path(), kReadCommunity,
                                                    std::string("pass_persist ") + kErrorState +
                                                        " /bin/sh " PROP_AGENT_SCRIPT " " + values +
                                                        "\n");
        // Leaving here keeps silent at -1 and the agent port untouched, which TearDown copes with.
        if (!agent->running()) return;  // each test says so
        snmpmgr::setAgentPort(static_cast<WORD>(agent->port()));
        // The printer that never answers listens on the same port of another loopback address.
        silent = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(agent->port()));
        a.sin_addr.s_addr = htonl(0x7F000002);
        // With a socket bound here the kernel accepts the requests, so no port-unreachable answer
        // can cut the wait short.
        ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    void TearDown() override {
        // The port setting outlives the fixture, so it is put back for the tests that follow.
        snmpmgr::setAgentPort(0);
        if (silent >= 0) ::close(silent);
    }
    // The first byte of the error state, in hex.
    void setState(const std::string& hex) {
        // Writing a second file and renaming it over the first means the agent's script sees
        // either the old state or the new one, not half a line.
        testing_support::writeFile(values + ".new",
                                   std::string(kErrorState) + ".1 octet " + hex + "\n");
        std::rename((values + ".new").c_str(), values.c_str());
    }

    testing_support::TempHome home;
    std::string values;
    // Declared after home, so it is destroyed before the folder it works in.
    std::unique_ptr<snmp_peers::Snmpd> agent;
    int silent = -1;
};

// A macro, so that a skip leaves the test body itself and not just a helper.
#define NEED_AGENT()                                               \
    do {                                                           \
        if (!agent || !agent->running()) SKIP_OUTSIDE_CI("snmpd"); \
    } while (0)

TEST_F(PrinterErrorText, TheErrorStateChoosesTheText) {
    NEED_AGENT();
    const struct {
        const char* state;
        std::string text;
    } cases[] = {
        {"40", "The printer is out of paper."},   // string 506
        {"01", "The printer asks for service."},  // 500
        {"80", "The printer is low on paper."},   // 507
        {"41", "The printer reports an error."},  // two conditions: 508
        {"00", kRefusedText},                     // none: the code's own text
        {"00 00", kRefusedText},
        {"40 00", "The printer is out of paper."},  // the first byte is the lowest
    };
    // One agent serves all the cases, so a state remembered from the case before would give the
    // wrong text.
    for (const auto& c : cases) {
        setState(c.state);
        EXPECT_EQ(textFor(kRefused, kAnswering), c.text) << "state " << c.state;
    }
}

TEST_F(PrinterErrorText, WithoutAPrinterOrRoomTheCodeTextIsCutAndTerminated) {
    NEED_AGENT();
    EXPECT_EQ(textFor(kRefused, nullptr), kRefusedText);
    EXPECT_EQ(textFor(kRefused, "not-an-address"), kRefusedText);
    int length = -1;
    // Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(textFor(kRefused, nullptr, 8, &length), "The pri");
    EXPECT_EQ(length, 7);
    EXPECT_EQ(textFor(kRefused, kAnswering, 8, &length), "The pri");  // 506 cut as well
    EXPECT_EQ(textFor(0xDEADBEEF, nullptr, 256, &length), "");
    EXPECT_EQ(length, 0);
}

TEST_F(PrinterErrorText, APrinterThatDoesNotAnswerLeavesTheCodeTextAfterItsTimeOut) {
    NEED_AGENT();
    auto began = Clock::now();
    EXPECT_EQ(textFor(kRefused, kSilent), kRefusedText);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    // The lower limit shows that a time-out was really waited for; the upper one bounds the whole
    // wait, repeats included.
    EXPECT_GE(took.count(), 2500);
    EXPECT_LT(took.count(), 8000);
}

TEST_F(PrinterErrorText, TwoCallsAtOnceForTwoPrintersGetTheirOwnTexts) {
    NEED_AGENT();
    std::string answering, quiet;
    // The silent printer's call starts first and waits for seconds, so the answered call runs
    // while it is still pending. Shared buffers or sessions would mix up the two texts.
    std::thread first([&] { quiet = textFor(kRefused, kSilent); });
    std::thread second([&] { answering = textFor(kRefused, kAnswering); });
    first.join();
    second.join();
    EXPECT_EQ(quiet, kRefusedText);
    EXPECT_EQ(answering, "The printer is out of paper.");
}

}  // namespace
