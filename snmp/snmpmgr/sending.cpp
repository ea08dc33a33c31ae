// Sending: requests planned into messages, each given a request id and a pending entry, sent
// within the agent's window or kept waiting in its queue.
#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {

Session* sessionOf(DWORD endpoint) {
    auto& sessions = engine().sessions;
    auto it = sessions.find(endpoint);
    return it == sessions.end() ? nullptr : &it->second;
}

namespace {

void expireOnWorker(ULONG_PTR serial, ULONG_PTR) {
    AuSnmpMgrTimerProc(0, serial);
}

}  // namespace

// A message whose timer cannot be started would stay out for ever, holding its request and
// slot: its time-out runs instead as soon as the worker is free.
void startTimeOut(Pending& p, DWORD wait) {
    if (AuSrvcTimerStart(&p.timer, wait, AuSnmpMgrTimerProc, p.serial) == 0) return;
    p.timer = 0;
    AuSrvcYield(expireOnWorker, p.serial, 0);
}

void transmit(Session& s, Pending& p) {
    Engine& e = engine();
    LONG sent = NtSend(s.endpoint, p.buffer.data(), 0);
    DWORD wait;
    {
        std::lock_guard guard(e.lock);
        wait = e.timeoutMs;
    }
    if (sent == NT_STATUS_WOULD_BLOCK)
        p.sendWhenWritable = true;
    else if (sent < 0)
        wait = kSendFailureRetryMs;
    ++s.inFlight;
    startTimeOut(p, wait);
}

void sendWaiting(Session& s) {
    Engine& e = engine();
    while (s.inFlight < s.window && !s.waiting.empty()) {
        uint64_t serial = s.waiting.front();
        s.waiting.pop_front();
        auto it = e.pending.find(serial);
        if (it != e.pending.end()) transmit(s, *it->second);
    }
}

namespace {

// Builds one message of `objects` into a pending entry; false when it cannot be encoded.
bool buildMessage(const std::string& community, uint8_t pduType, uint32_t requestId,
                  const std::vector<RequestObject>& objects, Pending& p) {
    uint8_t area[kVarbindAreaSize];
    ber::Writer varbinds(area, sizeof area);
    for (const RequestObject& o : objects)
        if (!encodeVarbind(varbinds, o.oid.data(), o.oid.size(), o.type, o.value.data(),
                           o.value.size()))
            return false;
    p.buffer.assign(kTransportHeaderSize + kMaxSingleMessageBytes + 64, 0);
    ber::Writer out(p.buffer.data() + kTransportHeaderSize, p.buffer.size() - kTransportHeaderSize);
    PduHeader pdu;
    pdu.type = pduType;
    pdu.requestId = requestId;
    if (!encodeMessage(out, community, pdu, varbinds.data(), varbinds.size())) return false;
    setTransportHeader(p.buffer.data(), static_cast<uint16_t>(out.size()));
    p.buffer.resize(kTransportHeaderSize + out.size());
    p.pduType = pduType;
    p.requestId = requestId;
    return true;
}

// Whether an object's varbind can be encoded at all, given room: a value of its type, an OID
// within the encoding's limits.
bool encodesAtAll(const RequestObject& o) {
    std::vector<uint8_t> room(o.value.size() + kVarbindAreaSize);
    ber::Writer w(room.data(), room.size());
    return encodeVarbind(w, o.oid.data(), o.oid.size(), o.type, o.value.data(), o.value.size());
}

// Splits objects into messages: a message holds more than one varbind only while it stays
// within 160 bytes, and a lone varbind may make it up to 480. Empty on an object that cannot be
// sent at all.
std::vector<std::vector<RequestObject>> planMessages(const std::string& community,
                                                     const std::vector<RequestObject>& objects,
                                                     LONG& error) {
    std::vector<std::vector<RequestObject>> plan;
    uint64_t bytes = 0;
    PduHeader pdu;
    // The longest a request id can be: four bytes as an INTEGER (0xFFFFFFFF would be -1, one).
    pdu.requestId = 0x7FFFFFFF;
    for (const RequestObject& o : objects) {
        uint8_t area[kVarbindAreaSize];
        ber::Writer one(area, sizeof area);
        if (!encodeVarbind(one, o.oid.data(), o.oid.size(), o.type, o.value.data(),
                           o.value.size())) {
            error = encodesAtAll(o) ? OVMIB_E_TOO_LARGE : OVMIB_E_INVALID;
            return {};
        }
        uint64_t alone = messageSize(community.size(), pdu, one.size());
        if (alone == 0 || alone > kMaxSingleMessageBytes) {
            error = OVMIB_E_TOO_LARGE;
            return {};
        }
        uint64_t together = messageSize(community.size(), pdu, bytes + one.size());
        if (!plan.empty() && together != 0 && together <= kMaxMessageBytes &&
            bytes + one.size() <= kVarbindAreaSize) {
            plan.back().push_back(o);
            bytes += one.size();
        } else {
            plan.push_back({o});
            bytes = one.size();
        }
    }
    return plan;
}

}  // namespace

// Queues one message of a slot: a new request id, a message record, a pending entry.
LONG queueMessage(Session& s, Slot& slot, uint8_t pduType, std::vector<RequestObject> objects) {
    Engine& e = engine();
    if (slot.messagesSent >= kMaxMessagesPerRequest) return OVMIB_E_TOO_MANY_MESSAGES;
    if (e.pending.size() >= kMaxPending) return OVMIB_E_PENDING_FULL;
    if (s.inFlight >= s.window && s.waiting.size() >= kMaxWaiting) return OVMIB_E_QUEUE_FULL;
    uint16_t number = takeNumber(s);
    if (!number) return OVMIB_E_NO_REQUEST_ID;
    auto p = std::make_unique<Pending>();
    p->serial = e.nextSerial++;
    p->endpoint = s.endpoint;
    if (!buildMessage(communityName(slot.community), pduType, requestIdOf(s, number), objects,
                      *p)) {
        releaseNumber(s, requestIdOf(s, number));
        return OVMIB_E_INVALID;
    }
    traceRequest(pduType, p->requestId);
    slot.messages.push_back(MessageRecord{p->requestId, std::move(objects)});
    ++slot.messagesSent;
    Pending& entry = *p;
    e.pending[p->serial] = std::move(p);
    if (s.inFlight < s.window)
        transmit(s, entry);
    else
        s.waiting.push_back(entry.serial);
    return 0;
}

uint8_t pduTypeOf(Kind kind) {
    return kind == Kind::Write ? kSetRequest : kind == Kind::Column ? kGetNextRequest : kGetRequest;
}

// Read, write and column requests, on the worker.
LONG startRequest(Job& job) {
    Engine& e = engine();
    Session* s = sessionOf(job.handle);
    if (!s) return OVMIB_E_NOT_OPEN;
    Kind kind = job.message == kMsgWrite        ? Kind::Write
                : job.message == kMsgReadColumn ? Kind::Column
                                                : Kind::Read;
    Slot* slot = nullptr;
    bool busy = false;  // one column walk at a time per session
    for (Slot& candidate : s->slots) {
        busy = busy || candidate.kind == Kind::Column;
        if (!slot && candidate.kind == Kind::Free) slot = &candidate;
    }
    if (kind == Kind::Column && busy) return OVMIB_E_BUSY;
    // A walk follows one agent's rows; the answers of many agents to one round do not make a
    // column, so a broadcast session takes none.
    if (kind == Kind::Column && s->broadcast) return OVMIB_E_INVALID;
    if (!slot) return OVMIB_E_NO_SLOT;
    std::string community = communityName(job.community);
    if (job.community >= kCommunitySlots || community.empty()) return OVMIB_E_COMMUNITY_INDEX;
    LONG error = 0;
    auto plan = planMessages(community, job.objects, error);
    if (plan.empty()) return error ? error : OVMIB_E_INVALID;
    // A walk's round is one GetNextRequest carrying every column.
    if (kind == Kind::Column && plan.size() > 1) return OVMIB_E_TOO_LARGE;
    // Refuse before anything is sent what could not be sent whole.
    if (plan.size() > kMaxMessagesPerRequest) return OVMIB_E_TOO_MANY_MESSAGES;
    if (e.pending.size() + plan.size() > kMaxPending) return OVMIB_E_PENDING_FULL;
    size_t sendable = s->window > s->inFlight ? s->window - s->inFlight : 0;
    if (plan.size() > sendable && s->waiting.size() + plan.size() - sendable > kMaxWaiting)
        return OVMIB_E_QUEUE_FULL;
    if (s->numbersInUse.size() + plan.size() > kMaxRequestNumber) return OVMIB_E_NO_REQUEST_ID;
    *slot = Slot{};
    slot->kind = kind;
    slot->community = job.community;
    slot->callback = job.callback;
    slot->auCallback = job.auCallback;
    slot->form = job.form;
    slot->split = job.split;
    slot->user = job.user;
    if (kind == Kind::Column) {
        for (const RequestObject& o : job.objects) {
            slot->active.push_back(slot->columns.size());
            slot->columns.push_back(WalkColumn{o.handle, o.oid, o.oid});
        }
    }
    for (auto& objects : plan) {
        LONG queued = queueMessage(*s, *slot, pduTypeOf(kind), std::move(objects));
        if (queued < 0) return queued;  // not reached: checked above
    }
    return 0;
}

}  // namespace snmpmgr
