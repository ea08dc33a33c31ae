// AuSrvcGetLocalAddress: the machine's address of a family, filled by the transport's call 170.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "child_process.h"
#include "needs.h"
#include "snmp/taskrt/taskrt.h"
#include "test_home.h"

namespace {

// The machine's addresses as hostname(1) lists them: every interface's but the loopback's.
std::set<std::string> hostAddresses() {
    testing_support::RunResult listed = testing_support::runProgram("/usr/bin/hostname", {"-I"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::set<std::string> addresses;
    std::istringstream words(listed.out);
    for (std::string word; words >> word;) addresses.insert(word);
    return addresses;
}

std::string textOf(const Auaddr& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.family == AUSRVC_AF_INET) inet_ntop(AF_INET, a.in.addr, text, sizeof text);
    if (a.family == AUSRVC_AF_INET6) inet_ntop(AF_INET6, a.in6.addr, text, sizeof text);
    return text;
}

// Whether a socket can be bound to the address here: only a local one can.
bool bindable(const Auaddr& a) {
    sockaddr_storage s{};
    socklen_t length = 0;
    if (a.family == AUSRVC_AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, a.in.addr, 4);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, a.in6.addr, 16);
        in6->sin6_scope_id = a.in6.scopeId;
        length = sizeof *in6;
    }
    int fd = socket(s.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&s), length) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

bool familyHere(int family) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// An address of this machine for each family the transport carries, with the port asked for:
// one of the interfaces' addresses, or the loopback's where the machine has no other.
TEST(LocalAddress, IsAnAddressOfThisMachineWithThePortAskedFor) {
    testing_support::TempHome home;
    std::set<std::string> host = hostAddresses();
    const struct {
        DWORD family;
        int socketFamily;
        WORD port;
        const char* loopback;
    } cases[] = {{AUSRVC_AF_INET, AF_INET, 161, "127.0.0.1"},
                 {AUSRVC_AF_INET6, AF_INET6, 0, "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loopback);
        if (!familyHere(c.socketFamily)) continue;  // a machine without IPv6
        Auaddr a;
        std::memset(&a, 0xA5, sizeof a);
        ASSERT_EQ(AuSrvcGetLocalAddress(c.family, c.port, &a), 0);
        EXPECT_EQ(a.protocol, AUSRVC_PROTO_UDP);
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(ntohs(a.in.port), c.port);
        EXPECT_TRUE(bindable(a)) << textOf(a) << " is not an address of this machine";
        bool others = false;
        for (const std::string& h : host)
            others = others || (h.find(':') != std::string::npos) == (c.socketFamily == AF_INET6);
        if (others)
            EXPECT_TRUE(host.count(textOf(a))) << textOf(a) << " is not among hostname -I's";
        else
            EXPECT_EQ(textOf(a), c.loopback);
    }
}

TEST(LocalAddress, RefusesWhatTheTransportDoesNotCarry) {
    testing_support::TempHome home;
    Auaddr a;
    std::memset(&a, 0xA5, sizeof a);
    EXPECT_EQ(AuSrvcGetLocalAddress(AUSRVC_AF_IPX, 0, &a), AUSRVC_FAILURE);
    EXPECT_EQ(a.family, 0) << "a refused call leaves no address";
    EXPECT_EQ(AuSrvcGetLocalAddress(AUSRVC_AF_INET, 0x10000, &a), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcGetLocalAddress(AUSRVC_AF_INET, 0, nullptr), AUSRVC_FAILURE);
}

}  // namespace
