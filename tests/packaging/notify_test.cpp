// spoold under a service manager of Type=notify: once its socket listens and the instance is
// loaded it says READY=1 on the socket NOTIFY_SOCKET names (a path or an abstract name), so
// systemd counts the service as started only when clients are served; STOPPING=1 when it ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "test_home.h"

namespace {

using testing_support::binFolder;
using testing_support::Child;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;

// The service manager's end: a datagram socket bound to `name` ("@..." is abstract).
class NotifyListener {
public:
    explicit NotifyListener(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~NotifyListener() { close(fd_); }
    bool bound() const { return bound_; }
    // The next message, or empty after `timeoutMs`.
    std::string next(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return {};
        char buffer[512];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

class Notify : public ::testing::TestWithParam<bool> {};

TEST_P(Notify, SpooldIsReadyWhenItServesAndSaysWhenItStops) {
    TempHome home;
    bool abstract = GetParam();
    std::string name = abstract ? "@portwise-notify-" + std::to_string(getpid())
                                : home.path() + "/notify.socket";
    NotifyListener manager(name);
    ASSERT_TRUE(manager.bound()) << name << ": " << std::strerror(errno);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    Child spoold(binFolder() + "/spoold", {});
    unsetenv("NOTIFY_SOCKET");

    EXPECT_EQ(manager.next(30000), "READY=1");
    // Ready means served: a client gets its answer at once.
    RunResult status = runProgram("portwise", {"spooler", "status"});
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_EQ(status.out, "spooler running (pid " + std::to_string(spoold.pid()) + ")\n");
    EXPECT_EQ(manager.next(0), "") << "only one READY=1";

    spoold.kill(SIGTERM);
    EXPECT_EQ(manager.next(30000), "STOPPING=1");
    EXPECT_EQ(spoold.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Socket, Notify, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

TEST(NotifyRefused, AnAddressThatIsNoSocketLeavesSpooldRunning) {
    TempHome home;
    setenv("NOTIFY_SOCKET", "relative/name", 1);
    Child spoold(binFolder() + "/spoold", {});
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(spoold.readLine(30000).rfind("spoold: running for ", 0), 0u);
    EXPECT_EQ(runProgram("portwise", {"spooler", "status"}).exitCode, 0);
    spoold.kill(SIGTERM);
    EXPECT_EQ(spoold.wait(), 0);
}

}  // namespace
