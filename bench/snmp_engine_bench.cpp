// The SNMP request engine's pace against an agent: single-object GetRequests for sysName with one
// in flight (window 1), one after the other for a number of seconds, or a fixed number of them
// (-n COUNT); prints requests a second, and for a count also the process's processor time per
// request in microseconds (every thread: the engine's worker and main context).
// Usage: snmp_engine_bench PORT [SECONDS | -n COUNT]   (the agent on 127.0.0.1:PORT, "public")
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "snmp/snmpmgr/snmpmgr.h"

namespace {

constexpr DWORD kSysName = 0x00040004;
// One answer on loopback comes within the engine's time-out and retries; a run that waits longer
// for the next answer has failed.
constexpr auto kAnswerLimit = std::chrono::seconds(20);

// A counted run's first answers are not timed: the session's opening and first touches of memory.
constexpr long kWarmUp = 100;

// The run: each answer's callback, on the main context, asks for the next one, as a caller of
// the engine does, until the time is up or the count is reached; then the program's thread is told.
struct Run {
    DWORD handle = 0;
    std::chrono::steady_clock::time_point end;
    long count = 0;  // 0: until `end`; else this many after kWarmUp untimed ones
    std::chrono::steady_clock::time_point start, stop;
    double cpuStart = 0, cpuStop = 0;  // the process's processor seconds
    std::atomic<long> requests{0};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool failed = false;
};

void onAnswer(const Ovaddr*, DWORD, LONG status, WORD, WORD, void*, ULONG_PTR user);

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool ask(Run& run) {
    return OvMibReadObjects(run.handle, 0, 1, &kSysName, onAnswer,
                            reinterpret_cast<ULONG_PTR>(&run)) == 0;
}

void finish(Run& run, bool failed) {
    run.stop = std::chrono::steady_clock::now();
    run.cpuStop = processorSeconds();
    std::lock_guard guard(run.lock);
    run.done = true;
    run.failed = failed;
    run.finished.notify_all();
}

void onAnswer(const Ovaddr*, DWORD, LONG status, WORD, WORD, void*, ULONG_PTR user) {
    auto& run = *reinterpret_cast<Run*>(user);
    if (status != 0) return finish(run, true);
    long answered = ++run.requests;
    if (run.count && answered == kWarmUp) {
        run.start = std::chrono::steady_clock::now();
        run.cpuStart = processorSeconds();
    }
    if (run.count ? answered >= kWarmUp + run.count : std::chrono::steady_clock::now() >= run.end)
        return finish(run, false);
    if (!ask(run)) finish(run, true);
}

}  // namespace

int main(int argc, char** argv) {
    bool counted = argc == 4 && std::strcmp(argv[2], "-n") == 0;
    if (argc < 2 || argc > 4 || (argc == 4 && !counted)) {
        std::fprintf(stderr, "usage: snmp_engine_bench PORT [SECONDS | -n COUNT]\n");
        return 2;
    }
    long count = counted ? std::atol(argv[3]) : 0;
    int seconds = counted ? 0 : argc > 2 ? std::atoi(argv[2]) : 5;
    if (counted && count <= 0) {
        std::fprintf(stderr, "snmp_engine_bench: COUNT must be positive\n");
        return 2;
    }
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
    run.count = count;
    run.start = std::chrono::steady_clock::now();
    run.end = run.start + std::chrono::seconds(seconds);
    int result = ask(run) ? 0 : 1;
    if (result == 0) {
        std::unique_lock guard(run.lock);
        // Every answer comes within kAnswerLimit of the one before, or the run has failed.
        long seen = -1;
        while (!run.done && seen != run.requests.load()) {
            seen = run.requests.load();
            run.finished.wait_for(guard, kAnswerLimit, [&] { return run.done; });
        }
        if (!run.done || run.failed) result = 1;
    }
    long requests = run.requests;
    if (counted) requests -= kWarmUp;
    double spent = std::chrono::duration<double>(run.stop - run.start).count();
    OvMibClose(handle);
    OvMibShutdown();
    if (result != 0) {
        std::fprintf(stderr, "snmp_engine_bench: a request failed after %ld answers\n", requests);
        return 1;
    }
    if (counted)
        std::printf("%.0f %.1f\n", static_cast<double>(requests) / spent,
                    (run.cpuStop - run.cpuStart) * 1e6 / static_cast<double>(requests));
    else
        std::printf("%.0f\n", static_cast<double>(requests) / spent);
    return 0;
}
