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

// The trace's word for a completion; null for the other failures, traced with their result.
const char* answerWord(LONG status, bool column) {
    static constexpr struct {
        LONG status;
        const char* word;
    } kWords[] = {
        {0, "GET RESP   "},
        // An answer that cannot be decoded, and the agent's genErr (the number of an argument
        // error as well).
        {OVMIB_E_BAD_ANSWER, "MIB ERROR  "},
        {OVMIB_E_INVALID, "MIB ERROR  "},
        {OVMIB_E_COLUMN_ORDER, "UNEPECTED PACKET ( COLUMN )"},
        {OVMIB_E_TIMEOUT, "TIMEOUT    "},
        {OVMIB_E_NO_MEMORY, "NO MEMORY  "},
    };
    if (status == OVMIB_E_UNEXPECTED)
        return column ? "UNEPECTED PACKET ( COLUMN )" : "UNEPECTED PACKET";
    for (const auto& w : kWords)
        if (w.status == status) return w.word;
    return nullptr;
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
    const char* text = answerWord(status, column);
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
