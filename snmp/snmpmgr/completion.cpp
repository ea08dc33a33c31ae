// Completion: answers matched to their pending messages, column walks carried on, failed
// messages split, results delivered; retries and time-outs.
#include <algorithm>
#include <cstring>

#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {

Slot* slotOf(Session& s, uint32_t requestId, MessageRecord** record) {
    for (Slot& slot : s.slots)
        for (MessageRecord& m : slot.messages)
            if (slot.kind != Kind::Free && m.requestId == requestId) {
                *record = &m;
                return &slot;
            }
    return nullptr;
}

void releaseMessage(Session& s, Slot& slot, uint32_t requestId) {
    releaseNumber(s, requestId);
    std::erase_if(slot.messages, [&](const MessageRecord& m) { return m.requestId == requestId; });
    if (slot.messages.empty()) slot = Slot{};
}

namespace {

// A walk that failed hands back no rows: what came before a time-out or a looping answer is not
// the column. The rows go column by column, each column's in the order they came.
void deliverRows(Session& s, Slot& slot, LONG status, uint32_t requestId) {
    traceAnswer(status, requestId, true);
    auto d = newDelivery(s, slot, status);
    if (status != 0) slot.rows.clear();
    std::stable_sort(slot.rows.begin(), slot.rows.end(),
                     [](const WalkRow& a, const WalkRow& b) { return a.column < b.column; });
    for (const WalkRow& row : slot.rows) {
        OvMibTableItem item{};
        item.column = slot.columns[row.column].handle;
        const auto* header = reinterpret_cast<const OvMibValue*>(row.value.data());
        item.value = newBlock(*d, static_cast<uint8_t>(header->type), row.value.data() + 4,
                              header->length);
        decodeIndex(*d, item, row.oid);
        d->items.push_back(item);
    }
    handOver(std::move(d));
}

// One object's result in the delivery's form: the object with its value, or the table item of
// its instance with the index values decoded; no value without an answer.
void addResult(Delivery& d, const RequestObject& o, const DecodedVarbind* vb) {
    OvMibValue* value = vb ? newBlock(d, vb->type, vb->value, vb->valueLength) : nullptr;
    if (d.form == ResultForm::Objects) {
        d.objects.push_back(OvMibObjectValue{o.handle, value});
        return;
    }
    OvMibTableItem item{};
    item.column = o.handle;
    item.value = value;
    decodeIndex(d, item, o.oid);
    d.items.push_back(item);
}

// Hands one message's results to the main context: the response's values, or `status` with
// the object named when the message carried one.
void deliverObjects(const Session& s, const Slot& slot, const MessageRecord& record, LONG status,
                    const DecodedMessage* response) {
    traceAnswer(status, record.requestId);
    auto d = newDelivery(s, slot, status);
    if (response && status == 0) {
        const auto& vbs = response->varbinds();
        for (size_t i = 0; i < vbs.size(); ++i) addResult(*d, record.objects[i], &vbs[i]);
    } else if (response && (record.objects.size() == 1 || !slot.split)) {
        // The agent's error names the objects (each without a value); a lost answer none.
        for (const RequestObject& o : record.objects) addResult(*d, o, nullptr);
    }
    handOver(std::move(d));
}

// What walkOn answers while the walk has another round out.
constexpr LONG kWalkGoesOn = 1;

// One round of a column walk answered: a row for each column whose answer still lies inside it,
// and the next GetNextRequest for those columns. A column whose answer left it has ended; the
// walk ends when every column has, at 255 rounds, or with the first error. An answer inside a
// column that does not move past the OID asked ends the walk with an error: it would walk the
// same rows for ever. noSuchName past the last row ends it well; an answer without a varbind
// for each column asked is no end of the column but an answer to something else.
LONG walkOn(Session& s, Slot& slot, uint32_t requestId, LONG status,
            const DecodedMessage* response) {
    if (status == OVMIB_E_NO_SUCH_NAME) return 0;
    if (status != 0) return status;
    if (!response || response->varbinds().size() != slot.active.size()) return OVMIB_E_UNEXPECTED;
    std::vector<size_t> still;
    std::vector<RequestObject> next;
    const auto& vbs = response->varbinds();
    for (size_t j = 0; j < vbs.size(); ++j) {
        const DecodedVarbind& vb = vbs[j];
        WalkColumn& column = slot.columns[slot.active[j]];
        bool inside = vb.oidCount > column.oid.size() &&
                      std::equal(column.oid.begin(), column.oid.end(), vb.oid);
        if (!inside) continue;
        if (!std::lexicographical_compare(column.last.begin(), column.last.end(), vb.oid,
                                          vb.oid + vb.oidCount))
            return OVMIB_E_COLUMN_ORDER;
        WalkRow row;
        row.column = slot.active[j];
        row.oid.assign(vb.oid, vb.oid + vb.oidCount);
        row.value.resize(4 + vb.valueLength);
        OvMibValue header{vb.type, vb.valueLength};
        std::memcpy(row.value.data(), &header, 4);
        if (vb.valueLength) std::memcpy(row.value.data() + 4, vb.value, vb.valueLength);
        column.last = row.oid;
        slot.rows.push_back(std::move(row));
        still.push_back(slot.active[j]);
        RequestObject o;
        o.handle = column.handle;
        o.oid = column.last;
        next.push_back(std::move(o));
    }
    slot.active = std::move(still);
    if (slot.active.empty() || ++slot.rounds >= kMaxColumnRows) return 0;
    releaseNumber(s, requestId);
    std::erase_if(slot.messages, [&](const MessageRecord& m) { return m.requestId == requestId; });
    slot.messagesSent = 0;  // a walk is one message at a time, however long
    LONG queued = queueMessage(s, slot, kGetNextRequest, std::move(next));
    return queued == 0 ? kWalkGoesOn : queued;
}

}  // namespace

// Completes one message: with the response's varbinds, or with `status` and no objects.
void complete(Session& s, uint32_t requestId, LONG status, const DecodedMessage* response) {
    MessageRecord* record = nullptr;
    Slot* slot = slotOf(s, requestId, &record);
    if (!slot) return;  // nothing waits for it any more
    if (slot->kind == Kind::Column) {
        status = walkOn(s, *slot, requestId, status, response);
        if (status == kWalkGoesOn) return;
        deliverRows(s, *slot, status, requestId);
        releaseNumber(s, requestId);
        *slot = Slot{};
        return;
    }
    bool isError = status != 0;
    if (isError && response && record->objects.size() > 1 && slot->split) {
        // Each object again in a message of its own, each completing by itself.
        std::vector<RequestObject> objects = std::move(record->objects);
        Kind kind = slot->kind;
        releaseNumber(s, requestId);
        std::erase_if(slot->messages,
                      [&](const MessageRecord& m) { return m.requestId == requestId; });
        for (auto& o : objects) {
            LONG queued = queueMessage(s, *slot, pduTypeOf(kind), {o});
            if (queued < 0) {
                // The limits of a request end here: the object completes with the error.
                auto d = newDelivery(s, *slot, queued);
                addResult(*d, o, nullptr);
                handOver(std::move(d));
            }
        }
        if (slot->messages.empty()) *slot = Slot{};
        return;
    }
    deliverObjects(s, *slot, *record, status, response);
    releaseMessage(s, *slot, requestId);
}

// A broadcast's answer: delivered, while the message stays pending for the other agents.
void deliverBroadcastAnswer(Session& s, uint32_t requestId, LONG status,
                            const DecodedMessage* response) {
    MessageRecord* record = nullptr;
    Slot* slot = slotOf(s, requestId, &record);
    if (slot && slot->kind != Kind::Column) deliverObjects(s, *slot, *record, status, response);
}

// Removes a pending message (its timer stopped) and lets the next waiting one go.
void finishPending(Session& s, Pending& p) {
    if (p.timer) AuSrvcTimerStop(p.timer);
    auto waitingIt = std::find(s.waiting.begin(), s.waiting.end(), p.serial);
    if (waitingIt != s.waiting.end())
        s.waiting.erase(waitingIt);
    else if (s.inFlight)
        --s.inFlight;
    engine().pending.erase(p.serial);
}

// Whether a response answers the objects of its message: same count, each name the one asked.
bool answersRecord(const Session& s, const DecodedMessage& m, uint32_t requestId) {
    for (const Slot& slot : s.slots)
        for (const MessageRecord& r : slot.messages) {
            if (slot.kind == Kind::Free || r.requestId != requestId) continue;
            if (slot.kind == Kind::Column || m.errorStatus != 0) return true;
            if (m.varbinds().size() != r.objects.size()) return false;
            for (size_t i = 0; i < r.objects.size(); ++i) {
                const auto& want = r.objects[i].oid;
                const DecodedVarbind& got = m.varbinds()[i];
                if (got.oidCount != want.size() || !std::equal(want.begin(), want.end(), got.oid))
                    return false;
            }
            return true;
        }
    return true;
}

}  // namespace snmpmgr

using namespace snmpmgr;

extern "C" {

void AuSnmpMgrRespProc(DWORD endpoint, const Auaddr* source, const BYTE* buffer, LONG, ULONG_PTR) {
    static thread_local DecodedMessage message;
    Engine& e = engine();
    Session* s = sessionOf(endpoint);
    const uint8_t* bytes;
    uint64_t length;
    if (!s || !buffer ||
        !messageInTransportBuffer(buffer, kTransportHeaderSize + 0xFFFF, bytes, length))
        return;
    DecodeResult decoded = decodeResponse(bytes, length, message);
    if (decoded == DecodeResult::Invalid) return;  // nothing to match it with
    Pending* p = nullptr;
    for (auto& [serial, entry] : e.pending)
        if (entry->endpoint == endpoint && entry->requestId == message.requestId) p = entry.get();
    if (!p) {  // unknown or already answered: it changes nothing
        traceAnswer(OVMIB_E_UNEXPECTED, message.requestId);
        return;
    }
    // A response that fails its checks still completes its message, with an error, since the
    // message is removed either way.
    LONG status = 0;
    bool usable = decoded == DecodeResult::Ok;
    if (usable && message.errorStatus != 0)
        status = message.errorStatus >= 1 && message.errorStatus <= kMaxErrorStatus
                     ? OVMIB_E_AGENT(message.errorStatus)
                     : OVMIB_E_BAD_ANSWER;
    if (!usable) {
        status = OVMIB_E_BAD_ANSWER;
    } else if (!answersRecord(*s, message, message.requestId)) {
        usable = false;
        status = OVMIB_E_UNEXPECTED;
    }
    // Only a usable answer with an error status is split (genErr as every other status).
    const DecodedMessage* answer = usable ? &message : nullptr;
    if (!source || AuSrvcAuaddrToOvaddr(source, &s->responder) != 0) s->responder = s->agent;
    if (s->broadcast) {
        p->answered = true;
        deliverBroadcastAnswer(*s, p->requestId, status, answer);
        return;
    }
    uint32_t requestId = p->requestId;
    finishPending(*s, *p);
    complete(*s, requestId, status, answer);
    if (Session* still = sessionOf(endpoint)) sendWaiting(*still);
}

void AuSnmpMgrTimerProc(UINT_PTR, ULONG_PTR serial) {
    Engine& e = engine();
    auto it = e.pending.find(serial);
    if (it == e.pending.end()) return;
    Pending& p = *it->second;
    p.timer = 0;
    Session* s = sessionOf(p.endpoint);
    if (!s) return;
    WORD retries;
    DWORD timeout;
    {
        std::lock_guard guard(e.lock);
        retries = e.retries;
        timeout = e.timeoutMs;
    }
    s->responder = s->agent;
    if (p.retries < retries && !s->broadcast) {
        ++p.retries;
        NtSend(p.endpoint, p.buffer.data(), 0);  // the same bytes: the same request id
        startTimeOut(p, timeout);
        return;
    }
    uint32_t requestId = p.requestId;
    DWORD endpoint = p.endpoint;
    bool answered = p.answered;
    finishPending(*s, p);
    MessageRecord* record = nullptr;
    Slot* slot = slotOf(*s, requestId, &record);
    if (answered && slot)
        releaseMessage(*s, *slot, requestId);  // its answers went out already
    else
        complete(*s, requestId, OVMIB_E_TIMEOUT, nullptr);
    if (Session* still = sessionOf(endpoint)) sendWaiting(*still);
}

}  // extern "C"
