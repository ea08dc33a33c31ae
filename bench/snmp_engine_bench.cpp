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

// The run: each answer's callback, on the main context, asks for the next one, as a caller of
// the engine does, until the time is up; then the program's thread is told.
struct Run {
    DWORD handle = 0;
    std::chrono::steady_clock::time_point end;
    long requests = 0;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool failed = false;
};

void onAnswer(const Ovaddr*, DWORD, LONG status, WORD, WORD, void*, ULONG_PTR user);

bool ask(Run& run) {
    return OvMibReadObjects(run.handle, 0, 1, &kSysName, onAnswer,
                            reinterpret_cast<ULONG_PTR>(&run)) == 0;
}

void finish(Run& run, bool failed) {
    std::lock_guard guard(run.lock);
    run.done = true;
    run.failed = failed;
    run.finished.notify_all();
}

void onAnswer(const Ovaddr*, DWORD, LONG status, WORD, WORD, void*, ULONG_PTR user) {
    auto& run = *reinterpret_cast<Run*>(user);
    if (status != 0) return finish(run, true);
    ++run.requests;
    if (std::chrono::steady_clock::now() >= run.end) return finish(run, false);
    if (!ask(run)) finish(run, true);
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
    Run run;
    run.handle = handle;
    auto start = std::chrono::steady_clock::now();
    run.end = start + std::chrono::seconds(seconds);
    int result = ask(run) ? 0 : 1;
    if (result == 0) {
        std::unique_lock guard(run.lock);
        if (!run.finished.wait_for(guard, std::chrono::seconds(seconds) + kAnswerLimit,
                                   [&] { return run.done; }) ||
            run.failed)
            result = 1;
    }
    long requests = run.requests;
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
