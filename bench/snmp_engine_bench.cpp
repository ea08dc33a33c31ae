// The SNMP request engine's pace against an agent: single-object GetRequests for sysName with one
// in flight (window 1), one after the other for a number of seconds; prints requests a second.
// Usage: snmp_engine_bench PORT [SECONDS]   (the agent on 127.0.0.1:PORT, community "public")
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "snmp/snmpmgr/snmpmgr.h"

namespace {

constexpr DWORD kSysName = 0x00040004;
// One answer on loopback comes within the engine's time-out; a run that waits longer has failed.
constexpr auto kAnswerLimit = std::chrono::seconds(20);

struct Answer {
    std::mutex lock;
    std::condition_variable came;
    bool done = false;
    LONG status = 0;
};

void onAnswer(const Ovaddr*, DWORD, LONG status, WORD, WORD, void*, ULONG_PTR user) {
    auto* answer = reinterpret_cast<Answer*>(user);
    std::lock_guard guard(answer->lock);
    answer->done = true;
    answer->status = status;
    answer->came.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: snmp_engine_bench PORT [SECONDS]\n");
        return 2;
    }
    int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    // The callbacks come on a main context of the runtime's own: this program runs no loop.
    taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread);
    if (OvMibInitialize() != 0) {
        std::fprintf(stderr, "snmp_engine_bench: the engine did not start\n");
        return 1;
    }
    snmpmgr::setAgentPort(static_cast<WORD>(std::atoi(argv[1])));
    Ovaddr agent{};
    agent.protocol = AUSRVC_PROTO_UDP;
    agent.in.family = AUSRVC_AF_INET;
    agent.in.addr[0] = 127;
    agent.in.addr[3] = 1;
    DWORD handle = 0;
    if (OvMibOpen(0, 1, &agent, &handle) != 0) {
        std::fprintf(stderr, "snmp_engine_bench: the session did not open\n");
        OvMibShutdown();
        return 1;
    }
    long requests = 0;
    int result = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        Answer answer;
        if (OvMibReadObjects(handle, 0, 1, &kSysName, onAnswer,
                             reinterpret_cast<ULONG_PTR>(&answer)) != 0) {
            result = 1;
            break;
        }
        std::unique_lock guard(answer.lock);
        if (!answer.came.wait_for(guard, kAnswerLimit, [&] { return answer.done; }) ||
            answer.status != 0) {
            result = 1;
            break;
        }
        ++requests;
    }
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    OvMibClose(handle);
    OvMibShutdown();
    if (result != 0) {
        std::fprintf(stderr, "snmp_engine_bench: a request failed after %ld answers\n", requests);
        return 1;
    }
    std::printf("%.0f\n", static_cast<double>(requests) / spent);
    return 0;
}
