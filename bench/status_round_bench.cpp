// A status round over many printers through the property handler: one handler object per
// printer (printer n at 127.1.(n / 250).(n % 250 + 1), all on one agent's port), each with the
// status monitor's periodic request (device status, printer status, detected error state; forced
// reads every INTERVAL milliseconds), until every printer has completed ROUNDS rounds. The
// printers' requests start evenly spread over the first half of the interval, as a monitor of
// many printers spreads its polls (the engine keeps at most 100 messages in flight for a
// process); each printer's timer runs from its start, so every round keeps that spacing.
// Prints one line: printers, rounds completed and expected, rounds and properties that failed,
// the longest and median time a printer's round took, the longest time one round over all the
// printers took (first start to last completion), and the process's processor time per round
// (prophub, its channel, the engine and the runtime; every thread) in milliseconds.
// Usage: status_round_bench PORT FIRST COUNT INTERVAL_MS ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "snmp/prophub/prophub.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "win/window.h"

namespace {

using Clock = std::chrono::steady_clock;

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Printer {
    OVPH_HANDLE handle = nullptr;
    OVPH_REQUEST request = nullptr;
    Clock::time_point started;            // the request, and with it the first round
    std::vector<Clock::time_point> ends;  // of each completed round
    int failedRounds = 0;
};

struct Run {
    std::vector<Printer> printers;
    DWORD interval = 0;
    int rounds = 0;
    long failedProperties = 0;
    size_t finished = 0;      // printers with every round completed
    size_t started = 0;       // printers whose request was started
    Clock::time_point begin;  // of the first start
};
const DWORD kProperties[] = {OVPH_PROP_DEVICE_STATUS, OVPH_PROP_PRINTER_STATUS,
                             OVPH_PROP_ERROR_STATE};
Run run;

void onProperty(OVPH_HANDLE, DWORD property, LONG status, ULONG_PTR) {
    if (status >= 0) return;
    // The first few failures are named, so that a failed run says why.
    if (run.failedProperties++ < 3)
        std::fprintf(stderr, "status_round_bench: property %lu failed: 0x%08X\n",
                     static_cast<unsigned long>(property), static_cast<unsigned>(status));
}

void onRound(OVPH_HANDLE, BOOL allSucceeded, ULONG_PTR index) {
    Printer& p = run.printers[index];
    if (static_cast<int>(p.ends.size()) >= run.rounds) return;
    p.ends.push_back(Clock::now());
    if (!allSucceeded) ++p.failedRounds;
    if (static_cast<int>(p.ends.size()) == run.rounds) ++run.finished;
}

// When round k (from 0) of a printer was due: the repeat timer runs from the request's start.
Clock::time_point due(const Printer& p, size_t k) {
    return p.started + k * std::chrono::milliseconds(run.interval);
}

// When printer i's request starts.
Clock::time_point startOf(size_t i) {
    return run.begin + std::chrono::milliseconds(run.interval) / 2 * i / run.printers.size();
}

// Starts the requests that are due; false when one was refused.
bool startMore(int first) {
    while (run.started < run.printers.size() && startOf(run.started) <= Clock::now()) {
        size_t i = run.started++;
        Printer& p = run.printers[i];
        p.started = Clock::now();
        LONG result = OvPhReqUpdateProperties(p.handle, OVPH_MODE_FORCE_READ | OVPH_MODE_PERIODIC,
                                              3, kProperties, run.interval, onProperty, onRound,
                                              static_cast<ULONG_PTR>(i), &p.request);
        if (result < 0) {
            std::fprintf(stderr, "status_round_bench: printer %zu's request refused (0x%08X)\n",
                         first + i, static_cast<unsigned>(result));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: status_round_bench PORT FIRST COUNT INTERVAL_MS ROUNDS\n");
        return 2;
    }
    int port = std::atoi(argv[1]), first = std::atoi(argv[2]), count = std::atoi(argv[3]);
    run.interval = static_cast<DWORD>(std::atol(argv[4]));
    run.rounds = std::atoi(argv[5]);
    if (port <= 0 || first < 0 || count <= 0 || first + count > 250 * 256 || run.interval == 0 ||
        run.rounds <= 0) {
        std::fprintf(stderr, "status_round_bench: bad arguments\n");
        return 2;
    }
    // The main context is this thread, which runs the loop below.
    if (OvPhInitialize() != 0) {
        std::fprintf(stderr, "status_round_bench: the property handler did not start\n");
        return 1;
    }
    snmpmgr::setAgentPort(static_cast<WORD>(port));
    run.printers.resize(count);
    int result = 0;
    for (int i = 0; i < count && result == 0; ++i) {
        int n = first + i;
        Ovaddr printer{};
        printer.protocol = AUSRVC_PROTO_UDP;
        printer.in.family = AUSRVC_AF_INET;
        printer.in.addr[0] = 127;
        printer.in.addr[1] = 1;
        printer.in.addr[2] = static_cast<BYTE>(n / 250);
        printer.in.addr[3] = static_cast<BYTE>(n % 250 + 1);
        WORD channel = kOvPhDefaultChannel;
        if (LONG created = OvPhCreate(&printer, 0, 1, &channel, &run.printers[i].handle)) {
            std::fprintf(stderr, "status_round_bench: printer %d not created (0x%08X)\n", n,
                         static_cast<unsigned>(created));
            result = 1;
        }
    }
    double cpuStart = processorSeconds();
    run.begin = Clock::now();
    if (result == 0 && !startMore(first)) result = 1;
    // Every round is due within the run's rounds of intervals (the starts within the first);
    // one more interval is the limit.
    auto limit = Clock::now() + (run.rounds + 1) * std::chrono::milliseconds(run.interval);
    while (result == 0 && run.finished < run.printers.size() && Clock::now() < limit) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        if (!startMore(first)) result = 1;
        if (run.finished == run.printers.size()) break;
        auto wait = std::chrono::milliseconds(50);
        if (run.started < run.printers.size())
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                      startOf(run.started) - Clock::now()));
        MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                  static_cast<DWORD>(std::max<long>(wait.count(), 0)), QS_ALLINPUT);
    }
    double cpu = processorSeconds() - cpuStart;
    for (Printer& p : run.printers)
        if (p.handle) {
            if (p.request) OvPhStopUpdateProperties(p.handle, p.request);
            OvPhDestroy(p.handle);
        }
    OvPhShutdown();
    if (result != 0) return result;

    long completed = 0, failedRounds = 0;
    std::vector<double> durations;
    double widest = 0;  // one round over every printer
    for (int k = 0; k < run.rounds; ++k) {
        Clock::time_point from = Clock::time_point::max(), to = Clock::time_point::min();
        for (const Printer& p : run.printers) {
            if (static_cast<int>(p.ends.size()) <= k) continue;
            from = std::min(from, due(p, k));
            to = std::max(to, p.ends[k]);
            durations.push_back(milliseconds(p.ends[k] - due(p, k)));
        }
        if (from < to) widest = std::max(widest, milliseconds(to - from));
    }
    for (const Printer& p : run.printers) {
        completed += static_cast<long>(p.ends.size());
        failedRounds += p.failedRounds;
    }
    std::sort(durations.begin(), durations.end());
    double longest = durations.empty() ? 0 : durations.back();
    double median = durations.empty() ? 0 : durations[durations.size() / 2];
    std::printf("%d %ld %ld %ld %ld %.1f %.1f %.1f %.1f\n", count, completed,
                static_cast<long>(count) * run.rounds, failedRounds, run.failedProperties, longest,
                median, widest, cpu * 1000 / run.rounds);
    return completed == static_cast<long>(count) * run.rounds ? 0 : 1;
}
