// The engine's trace: one line per request sent and per completion; never a community.
#include <cstdio>

#include "snmp/snmpmgr/engine_internal.h"
#include "win/log.h"

namespace snmpmgr {
namespace {

WORD nextCount(WORD& counter) {
    counter = counter == 0xFFFF ? 0 : static_cast<WORD>(counter + 1);
    return counter;
}

// The trace's time field: the millisecond clock's low 23 bits in tenths of a second.
long traceTime() {
    return static_cast<long>((AuSrvcGetTickCount() & 0x7FFFFF) / 100);
}

}  // namespace

void traceRequest(uint8_t pduType, uint32_t requestId) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (!e.trace) return;
    const char* kind = pduType == kSetRequest       ? "SET REQ    "
                       : pduType == kGetNextRequest ? "GETNEXT REQ"
                                                    : "GET REQ    ";
    char line[96];
    std::snprintf(line, sizeof line, "> %04d %05ld %s reqID = 0x%08lX", nextCount(e.requestLines),
                  traceTime(), kind, static_cast<unsigned long>(requestId));
    winplat::logLine("snmpmgr", line);
}

void traceAnswer(LONG status, uint32_t requestId, bool column) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (!e.trace) return;
    char line[128];
    int count = nextCount(e.answerLines);
    unsigned long id = requestId;
    const char* text = status == 0                 ? "GET RESP   "
                       : status == OVMIB_E_INVALID || status == OVMIB_E_BAD_ANSWER ? "MIB ERROR  "
                       : status == OVMIB_E_COLUMN_ORDER ? "UNEPECTED PACKET ( COLUMN )"
                       : status == OVMIB_E_UNEXPECTED
                           ? (column ? "UNEPECTED PACKET ( COLUMN )" : "UNEPECTED PACKET")
                       : status == OVMIB_E_TIMEOUT   ? "TIMEOUT    "
                       : status == OVMIB_E_NO_MEMORY ? "NO MEMORY  "
                                                     : nullptr;
    if (text)
        std::snprintf(line, sizeof line, "< %04d %05ld %s reqID = 0x%08lX", count, traceTime(),
                      text, id);
    else
        std::snprintf(line, sizeof line,
                      "< %04d %05ld OTHER ERROR  reqID = 0x%08lX( Result = %ld )", count,
                      traceTime(), id, static_cast<long>(status));
    winplat::logLine("snmpmgr", line);
}

void traceTrap() {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (!e.trace) return;
    char line[64];
    std::snprintf(line, sizeof line, "< %04d %05ld TRAP             ", nextCount(e.trapLines),
                  traceTime());
    winplat::logLine("snmpmgr", line);
}

}  // namespace snmpmgr
