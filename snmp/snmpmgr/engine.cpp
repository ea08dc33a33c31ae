// The request engine: a worker context that owns the transport endpoints, builds and sends the
// messages of each request, keeps them within the agent's window, retries them with the same
// request id, matches the answers and hands the results to the main context.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nettrans/nettrans.h"
#include "oimhost/oimhost.h"
#include "snmp/snmpmgr/snmp_message.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "win/dpapi.h"
#include "win/errors.h"
#include "win/log.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/sync.h"

namespace snmpmgr {
namespace {

// Worker messages (wParam: a request record shared with the poster).
constexpr UINT kMsgOpenAlert = 0x8227, kMsgCloseAlert = 0x8228;
constexpr UINT kMsgOpen = 0x8229, kMsgClose = 0x822A, kMsgRead = 0x822B, kMsgWrite = 0x822C,
               kMsgReadColumn = 0x822D;
constexpr UINT kMsgStop = 0x8230;  // closes everything before the worker ends
// How long a caller waits for the worker to take a request, and for an endpoint to open.
constexpr DWORD kHandOverWaitMs = 30000;
constexpr DWORD kOpenWaitMs = 30000;
constexpr DWORD kDefaultTimeoutMs = 5000, kMinTimeoutMs = 3000;
constexpr WORD kDefaultRetries = 3;
// The first retry after the transport refused a send comes sooner.
constexpr DWORD kSendFailureRetryMs = 500;
constexpr size_t kMaxPending = 100, kMaxWaiting = 40, kMaxSessions = 256, kSlotsPerSession = 32;
constexpr size_t kMaxMessagesPerRequest = 24, kMaxColumnRows = 255;
constexpr uint16_t kMaxRequestNumber = 254;
constexpr uint64_t kMaxMessageBytes = 160, kMaxSingleMessageBytes = 480;
constexpr size_t kCommunitySlots = 8, kCommunityChars = 31;
// The communities of indexes 1 to 3 (administrator, user, service): settings of the machine,
// "Community1" to "Community3" under this key, sealed; these defaults while unset.
constexpr const char* kSettingsKey = "Software\\Portwise\\Snmp";
constexpr const char* kDefaultCommunities[] = {"mirt_keeper", "mirt_guest", "dalmorwick"};
constexpr WORD kSnmpPort = 161, kTrapPort = 162;
constexpr size_t kMaxAlertSubscribers = 64;
// The community index reported for a trap whose community is not in the table.
constexpr WORD kUnknownCommunity = 9;
// Trace codes of answers that match nothing.
#define OVMIB_E_UNEXPECTED (static_cast<LONG>(0x800400FCu))

enum class Kind { Free, Read, Write, Column };

// One object of a request: its handle, the OID asked for (with the instance) and, for writes,
// the value in memory form.
struct RequestObject {
    DWORD handle = 0;
    std::vector<uint32_t> oid;
    uint8_t type = ber::kNull;
    std::vector<uint8_t> value;
};

struct Job {
    UINT message = 0;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE opened = nullptr;  // opens only: set when the transport reports the endpoint open
    LONG result = 0;
    DWORD flags = 0;
    WORD window = 1;
    Auaddr agent{};
    DWORD handle = 0;
    WORD community = 0;
    std::vector<RequestObject> objects;
    OVMIB_CALLBACK callback = nullptr;
    ULONG_PTR user = 0;
    bool tableForm = false;  // results as table items (instances named by their index values)
    ~Job() {
        CloseHandle(done);
        if (opened) CloseHandle(opened);
    }
};

struct MessageRecord {
    uint32_t requestId = 0;
    std::vector<RequestObject> objects;
};

struct Slot {
    Kind kind = Kind::Free;
    bool tableForm = false;
    WORD community = 0;
    OVMIB_CALLBACK callback = nullptr;
    ULONG_PTR user = 0;
    std::vector<MessageRecord> messages;  // those not yet released
    size_t messagesSent = 0;
    // Column walks: the column's OID and the rows collected.
    DWORD column = 0;
    std::vector<uint32_t> columnOid;
    std::vector<std::pair<std::vector<uint32_t>, std::vector<uint8_t>>> rows;  // OID, value block
};

struct Pending {
    uint64_t serial = 0;
    DWORD endpoint = 0;
    uint8_t pduType = kGetRequest;
    uint32_t requestId = 0;
    UINT_PTR timer = 0;
    WORD retries = 0;
    std::vector<uint8_t> buffer;  // the transport buffer
    bool sendWhenWritable = false;
    bool answered = false;  // broadcasts: some agent has answered
};

struct Session {
    Ovaddr agent{};
    DWORD endpoint = 0;
    WORD window = 1;
    bool broadcast = false;  // answers from any agent, each delivered; no retries
    Ovaddr responder{};      // the address the results being delivered came from
    size_t inFlight = 0;
    std::deque<uint64_t> waiting;  // serials of pending messages not yet given to the transport
    uint16_t lastNumber = 0;
    std::set<uint16_t> numbersInUse;
    Slot slots[kSlotsPerSession];
    std::shared_ptr<Job> openJob;  // until the transport confirms the open
};

struct AlertSubscriber {
    OVMIB_ALERT_CALLBACK callback = nullptr;
    ULONG_PTR user = 0;
};

struct Engine {
    // Guards everything below that callers read: configuration, communities, open handles.
    std::mutex lock;
    int starts = 0;
    DWORD worker = 0;
    HWND workerWindow = nullptr;
    DWORD timeoutMs = kDefaultTimeoutMs;
    WORD retries = kDefaultRetries;
    WORD agentPort = kSnmpPort;
    WORD trapPort = kTrapPort;
    std::string communities[kCommunitySlots];
    std::set<DWORD> openHandles;
    std::vector<AlertSubscriber> alerts;  // called for every trap, in the order they came
    bool trace = false;  // [Snmp] Logging of the runtime's default profile, read at start
    WORD requestLines = 0, answerLines = 0, trapLines = 0;
    // Worker only.
    DWORD trapEndpoint = 0;
    std::shared_ptr<Job> alertOpenJob;  // until the transport confirms the listener open
    std::map<DWORD, Session> sessions;
    std::map<uint64_t, std::unique_ptr<Pending>> pending;
    uint64_t nextSerial = 1;
};

Engine& engine() {
    static Engine* e = new Engine;  // outlives late deliveries at exit
    return *e;
}

// ---- trace: one line per request sent and per completion; never a community ----

WORD nextCount(WORD& counter) {
    counter = counter == 0xFFFF ? 0 : static_cast<WORD>(counter + 1);
    return counter;
}

// The trace's time field: the millisecond clock's low 23 bits in tenths of a second.
long traceTime() {
    return static_cast<long>((AuSrvcGetTickCount() & 0x7FFFFF) / 100);
}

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

void traceAnswer(LONG status, uint32_t requestId, bool column = false) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (!e.trace) return;
    char line[128];
    int count = nextCount(e.answerLines);
    unsigned long id = requestId;
    const char* text = status == 0                 ? "GET RESP   "
                       : status == OVMIB_E_INVALID ? "MIB ERROR  "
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

// ---- settings ----

// Reads the communities of indexes 1 to 3. One that is set but does not open here is left out, so
// that requests naming it fail (0x80043007) rather than go out with another community.
void loadCommunities(Engine& e) {
    for (size_t i = 1; i <= std::size(kDefaultCommunities); ++i) {
        std::string value = "Community" + std::to_string(i), clear;
        switch (winplat::readSealedSetting(HKEY_LOCAL_MACHINE, kSettingsKey, value.c_str(), clear)) {
            case winplat::SealedSetting::kAbsent:
                e.communities[i] = kDefaultCommunities[i - 1];
                break;
            case winplat::SealedSetting::kOpened:
                if (!clear.empty() && clear.size() <= kCommunityChars) {
                    e.communities[i] = clear;
                    break;
                }
                [[fallthrough]];
            case winplat::SealedSetting::kUnreadable:
                e.communities[i].clear();
                winplat::logLine("snmpmgr", "the stored " + value +
                                                " does not open with this machine's key; "
                                                "requests naming it fail until it is set again");
                break;
        }
    }
}

// ---- request ids ----

// A free number of the session, searched from after the last one used; 0 when none is free.
uint16_t takeNumber(Session& s) {
    uint16_t start = static_cast<uint16_t>(s.lastNumber % 255 + 1);
    for (uint16_t i = 0; i < kMaxRequestNumber; ++i) {
        uint16_t n = static_cast<uint16_t>((start - 1 + i) % kMaxRequestNumber + 1);
        if (s.numbersInUse.insert(n).second) {
            s.lastNumber = n;
            return n;
        }
    }
    return 0;
}
uint32_t requestIdOf(const Session& s, uint16_t number) {
    return ((s.endpoint & 0xFFFF) << 16) | number;
}
void releaseNumber(Session& s, uint32_t requestId) {
    s.numbersInUse.erase(static_cast<uint16_t>(requestId & 0xFFFF));
}

// ---- hand-over to the main context ----

struct Delivery {
    Ovaddr agent{};
    DWORD handle = 0;
    LONG status = 0;
    WORD community = 0;
    OVMIB_CALLBACK callback = nullptr;
    ULONG_PTR user = 0;
    bool table = false;
    // Traps.
    DWORD enterprise = 0;
    LONG genericTrap = 0, specificTrap = 0;
    DWORD timeStamp = 0;
    std::vector<OvMibValue*> blocks;
    std::vector<OvMibObjectValue> objects;
    std::vector<OvMibTableItem> items;
    ~Delivery() {
        for (OvMibValue* b : blocks) AuSrvcMemFree(b);
    }
};

OvMibValue* newBlock(Delivery& d, uint8_t type, const uint8_t* bytes, size_t length) {
    auto* v = static_cast<OvMibValue*>(AuSrvcMemAlloc(0, sizeof(OvMibValue) + length));
    if (!v) return nullptr;
    v->type = type;
    v->length = static_cast<WORD>(length);
    if (length) std::memcpy(ovMibValueBytes(v), bytes, length);
    d.blocks.push_back(v);
    return v;
}

// Whether a callback can be called: not null, and code of a loaded module or of the program.
bool isCode(const void* callback) {
    return callback && winplat::moduleForAddress(callback);
}

void deliverOnMain(ULONG_PTR record, ULONG_PTR) {
    std::unique_ptr<Delivery> d(reinterpret_cast<Delivery*>(record));
    Engine& e = engine();
    {
        std::lock_guard guard(e.lock);
        if (!e.openHandles.count(d->handle)) return;  // closed meanwhile
    }
    if (!isCode(reinterpret_cast<const void*>(d->callback))) return;
    void* results = d->table ? static_cast<void*>(d->items.data()) : d->objects.data();
    WORD count = static_cast<WORD>(d->table ? d->items.size() : d->objects.size());
    d->callback(&d->agent, d->handle, d->status, d->community, count, count ? results : nullptr,
                d->user);
}

void handOver(std::unique_ptr<Delivery> d) {
    if (AuSrvcYieldToMain(deliverOnMain, reinterpret_cast<ULONG_PTR>(d.get()), 0) == 0) d.release();
}

std::unique_ptr<Delivery> newDelivery(const Session& s, const Slot& slot, LONG status) {
    auto d = std::make_unique<Delivery>();
    d->agent = s.responder;
    d->handle = s.endpoint;
    d->status = status;
    d->community = slot.community;
    d->callback = slot.callback;
    d->user = slot.user;
    d->table = slot.kind == Kind::Column || slot.tableForm;
    return d;
}

// ---- table instances ----

// The index values of a row's instance OID (after the column's sub-identifiers).
void decodeIndex(Delivery& d, OvMibTableItem& item, const std::vector<uint32_t>& oid) {
    UINT columnLength = 0;
    const MibObjectRecord* table = OimTableFromOid(
        static_cast<UINT>(oid.size()), reinterpret_cast<const DWORD*>(oid.data()), &columnLength);
    if (!table || !table->indexList) return;
    size_t at = columnLength;
    for (WORD k = 0; k < table->sizeOrIndexCount && k < kOvMibMaxIndex; ++k) {
        OIM_INDEX_INFO info{};
        if (OimIndexInfo(table->indexList[k], &info) < 0) return;
        std::vector<uint8_t> bytes;
        uint8_t type = static_cast<uint8_t>(info.type);
        if (type == ber::kInteger || type == ber::kCounter || type == ber::kGauge) {
            if (at >= oid.size()) return;
            uint32_t v = oid[at++];
            bytes.resize(4);
            std::memcpy(bytes.data(), &v, 4);
        } else if (type == ber::kOctetString || type == ber::kIpAddress) {
            size_t length = type == ber::kIpAddress ? 4 : info.fixedLength;
            if (!length) {
                if (at >= oid.size()) return;
                length = oid[at++];
            }
            if (length > oid.size() - at) return;
            for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<uint8_t>(oid[at++]));
        } else {
            return;
        }
        item.index[k] = newBlock(d, type, bytes.data(), bytes.size());
        item.indexCount = static_cast<WORD>(k + 1);
    }
}

// ---- traps ----

// The index of a trap's community in the table (compared in lower case), or 9.
WORD communityIndexOf(std::string_view received) {
    std::string lower(received);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (!e.communities[i].empty() && e.communities[i] == lower) return i;
    return kUnknownCommunity;
}

// A trap's varbind as a table item: a column's instance with its index decoded, or a scalar
// (its ".0" instance) or any other object of the descriptions; column 0 for names they lack.
OvMibTableItem trapItem(Delivery& d, const DecodedVarbind& vb) {
    OvMibTableItem item{};
    const auto* ids = reinterpret_cast<const DWORD*>(vb.oid);
    UINT length = vb.oidCount, columnLength = 0;
    if (OimTableFromOid(length, ids, &columnLength)) {
        item.column = OimHandleFromOid(columnLength, ids);
        decodeIndex(d, item, std::vector<uint32_t>(vb.oid, vb.oid + vb.oidCount));
    } else {
        if (length > 1 && vb.oid[length - 1] == 0) --length;
        item.column = OimHandleFromOid(length, ids);
    }
    item.value = newBlock(d, vb.type, vb.value, vb.valueLength);
    return item;
}

void deliverTrapOnMain(ULONG_PTR record, ULONG_PTR) {
    std::unique_ptr<Delivery> d(reinterpret_cast<Delivery*>(record));
    std::vector<AlertSubscriber> subscribers;
    {
        Engine& e = engine();
        std::lock_guard guard(e.lock);
        subscribers = e.alerts;
    }
    WORD count = static_cast<WORD>(d->items.size());
    for (const AlertSubscriber& a : subscribers)
        if (isCode(reinterpret_cast<const void*>(a.callback)))
            a.callback(&d->agent, d->status, d->community, d->enterprise, d->genericTrap,
                       d->specificTrap, d->timeStamp, count, count ? d->items.data() : nullptr,
                       a.user);
}

// A datagram on the trap listener (worker): a version 1 trap whose enterprise the descriptions
// know goes to every subscriber; anything else is dropped.
void onTrap(DWORD, const Auaddr* source, const BYTE* buffer, LONG status, ULONG_PTR) {
    static thread_local DecodedMessage trap;
    const uint8_t* bytes;
    uint64_t length;
    if (!buffer || !messageInTransportBuffer(buffer, kTransportHeaderSize + 0xFFFF, bytes, length))
        return;
    if (decodeTrap(bytes, length, trap) != DecodeResult::Ok) return;
    DWORD enterprise = OimHandleFromOid(trap.enterpriseCount(),
                                        reinterpret_cast<const DWORD*>(trap.enterprise()));
    if (!enterprise) return;
    traceTrap();
    auto d = std::make_unique<Delivery>();
    if (!source || AuSrvcAuaddrToOvaddr(source, &d->agent) != 0) return;
    d->status = status;
    d->community = communityIndexOf(trap.community());
    d->enterprise = enterprise;
    d->genericTrap = trap.genericTrap;
    d->specificTrap = trap.specificTrap;
    d->timeStamp = trap.timeStamp;
    d->table = true;
    for (const DecodedVarbind& vb : trap.varbinds()) d->items.push_back(trapItem(*d, vb));
    if (AuSrvcYieldToMain(deliverTrapOnMain, reinterpret_cast<ULONG_PTR>(d.get()), 0) == 0)
        d.release();
}

void onListenerOpened(DWORD endpoint, ULONG_PTR, LONG status, LPVOID) {
    Engine& e = engine();
    if (endpoint != e.trapEndpoint || !e.alertOpenJob || status != NT_STATUS_OPENED) return;
    SetEvent(e.alertOpenJob->opened);
    e.alertOpenJob.reset();
}

// Opens the trap listener unless it is open: on every local address, the trap port.
LONG openListener(const std::shared_ptr<Job>& job) {
    Engine& e = engine();
    if (e.trapEndpoint) {
        SetEvent(job->opened);
        return 0;
    }
    Auaddr local{};
    local.protocol = AUSRVC_PROTO_UDP;
    local.in.family = AUSRVC_AF_INET;
    {
        std::lock_guard guard(e.lock);
        local.in.port = AuSrvcChgWordH2N(e.trapPort);
    }
    DWORD endpoint = 0;
    if (NtListen(e.workerWindow, &local, onTrap, onListenerOpened, &endpoint, nullptr) < 0)
        return OVMIB_E_INVALID;
    e.trapEndpoint = endpoint;
    e.alertOpenJob = job;
    return 0;
}

void closeListener() {
    Engine& e = engine();
    if (!e.trapEndpoint) return;
    NtClose(e.trapEndpoint);
    e.trapEndpoint = 0;
    if (e.alertOpenJob) SetEvent(e.alertOpenJob->opened);
    e.alertOpenJob.reset();
}

// ---- sending ----

Session* sessionOf(DWORD endpoint) {
    auto& sessions = engine().sessions;
    auto it = sessions.find(endpoint);
    return it == sessions.end() ? nullptr : &it->second;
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
    if (AuSrvcTimerStart(&p.timer, wait, AuSnmpMgrTimerProc, p.serial) != 0) p.timer = 0;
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
            error = OVMIB_E_INVALID;
            return {};
        }
        uint64_t alone = messageSize(community.size(), pdu, one.size());
        if (alone == 0 || alone > kMaxSingleMessageBytes) {
            error = OVMIB_E_INVALID;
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

std::string communityName(WORD index) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    return index < kCommunitySlots ? e.communities[index] : std::string();
}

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
    if (!slot) return OVMIB_E_NO_SLOT;
    std::string community = communityName(job.community);
    if (job.community >= kCommunitySlots || community.empty()) return OVMIB_E_COMMUNITY_INDEX;
    LONG error = 0;
    auto plan = planMessages(community, job.objects, error);
    if (plan.empty()) return error ? error : OVMIB_E_INVALID;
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
    slot->tableForm = job.tableForm;
    slot->user = job.user;
    if (kind == Kind::Column) {
        slot->column = job.objects[0].handle;
        slot->columnOid = job.objects[0].oid;
    }
    for (auto& objects : plan) {
        LONG queued = queueMessage(*s, *slot, pduTypeOf(kind), std::move(objects));
        if (queued < 0) return queued;  // not reached: checked above
    }
    return 0;
}

// ---- completion ----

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

// A walk that failed hands back no rows: what came before a time-out or a looping answer is not
// the column.
void deliverRows(Session& s, Slot& slot, LONG status, uint32_t requestId) {
    traceAnswer(status, requestId, true);
    auto d = newDelivery(s, slot, status);
    if (status != 0) slot.rows.clear();
    for (auto& [oid, value] : slot.rows) {
        OvMibTableItem item{};
        item.column = slot.column;
        const auto* header = reinterpret_cast<const OvMibValue*>(value.data());
        item.value =
            newBlock(*d, static_cast<uint8_t>(header->type), value.data() + 4, header->length);
        decodeIndex(*d, item, oid);
        d->items.push_back(item);
    }
    handOver(std::move(d));
}

// One object's result in the delivery's form: the object with its value, or the table item of
// its instance with the index values decoded; no value without an answer.
void addResult(Delivery& d, const RequestObject& o, const DecodedVarbind* vb) {
    OvMibValue* value = vb ? newBlock(d, vb->type, vb->value, vb->valueLength) : nullptr;
    if (!d.table) {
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
    } else if (response && record.objects.size() == 1) {
        addResult(*d, record.objects[0], nullptr);
    }
    handOver(std::move(d));
}

// Completes one message: with the response's varbinds, or with `status` and no objects.
void complete(Session& s, uint32_t requestId, LONG status, const DecodedMessage* response) {
    MessageRecord* record = nullptr;
    Slot* slot = slotOf(s, requestId, &record);
    if (!slot) return;  // nothing waits for it any more
    if (slot->kind == Kind::Column) {
        bool row = false;
        if (status == 0 && response && response->varbinds().size() == 1) {
            const DecodedVarbind& vb = response->varbinds()[0];
            const auto& column = slot->columnOid;
            row = vb.oidCount > column.size() && std::equal(column.begin(), column.end(), vb.oid);
            // GetNext must move on: an answer at or before the OID asked for would walk the
            // same rows for ever.
            const auto& asked = slot->rows.empty() ? column : slot->rows.back().first;
            if (row && !std::lexicographical_compare(asked.begin(), asked.end(), vb.oid,
                                                     vb.oid + vb.oidCount)) {
                row = false;
                status = OVMIB_E_COLUMN_ORDER;
            }
            if (row) {
                std::vector<uint8_t> value(4 + vb.valueLength);
                OvMibValue header{vb.type, vb.valueLength};
                std::memcpy(value.data(), &header, 4);
                if (vb.valueLength) std::memcpy(value.data() + 4, vb.value, vb.valueLength);
                slot->rows.emplace_back(std::vector<uint32_t>(vb.oid, vb.oid + vb.oidCount),
                                        std::move(value));
            }
        }
        if (row && slot->rows.size() < kMaxColumnRows) {
            const DecodedVarbind& vb = response->varbinds()[0];
            RequestObject next;
            next.handle = slot->column;
            next.oid.assign(vb.oid, vb.oid + vb.oidCount);
            releaseNumber(s, requestId);
            std::erase_if(slot->messages,
                          [&](const MessageRecord& m) { return m.requestId == requestId; });
            slot->messagesSent = 0;  // a walk is one message at a time, however long
            if (queueMessage(s, *slot, kGetNextRequest, {std::move(next)}) == 0) return;
            status = OVMIB_E_INVALID;
        }
        // The end of the column (or noSuchName past it) ends the walk well.
        if (status == OVMIB_E_NO_SUCH_NAME || (status == 0 && !row)) status = 0;
        deliverRows(s, *slot, status, requestId);
        releaseNumber(s, requestId);
        *slot = Slot{};
        return;
    }
    bool isError = status != 0;
    if (isError && response && record->objects.size() > 1) {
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

void closeSession(DWORD endpoint) {
    Engine& e = engine();
    Session* s = sessionOf(endpoint);
    if (!s) return;
    for (auto it = e.pending.begin(); it != e.pending.end();) {
        if (it->second->endpoint == endpoint) {
            if (it->second->timer) AuSrvcTimerStop(it->second->timer);
            it = e.pending.erase(it);
        } else {
            ++it;
        }
    }
    NtClose(endpoint);
    {
        std::lock_guard guard(e.lock);
        e.openHandles.erase(endpoint);
    }
    if (s->openJob) SetEvent(s->openJob->opened);
    e.sessions.erase(endpoint);
}

void onOpened(DWORD endpoint, ULONG_PTR, LONG status, LPVOID) {
    Session* s = sessionOf(endpoint);
    if (!s || !s->openJob || status != NT_STATUS_OPENED) return;
    SetEvent(s->openJob->opened);
    s->openJob.reset();
}

void onWritable(DWORD endpoint, LONG status, ULONG_PTR) {
    Engine& e = engine();
    Session* s = sessionOf(endpoint);
    if (!s || status != NT_STATUS_WOULD_BLOCK) return;
    for (auto& [serial, p] : e.pending) {
        if (p->endpoint != endpoint || !p->sendWhenWritable) continue;
        p->sendWhenWritable = false;
        LONG sent = NtSend(endpoint, p->buffer.data(), 0);
        if (sent == NT_STATUS_WOULD_BLOCK) {
            p->sendWhenWritable = true;
        } else if (sent < 0) {
            uint32_t id = p->requestId;
            finishPending(*s, *p);
            complete(*s, id, OVMIB_E_TIMEOUT, nullptr);
            sendWaiting(*s);
        }
        return;
    }
}

LONG openSession(Job& job) {
    Engine& e = engine();
    if (e.sessions.size() >= kMaxSessions) return OVMIB_E_ENDPOINT;
    DWORD endpoint = 0;
    LONG opened = NtOpen(e.workerWindow, &job.agent, job.flags, AuSnmpMgrRespProc, onOpened,
                         onWritable, &endpoint, nullptr, &job);
    if (opened < 0) return OVMIB_E_ENDPOINT;
    if (e.sessions.count(endpoint)) {
        NtClose(endpoint);
        return OVMIB_E_SESSION_EXISTS;
    }
    Session& s = e.sessions[endpoint];
    s.endpoint = endpoint;
    s.window = std::max<WORD>(job.window, 1);  // a window of 0 would never send
    s.broadcast = job.flags & NT_OPEN_BROADCAST;
    AuSrvcAuaddrToOvaddr(&job.agent, &s.agent);
    s.responder = s.agent;
    job.handle = endpoint;
    std::lock_guard guard(e.lock);
    e.openHandles.insert(endpoint);
    return 0;
}

LRESULT workerHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Engine& e = engine();
    if (message == kMsgStop) {
        std::vector<DWORD> endpoints;
        for (auto& [endpoint, s] : e.sessions) endpoints.push_back(endpoint);
        for (DWORD endpoint : endpoints) closeSession(endpoint);
        closeListener();
        return 1;
    }
    if (message < kMsgOpenAlert || message > kMsgReadColumn)
        return NtMessageHook(window, message, wParam, lParam);
    auto* ref = reinterpret_cast<std::shared_ptr<Job>*>(wParam);
    std::shared_ptr<Job> job = std::move(*ref);
    delete ref;
    switch (message) {
        case kMsgOpenAlert:
            job->result = openListener(job);
            break;
        case kMsgCloseAlert:
            closeListener();
            break;
        case kMsgOpen:
            job->result = openSession(*job);
            if (job->result == 0) sessionOf(job->handle)->openJob = job;
            break;
        case kMsgClose:
            if (sessionOf(job->handle))
                closeSession(job->handle);
            else
                job->result = OVMIB_E_NOT_OPEN;
            break;
        default:
            job->result = startRequest(*job);
            break;
    }
    SetEvent(job->done);
    return 1;
}

// Posts a job to the worker and waits for it to be taken; the worker holds its own reference,
// so a caller that stops waiting never frees what the worker still writes.
LONG post(const std::shared_ptr<Job>& job) {
    Engine& e = engine();
    DWORD worker;
    {
        std::lock_guard guard(e.lock);
        if (e.starts == 0) return OVMIB_E_NOT_READY;
        worker = e.worker;
    }
    bool opens = job->message == kMsgOpen || job->message == kMsgOpenAlert;
    if (!job->done || (opens && !job->opened)) return OVMIB_E_NO_MEMORY;
    auto* ref = new std::shared_ptr<Job>(job);
    if (AuSrvcPostMessage(worker, job->message, reinterpret_cast<WPARAM>(ref), 0) != 0) {
        delete ref;
        return OVMIB_E_NOT_READY;
    }
    if (WaitForSingleObject(job->done, kHandOverWaitMs) != WAIT_OBJECT_0) return OVMIB_E_NOT_READY;
    return job->result;
}

// The OID asked for an object: a scalar gets its ".0" instance.
LONG requestObject(DWORD handle, RequestObject& o) {
    OIM_OID* oid = OimOidFromHandle(handle);
    if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
    o.handle = handle;
    o.oid.assign(oimOidIds(oid), oimOidIds(oid) + oid->count);
    AuSrvcMemFree(oid);
    UINT columnLength = 0;
    if (!OimTableFromOid(static_cast<UINT>(o.oid.size()),
                         reinterpret_cast<const DWORD*>(o.oid.data()), &columnLength))
        o.oid.push_back(0);
    return 0;
}

// The arguments of a request, then whether the engine runs: before OvMibInitialize there are no
// tables to serve it (and no MIB descriptions to look its objects up in).
LONG checkRequest(DWORD handle, WORD count, const void* items, OVMIB_CALLBACK callback) {
    if (!items || !callback) return OVMIB_E_INVALID;
    if (!handle) return OVMIB_E_NULL_HANDLE;
    if (!count) return OVMIB_E_COUNT_ZERO;
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    return e.starts == 0 ? OVMIB_E_NOT_READY : 0;
}

// A value to write, in memory form; an OBJECT IDENTIFIER is given as an object handle.
LONG requestValue(const OvMibValue* v, RequestObject& o) {
    if (!v) return OVMIB_E_INVALID;
    o.type = static_cast<uint8_t>(v->type);
    if (v->type != ber::kObjectIdentifier) {
        o.value.assign(ovMibValueBytes(v), ovMibValueBytes(v) + v->length);
        return 0;
    }
    DWORD valueHandle;
    if (v->length != 4) return OVMIB_E_INVALID;
    std::memcpy(&valueHandle, ovMibValueBytes(v), 4);
    OIM_OID* oid = OimOidFromHandle(valueHandle);
    if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
    const BYTE* ids = reinterpret_cast<const BYTE*>(oimOidIds(oid));
    o.value.assign(ids, ids + 4 * oid->count);
    AuSrvcMemFree(oid);
    return 0;
}

// The instance a table item names: the column's OID, then each index value as the table's index
// descriptors say (one sub-identifier for INTEGER, Counter and Gauge; one per byte for IpAddress
// and fixed-size OCTET STRINGs; the length first for others). Any mismatch fails the request.
LONG instanceObject(const OvMibTableItem& item, RequestObject& o) {
    OIM_OID* oid = OimOidFromHandle(item.column);
    if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
    o.handle = item.column;
    o.oid.assign(oimOidIds(oid), oimOidIds(oid) + oid->count);
    AuSrvcMemFree(oid);
    UINT columnLength = 0;
    const MibObjectRecord* table = OimTableFromOid(
        static_cast<UINT>(o.oid.size()), reinterpret_cast<const DWORD*>(o.oid.data()),
        &columnLength);
    if (!table || !table->indexList || columnLength != o.oid.size() ||
        item.indexCount != table->sizeOrIndexCount || item.indexCount > kOvMibMaxIndex)
        return OVMIB_E_INVALID;
    for (WORD k = 0; k < item.indexCount; ++k) {
        OIM_INDEX_INFO info{};
        const OvMibValue* v = item.index[k];
        if (OimIndexInfo(table->indexList[k], &info) < 0 || !v || v->type != info.type)
            return OVMIB_E_INVALID;
        const BYTE* bytes = ovMibValueBytes(v);
        switch (static_cast<uint8_t>(v->type)) {
            case ber::kInteger:
            case ber::kCounter:
            case ber::kGauge: {
                uint32_t n;
                if (v->length != 4) return OVMIB_E_INVALID;
                std::memcpy(&n, bytes, 4);
                o.oid.push_back(n);
                break;
            }
            case ber::kIpAddress:
            case ber::kOctetString:
                if (v->type == ber::kIpAddress ? v->length != 4
                                                : info.fixedLength && v->length != info.fixedLength)
                    return OVMIB_E_INVALID;
                if (v->type == ber::kOctetString && !info.fixedLength) o.oid.push_back(v->length);
                o.oid.insert(o.oid.end(), bytes, bytes + v->length);
                break;
            default:
                return OVMIB_E_INVALID;
        }
    }
    return 0;
}

LONG runRequest(UINT message, DWORD handle, WORD community, std::vector<RequestObject> objects,
                OVMIB_CALLBACK callback, ULONG_PTR user, bool tableForm = false) {
    auto job = std::make_shared<Job>();
    job->tableForm = tableForm;
    job->message = message;
    job->handle = handle;
    job->community = community;
    job->objects = std::move(objects);
    job->callback = callback;
    job->user = user;
    return post(job);
}

template <typename F>
FARPROC proc(F* function) {
    return reinterpret_cast<FARPROC>(function);
}

// Every call by name and by its ordinal; the older initialise, shut-down and configure calls are
// the same functions under their old names.
const winplat::ExportEntry kExports[] = {
    {"OvMibInitialize", 100, proc(&OvMibInitialize)},
    {"OvMibShutdown", 101, proc(&OvMibShutdown)},
    {"OvMibConfig", 102, proc(&OvMibConfig)},
    {"OvMibOpenAlert", 103, proc(&OvMibOpenAlert)},
    {"OvMibCloseAlert", 104, proc(&OvMibCloseAlert)},
    {"OvMibOpen", 105, proc(&OvMibOpen)},
    {"OvMibClose", 106, proc(&OvMibClose)},
    {"AuSnmpMgrRespProc", 107, proc(&AuSnmpMgrRespProc)},
    {"AuSnmpMgrTimerProc", 108, proc(&AuSnmpMgrTimerProc)},
    {"OvMibReadObjects", 110, proc(&OvMibReadObjects)},
    {"OvMibWriteObjects", 111, proc(&OvMibWriteObjects)},
    {"OvMibReadTableColumn", 112, proc(&OvMibReadTableColumn)},
    {"OvMibReadTableObjects", 113, proc(&OvMibReadTableObjects)},
    {"OvMibWriteTableObjects", 114, proc(&OvMibWriteTableObjects)},
    {"OvMibRegisterCommunity", 115, proc(&OvMibRegisterCommunity)},
    {"OvMibGetCommunityName", 116, proc(&OvMibGetCommunityName)},
    {"AuSnmpInitialize", 117, proc(&OvMibInitialize)},
    {"AuSnmpShutdown", 118, proc(&OvMibShutdown)},
    {"AuSnmpConfig", 119, proc(&OvMibConfig)},
};

}  // namespace

void setAgentPort(WORD port) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    e.agentPort = port ? port : kSnmpPort;
}

void setTrapPort(WORD port) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    e.trapPort = port ? port : kTrapPort;
}

}  // namespace snmpmgr

using namespace snmpmgr;

PORTWISE_EXPORTS(kExports)

extern "C" {

LONG OvMibInitialize() {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (e.starts++ > 0) return 0;
    NT_FAMILY ip{AUSRVC_AF_INET, 0};
    LONG started = AuSrvcStartup();
    if (started == 0) started = NtStartup(1, &ip);
    if (started < 0 || !ip.usable ||
        AuSrvcThreadCreate(&e.worker, &e.workerWindow, workerHandler) != 0) {
        if (ip.usable) NtCleanup(1, &ip);
        AuSrvcShutdown();
        e.starts = 0;
        return started < 0 ? started : OVMIB_E_NOT_READY;
    }
    e.communities[0] = "public";
    loadCommunities(e);
    for (size_t i = 4; i < kCommunitySlots; ++i) e.communities[i].clear();
    e.timeoutMs = kDefaultTimeoutMs;
    e.retries = kDefaultRetries;
    e.trace = AuSrvcGetProfileInt("Snmp", "Logging", 0) != 0;
    e.requestLines = e.answerLines = 0;
    OimInitialize();
    return 0;
}

LONG OvMibShutdown() {
    Engine& e = engine();
    DWORD worker;
    {
        std::lock_guard guard(e.lock);
        if (e.starts == 0) return OVMIB_E_STATE;
        if (--e.starts > 0) return 0;
        worker = e.worker;
    }
    AuSrvcSendMessage(worker, kMsgStop, 0, 0);
    AuSrvcThreadDestroy(worker);
    NT_FAMILY ip{AUSRVC_AF_INET, 0};
    NtCleanup(1, &ip);
    OimShutdown();
    AuSrvcShutdown();
    std::lock_guard guard(e.lock);
    e.worker = 0;
    e.openHandles.clear();
    e.alerts.clear();
    return 0;
}

LONG OvMibConfig(const OvMibConfigRecord* config) {
    if (!config) return OVMIB_E_NULL_CONFIG;
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    e.timeoutMs = std::max(config->timeout, kMinTimeoutMs);
    e.retries = config->retries;
    return 0;
}

LONG OvMibOpenAlert(OVMIB_ALERT_CALLBACK callback, ULONG_PTR user) {
    if (!callback) return OVMIB_E_INVALID;
    auto job = std::make_shared<Job>();
    job->message = kMsgOpenAlert;
    job->opened = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    LONG result = post(job);
    if (result == OVMIB_E_NOT_READY || result == OVMIB_E_NO_MEMORY) return result;
    // IPX is not carried, so the UDP listener is the only family that can take the subscriber.
    if (result != 0 || WaitForSingleObject(job->opened, kOpenWaitMs) != WAIT_OBJECT_0)
        return OVMIB_E_INVALID;
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (e.starts == 0) return OVMIB_E_NOT_READY;
    if (e.alerts.size() >= kMaxAlertSubscribers) return OVMIB_E_INVALID;
    e.alerts.push_back(AlertSubscriber{callback, user});
    return 0;
}

LONG OvMibCloseAlert() {
    {
        Engine& e = engine();
        std::lock_guard guard(e.lock);
        e.alerts.clear();
    }
    auto job = std::make_shared<Job>();
    job->message = kMsgCloseAlert;
    return post(job);
}

LONG OvMibOpen(DWORD flags, WORD window, const Ovaddr* agent, DWORD* handle) {
    if (!agent || !handle) return OVMIB_E_INVALID;
    *handle = 0;
    auto job = std::make_shared<Job>();
    job->message = kMsgOpen;
    job->opened = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    job->flags = flags;
    job->window = window;
    if (AuSrvcOvaddrToAuaddr(agent, &job->agent) != 0) return OVMIB_E_INVALID;
    if (job->agent.family == AUSRVC_AF_INET || job->agent.family == AUSRVC_AF_INET6) {
        std::lock_guard guard(engine().lock);
        job->agent.in.port = AuSrvcChgWordH2N(engine().agentPort);  // same place in both forms
    }
    LONG result = post(job);
    if (result != 0) return result;
    if (WaitForSingleObject(job->opened, kOpenWaitMs) != WAIT_OBJECT_0) return OVMIB_E_NOT_READY;
    *handle = job->handle;
    return 0;
}

LONG OvMibClose(DWORD handle) {
    if (!handle) return OVMIB_E_NULL_HANDLE;
    auto job = std::make_shared<Job>();
    job->message = kMsgClose;
    job->handle = handle;
    return post(job);
}

LONG OvMibReadObjects(DWORD handle, WORD community, WORD count, const DWORD* objects,
                      OVMIB_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, objects, callback)) return bad;
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i)
        if (LONG bad = requestObject(objects[i], list[i])) return bad;
    return runRequest(kMsgRead, handle, community, std::move(list), callback, user);
}

LONG OvMibWriteObjects(DWORD handle, WORD community, WORD count, const OvMibObjectValue* items,
                       OVMIB_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, items, callback)) return bad;
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i) {
        if (!items[i].value) return OVMIB_E_INVALID;
        if (LONG bad = requestObject(items[i].object, list[i])) return bad;
        if (LONG bad = requestValue(items[i].value, list[i])) return bad;
    }
    return runRequest(kMsgWrite, handle, community, std::move(list), callback, user);
}

LONG OvMibReadTableObjects(DWORD handle, WORD community, WORD count, const OvMibTableItem* items,
                           OVMIB_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, items, callback)) return bad;
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i)
        if (LONG bad = instanceObject(items[i], list[i])) return bad;
    return runRequest(kMsgRead, handle, community, std::move(list), callback, user, true);
}

LONG OvMibWriteTableObjects(DWORD handle, WORD community, WORD count, const OvMibTableItem* items,
                            OVMIB_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, items, callback)) return bad;
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i) {
        if (LONG bad = instanceObject(items[i], list[i])) return bad;
        if (LONG bad = requestValue(items[i].value, list[i])) return bad;
    }
    return runRequest(kMsgWrite, handle, community, std::move(list), callback, user, true);
}

LONG OvMibReadTableColumn(DWORD handle, WORD community, DWORD column, OVMIB_CALLBACK callback,
                          ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, 1, &column, callback)) return bad;
    std::vector<RequestObject> list(1);
    OIM_OID* oid = OimOidFromHandle(column);
    if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
    list[0].handle = column;
    list[0].oid.assign(oimOidIds(oid), oimOidIds(oid) + oid->count);
    AuSrvcMemFree(oid);
    return runRequest(kMsgReadColumn, handle, community, std::move(list), callback, user);
}

LONG OvMibRegisterCommunity(const char* name, WORD* index) {
    if (!name || !index) return OVMIB_E_INVALID;
    if (std::strlen(name) > kCommunityChars) return OVMIB_E_NAME;
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (e.communities[i] == name) {
            *index = i;
            return 0;
        }
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (e.communities[i].empty()) {
            e.communities[i] = name;
            *index = i;
            return 0;
        }
    return OVMIB_E_COMMUNITY_FULL;
}

LONG OvMibGetCommunityName(WORD index, DWORD size, char* buffer) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (index >= kCommunitySlots || e.communities[index].empty()) return OVMIB_E_COMMUNITY_UNKNOWN;
    const std::string& name = e.communities[index];
    if (!buffer || size < name.size() + 1) return OVMIB_E_NAME;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return 0;
}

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
                     : OVMIB_E_INVALID;
    if (usable && !answersRecord(*s, message, message.requestId)) usable = false;
    if (!usable) status = OVMIB_E_INVALID;
    // An agent's genErr has the same code as a bad answer; only the answer's usability tells
    // them apart (a genErr is split like every other error status).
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
        if (AuSrvcTimerStart(&p.timer, timeout, AuSnmpMgrTimerProc, p.serial) != 0) p.timer = 0;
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
