// The hand-over of results to the main context: one delivery record per completed message,
// its value blocks freed after the callback returns.
#include <cstring>

#include "snmp/snmpmgr/engine_internal.h"
#include "win/module.h"

namespace snmpmgr {

// Allocates the header and `length` bytes of value as one piece and gives it to `d`, whose
// destructor frees it. The caller must not free the block or use it after `d` is gone. On a failed
// allocation the result is null and `d` is unchanged.
OvMibValue* newBlock(Delivery& d, uint8_t type, const uint8_t* bytes, size_t length) {
    auto* v = static_cast<OvMibValue*>(AuSrvcMemAlloc(0, sizeof(OvMibValue) + length));
    if (!v) return nullptr;
    v->type = type;
    v->length = static_cast<WORD>(length);
    // An empty value may come with a null `bytes`, which memcpy must not be given even for zero
    // bytes.
    if (length) std::memcpy(ovMibValueBytes(v), bytes, length);
    d.blocks.push_back(v);
    return v;
}

// Whether a callback can be called: not null, and code of a loaded module or of the program.
bool isCode(const void* callback) {
    return callback && winplat::moduleForAddress(callback);
}

// The objects copy no bytes: they point into the items' value blocks and into `elements`, so both
// must outlive the result, and `elements` must not grow afterwards.
std::vector<OvMibObject> internalObjects(const std::vector<OvMibTableItem>& items,
                                         std::vector<OvMibIndexElement>& elements) {
    size_t total = 0;
    for (const OvMibTableItem& item : items) total += item.indexCount;
    elements.clear();
    // Without this room a later push_back could move the array and leave earlier objects with
    // dangling `index` pointers.
    elements.reserve(total);  // the objects point into it
    std::vector<OvMibObject> objects;
    for (const OvMibTableItem& item : items) {
        OvMibObject o{};
        o.object = item.column;
        if (item.value) {
            o.type = item.value->type;
            o.length = item.value->length;
            o.value = ovMibValueBytes(item.value);
        }
        o.indexCount = item.indexCount;
        // Taken before the pushes below, this is where the item's first element will land. With
        // items of 2 and 1 components, the first object points at element 0 and the second at
        // element 2.
        o.index = item.indexCount ? elements.data() + elements.size() : nullptr;
        for (WORD k = 0; k < item.indexCount; ++k)
            elements.push_back(OvMibIndexElement{item.index[k]->type, item.index[k]->length,
                                                 ovMibValueBytes(item.index[k])});
        objects.push_back(o);
    }
    return objects;
}

namespace {

// Takes the record back into a unique_ptr, so that each return below frees it along with its value
// blocks. What the callback receives is therefore valid only during the call.
void deliverOnMain(ULONG_PTR record, ULONG_PTR) {
    std::unique_ptr<Delivery> d(reinterpret_cast<Delivery*>(record));
    Engine& e = engine();
    {
        // The lock ends with this block: a callback that calls back into the engine, as to
        // setAgentPort, would otherwise block on a mutex its own thread holds.
        std::lock_guard guard(e.lock);
        if (!e.openHandles.count(d->handle)) return;  // closed meanwhile
    }
    if (d->form == ResultForm::Internal) {
        if (!isCode(reinterpret_cast<const void*>(d->auCallback))) return;
        // Declared outside the call because the objects point into it until the callback returns.
        std::vector<OvMibIndexElement> elements;
        std::vector<OvMibObject> objects = internalObjects(d->items, elements);
        WORD count = static_cast<WORD>(objects.size());
        d->auCallback(&d->auAgent, d->handle, d->status, count, count ? objects.data() : nullptr,
                      d->user);
        return;
    }
    if (!isCode(reinterpret_cast<const void*>(d->callback))) return;
    bool table = d->form == ResultForm::Table;
    void* results = table ? static_cast<void*>(d->items.data()) : d->objects.data();
    WORD count = static_cast<WORD>(table ? d->items.size() : d->objects.size());
    d->callback(&d->agent, d->handle, d->status, d->community, count, count ? results : nullptr,
                d->user);
}

struct Opened {
    Auaddr agent{};
    DWORD handle = 0;
    LONG status = 0;
    AUSNMP_OPEN_CALLBACK callback = nullptr;
    ULONG_PTR user = 0;
};

void deliverOpenedOnMain(ULONG_PTR record, ULONG_PTR) {
    std::unique_ptr<Opened> o(reinterpret_cast<Opened*>(record));
    Engine& e = engine();
    if (o->status == 0) {  // a failed open is reported although its endpoint is gone
        std::lock_guard guard(e.lock);
        if (!e.openHandles.count(o->handle)) return;  // closed meanwhile
    }
    if (isCode(reinterpret_cast<const void*>(o->callback)))
        o->callback(&o->agent, o->handle, o->status, o->user);
}

}  // namespace

void handOver(std::unique_ptr<Delivery> d) {
    // Ownership passes only when the call returns 0; otherwise `d` still holds the record and
    // frees it here, and the result is dropped. release() doesn't touch the record, so the main
    // context may already have deleted it.
    if (AuSrvcYieldToMain(deliverOnMain, reinterpret_cast<ULONG_PTR>(d.get()), 0) == 0) d.release();
}

void handOverOpened(const Job& job, DWORD handle, LONG status) {
    auto o = std::make_unique<Opened>();
    o->agent = job.agent;
    o->handle = handle;
    o->status = status;
    o->callback = job.openCallback;
    o->user = job.user;
    if (AuSrvcYieldToMain(deliverOpenedOnMain, reinterpret_cast<ULONG_PTR>(o.get()), 0) == 0)
        o.release();
}

// Copies what the callback needs out of the session and slot, so the delivery doesn't depend on
// either afterwards. The caller still adds the results.
std::unique_ptr<Delivery> newDelivery(const Session& s, const Slot& slot, LONG status) {
    auto d = std::make_unique<Delivery>();
    d->agent = s.responder;
    if (AuSrvcOvaddrToAuaddr(&s.responder, &d->auAgent) != 0) d->auAgent = Auaddr{};
    d->handle = s.endpoint;
    d->status = status;
    d->community = slot.community;
    d->callback = slot.callback;
    d->auCallback = slot.auCallback;
    d->user = slot.user;
    // A column walk asked for as Objects is delivered as Table items; an Internal walk stays
    // Internal, and reads and writes keep the slot's form.
    d->form = slot.kind == Kind::Column && slot.form == ResultForm::Objects ? ResultForm::Table
                                                                            : slot.form;
    return d;
}

}  // namespace snmpmgr
