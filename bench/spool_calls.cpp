// Client calls to an instance's spooler, each on a connection of its own, as many short-lived
// clients make them: prints the spooler's resident memory before and after, and the calls a
// second. Usage: spool_calls COUNT (PORTWISE_HOME selects the instance).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "spooler/service.h"
#include "spooler/wire.h"

namespace {

// One status call; the spooler's process id, or 0.
uint32_t statusCall() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = spool::socketName();
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    uint32_t request[2] = {4, static_cast<uint32_t>(spool::Op::kStatus)}, reply[3] = {};
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              write(fd, request, sizeof request) == sizeof request &&
              recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply && reply[1] == 0;
    close(fd);
    return ok ? reply[2] : 0;
}

long residentKiB(uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 100000;
    uint32_t pid = statusCall();
    if (!pid) {
        std::fprintf(stderr, "spool_calls: no spooler answers\n");
        return 1;
    }
    long before = residentKiB(pid);
    auto begin = std::chrono::steady_clock::now();
    long failed = 0;
    for (long i = 0; i < count; ++i) failed += statusCall() ? 0 : 1;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf(
        "%ld calls (%ld failed), %.0f a second; spoold resident memory %ld KiB before, "
        "%ld KiB after\n",
        count, failed, count / seconds, before, residentKiB(pid));
    return failed ? 1 : 0;
}
