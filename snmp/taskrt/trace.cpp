// Trace: texts the SNMP side traces go to the process's log (the spooler's or the program's)
// while the trace level (default profile, [Debug] TraceLevel) is above 0; never to standard output.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "snmp/taskrt/internal.h"
#include "win/log.h"

namespace taskrt {
namespace {

std::atomic<DWORD> traceLevel{0};
std::atomic<DWORD> moduleId{0};

struct ModuleName {
    std::mutex lock;
    std::string name = "taskrt";
};

ModuleName& moduleName() {
    static auto* m = new ModuleName;
    return *m;
}

void trace(LPCSTR format, va_list args) {
    if (traceLevel.load() == 0 || !format) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string source;
    {
        auto& m = moduleName();
        std::lock_guard guard(m.lock);
        source = m.name;
    }
    winplat::logLine(source, text);
}

}  // namespace

void setTraceLevel(DWORD level) {
    traceLevel = level;
}

}  // namespace taskrt

using namespace taskrt;

extern "C" {

void AuDbgMsg(LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    trace(format, args);
    va_end(args);
}

void XDbgMsg(LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    trace(format, args);
    va_end(args);
}

void AuSrvcDebugTraceX(LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    trace(format, args);
    va_end(args);
}

void AuSrvcAssert(BOOL, LPCSTR) {}

void AuSrvcDebugSetModuleName(LPCSTR name) {
    if (!name || !*name) return;
    auto& m = moduleName();
    std::lock_guard guard(m.lock);
    m.name = name;
}

void AuSrvcDebugSetModuleID(DWORD) {
    moduleId = 0;
}

DWORD AuSrvcGetDebugLevel() {
    return traceLevel.load();
}

}  // extern "C"
