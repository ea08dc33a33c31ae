// Encoding IPP/1.0 requests and decoding responses (RFC 2910 layout), driven by the attribute
// table.
#include "ippwire/ipp_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ippwire/ipp_table.h"

namespace ippwire {
namespace {

// ---- encoding -----------------------------------------------------------------------------

class Writer {
public:
    // Keeps a reference, so the string must outlive the writer. Everything is appended; nothing
    // written earlier is changed.
    explicit Writer(std::string& out) : out_(out) {}
    void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
    // High byte first, as IPP orders its numbers: 300 becomes 01 2C. Bits above the lower 16 are
    // dropped, so lengths must be capped before they get here.
    void u16(size_t v) {
        byte(static_cast<uint8_t>(v >> 8));
        byte(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    void bytes(const void* data, size_t length) {
        out_.append(static_cast<const char*>(data), length);
    }
    // Tag, name (empty for a further value) and value.
    void attribute(uint8_t valueTag, std::string_view name, std::string_view value) {
        // For "my-jobs" set to true this gives the tag, 00 07, the seven letters, 00 01 and 01.
        byte(valueTag);
        u16(name.size());
        bytes(name.data(), name.size());
        u16(value.size());
        bytes(value.data(), value.size());
    }
    void integer(uint8_t valueTag, std::string_view name, int32_t value) {
        // The bytes are laid out by hand, so the result does not depend on the machine's byte
        // order: -2 becomes FF FF FF FE.
        uint8_t v[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        attribute(valueTag, name, {reinterpret_cast<const char*>(v), 4});
    }
    void boolean(std::string_view name, bool value) {
        char v = value ? 1 : 0;
        attribute(tag::kBoolean, name, {&v, 1});
    }
    // A name or text, with its language when there is one.
    void languageText(uint8_t withTag, uint8_t withoutTag, std::string_view name,
                      std::string_view language, std::string_view text, bool hasLanguage) {
        if (!hasLanguage) return attribute(withoutTag, name, text);
        byte(withTag);
        u16(name.size());
        bytes(name.data(), name.size());
        // The value is itself made of two counted strings, and this outer length must include both
        // counts. Language "en" with text "Report" gives 2 + 2 + 2 + 6 = 12.
        u16(2 + language.size() + 2 + text.size());
        u16(language.size());
        bytes(language.data(), language.size());
        u16(text.size());
        bytes(text.data(), text.size());
    }

private:
    std::string& out_;
};

// Reads a fixed field by its length, capped at its capacity, so a wrong length cannot run past the
// array. The view points into the record, which must outlive it.
template <size_t N>
std::string_view view(const IppString<N>& s) {
    return {s.text, std::min<size_t>(s.length, N)};
}

std::string_view view(const IppValue& v) {
    return {v.text, std::min<size_t>(v.length, IPPWIRE_TEXT_MAX)};
}

// Decides whether the target goes out as "job-uri". An operation missing from this list is
// addressed by "printer-uri".
bool isJobUriOperation(uint16_t op) {
    switch (op) {
        case 0x0006:
        case 0x0007:
        case 0x0008:
        case 0x0009:
        case 0x000C:
        case 0x000D:
        case 0x000E:
        case 0x0014:
            return true;
        default:
            return false;
    }
}

constexpr uint16_t kNotificationDelivery = 0x001D;  // notifications pushed to an "indp://" URI

// For names only: the tags are fixed to the two name types, so a text attribute must not be
// written through this.
void encodeLanguageText(Writer& w, std::string_view name, const IppLanguageText& t) {
    w.languageText(tag::kNameWithLanguage, tag::kNameWithoutLanguage, name, view(t.language),
                   view(t.text), t.hasLanguage);
}

void encodeOperationGroup(Writer& w, const IppRequest& r, std::string_view userName) {
    w.byte(tag::kOperationGroup);
    // IPP requires the charset and the natural language to be the first two attributes, in this
    // order, with the target after them. Keep these lines in front when adding attributes.
    w.attribute(tag::kCharset, "attributes-charset", view(r.charset));
    w.attribute(tag::kNaturalLanguage, "attributes-natural-language", view(r.naturalLanguage));
    const char* target = r.operation == kNotificationDelivery ? "notify-recipient-uri"
                         : isJobUriOperation(r.operation)     ? "job-uri"
                                                              : "printer-uri";
    w.attribute(tag::kUri, target, view(r.targetUri));
    if (r.operation != kNotificationDelivery) {
        // A copy of the request's name keeps its language and the hasLanguage flag, while the text
        // is replaced by the user name the caller settled on. The request itself stays unchanged.
        IppLanguageText user = r.userName;
        size_t length = std::min(userName.size(), sizeof user.text.text);
        std::memcpy(user.text.text, userName.data(), length);
        user.text.length = static_cast<USHORT>(length);
        encodeLanguageText(w, "requesting-user-name", user);
    }
    if (r.mask & opbit::kLastDocument) w.boolean("last-document", r.lastDocument != 0);
    if (r.mask & opbit::kDocumentUri) w.attribute(tag::kUri, "document-uri", view(r.documentUri));
    if (r.mask & opbit::kJobName) encodeLanguageText(w, "job-name", r.jobName);
    if (r.mask & opbit::kDocumentName) encodeLanguageText(w, "document-name", r.documentName);
    if (r.mask & opbit::kNotifySubscriptionId)
        w.integer(tag::kInteger, "notify-subscription-id", r.notifySubscriptionId);
    if (r.mask & opbit::kNotifyJobId) w.integer(tag::kInteger, "notify-job-id", r.notifyJobId);
    // Either mask bit asks for the list. An empty list writes no attribute at all, since the name
    // travels only with the first value.
    if ((r.mask & (opbit::kRequestedAttributes | opbit::kRequestedAttributes2)) &&
        r.requestedCount > 0) {
        size_t count = std::min<size_t>(r.requestedCount, IPPWIRE_REQUESTED_MAX);
        // Further values carry an empty name, which is how IPP marks them as belonging to the
        // attribute before. Three requested names go out as one "requested-attributes" followed by
        // two nameless values.
        for (size_t i = 0; i < count; ++i)
            w.attribute(tag::kKeyword, i == 0 ? "requested-attributes" : "", view(r.requested[i]));
    }
    if (r.mask & opbit::kAdminIpAddress)
        w.integer(tag::kInteger, "admin-ip-address", r.adminIpAddress);
    if (r.mask & opbit::kAdminLpdQueueName)
        w.attribute(tag::kNameWithoutLanguage, "admin-lpd-queue-name", view(r.adminLpdQueueName));
    if (r.mask & opbit::kMyJobs) w.boolean("my-jobs", r.myJobs != 0);
}

// An optional group: every entry of its table whose own bit is in the record's mask.
void encodeGroup(Writer& w, uint8_t groupTag, IppTableId tableId, const IppGroupRecord& g) {
    // The group tag is written even if no attribute follows it.
    w.byte(groupTag);
    IppTable table = ippTable(tableId);
    // Slot i of the record belongs to entry i of the table, so the order of the table fixes the
    // meaning of the slots.
    for (size_t i = 0; i < table.count && i < IPPWIRE_GROUP_SLOTS; ++i) {
        const IppAttributeEntry& e = table.entries[i];
        // An entry whose bit field holds no bit or several bits cannot be chosen by a single mask
        // bit, so it is not sent.
        if (__builtin_popcountll(e.bit) != 1 || !(g.mask & e.bit)) continue;
        const IppValue& v = g.values[i];
        // The caller can choose the entry's second type by setting the slot's tag to it; any other
        // tag falls back to the entry's main type. The test for 0 keeps an unset tag from matching
        // an entry that has no second type.
        uint8_t valueTag = v.tag == e.alternativeTag && v.tag != 0 ? v.tag : e.valueTag;
        switch (valueTag) {
            case tag::kInteger:
            case tag::kEnum:
                w.integer(valueTag, e.name, v.integer);
                break;
            case tag::kBoolean:
                w.boolean(e.name, v.integer != 0);
                break;
            case tag::kNameWithLanguage:
            case tag::kTextWithLanguage:
                w.languageText(valueTag, valueTag, e.name,
                               {v.language, std::min<size_t>(v.languageLength, IPPWIRE_SHORT_MAX)},
                               view(v), true);
                break;
            // Other types go out as the raw bytes of the text field.
            default:
                w.attribute(valueTag, e.name, view(v));
                break;
        }
    }
}

// A job group supplied for another operation is left out silently; it is not an error.
bool takesJobGroup(uint16_t op) {
    return op == 0x0002 || op == 0x0003 || op == 0x0004 || op == 0x0005 || op == 0x0014;
}

// ---- decoding -----------------------------------------------------------------------------

struct Cursor {
    // `at` never exceeds `length`. That keeps the subtraction in take from wrapping, while testing
    // at + n could overflow for a large n. A failed take leaves the position alone, and taking 0
    // bytes succeeds even at the end.
    const uint8_t* data;
    size_t length;
    size_t at = 0;
    bool take(size_t n, const uint8_t*& out) {
        if (length - at < n) return false;
        out = data + at;
        at += n;
        return true;
    }
    bool u16(size_t& v) {
        const uint8_t* p;
        if (!take(2, p)) return false;
        v = (static_cast<size_t>(p[0]) << 8) | p[1];
        return true;
    }
};

// `n` must be at most 4, or the first bytes are shifted out. With n = 0 the result is 0.
uint32_t bigEndian(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Stores the first value of an attribute into its slot.
bool storeValue(IppValue& slot, uint8_t valueTag, const uint8_t* value, size_t length) {
    // The other fields may still hold values from an earlier reply, because clearSlots resets only
    // the tags. So they are all set here before the value is read.
    slot.tag = valueTag;
    slot.integer = 0;
    slot.languageLength = 0;
    slot.length = 0;
    switch (valueTag) {
        case tag::kInteger:
        case tag::kEnum:
        case 0x20: {
            // From a longer value only the first four bytes are read; an empty one gives 0.
            size_t n = std::min<size_t>(length, 4);
            uint32_t raw = bigEndian(value, n);
            // A shorter integer is sign-extended from its own width.
            if (n > 0 && n < 4 && (value[0] & 0x80)) raw |= ~0u << (8 * n);
            // The single byte FE has its top bit set, so FFFFFF00 was added above and the result
            // is -2, while 7F stays 127. Four bytes need no extension, and shifting by 32 would be
            // undefined.
            slot.integer = static_cast<int32_t>(raw);
            return true;
        }
        case tag::kBoolean:
            slot.integer = length > 0 ? value[0] : 0;
            return true;
        case tag::kTextWithLanguage:
        case tag::kNameWithLanguage: {
            // The inner cursor is bounded by this value, so wrong inner lengths cannot reach into
            // the next attribute. Bytes left over after the text are ignored.
            Cursor inner{value, length};
            size_t languageLength, textLength;
            const uint8_t *language, *text;
            if (!inner.u16(languageLength) || !inner.take(languageLength, language) ||
                !inner.u16(textLength) || !inner.take(textLength, text))
                return false;
            // Only the stored copy is shortened. The cursor has already stepped over the full
            // language, so the text is still found in the right place.
            slot.languageLength =
                static_cast<USHORT>(std::min<size_t>(languageLength, IPPWIRE_SHORT_MAX));
            std::memcpy(slot.language, language, slot.languageLength);
            slot.length = static_cast<USHORT>(std::min<size_t>(textLength, IPPWIRE_TEXT_MAX));
            std::memcpy(slot.text, text, slot.length);
            return true;
        }
        default:
            // Longer values are cut without an error. No terminator is written, so readers must go
            // by the length.
            slot.length = static_cast<USHORT>(std::min<size_t>(length, IPPWIRE_TEXT_MAX));
            std::memcpy(slot.text, value, slot.length);
            return true;
    }
}

// `first` is true until a job group has been read. The operations of the second list may have one
// job group, and the rest may have none.
bool jobGroupAllowed(uint16_t op, bool first) {
    if (op == 0x000A) return true;  // Get-Jobs: one job group per job
    bool single = op == 0x0009 || op == 0x0002 || op == 0x0003 || op == 0x0005 || op == 0x0006 ||
                  op == 0x0007;
    return single && first;
}

bool printerGroupAllowed(uint16_t op) {
    return op == 0x000B || op == 0x0015 || op == 0x4004;
}

// Tells only whether the group may appear; several of them are not refused but gathered into one
// record.
bool subscriptionGroupAllowed(uint16_t op) {
    return op == 0x0002 || op == 0x0003 || op == 0x0004 || op == 0x0005 ||
           (op >= 0x0016 && op <= 0x001A);
}

bool endAllowed(uint16_t op) {
    return (op >= 0x0002 && op <= 0x000E) || (op >= 0x0010 && op <= 0x001B) ||
           op == kNotificationDelivery;
}

// A record with every slot empty. Only the mask and the slots' tags are cleared: a slot is read
// only when its tag is set, and clearing 64 values of a kilobyte each would cost more than the
// decoding.
void clearSlots(IppGroupRecord& group) {
    group.mask = 0;
    for (IppValue& v : group.values) v.tag = 0;
}

// Records are large (about 70 KiB), and a reply is decoded and released again and again: a few
// released ones are kept for the thread's next replies instead of going back to the system.
constexpr size_t kSpareRecords = 4;
// Hands out raw memory: no constructor runs, and a reused record still holds the previous reply's
// data. newGroup and newJob must therefore set whatever is read later.
template <typename Record>
struct Spares {
    Record* kept[kSpareRecords] = {};
    size_t count = 0;
    Record* take() {
        return count ? kept[--count] : static_cast<Record*>(::operator new(sizeof(Record)));
    }
    void give(Record* record) {
        if (!record) return;
        // At about 70 KiB a record, four spares hold some 280 KiB for each record type in each
        // thread that releases replies. Further ones go back to the system.
        if (count < kSpareRecords)
            kept[count++] = record;
        else
            ::operator delete(record);
    }
    ~Spares() {
        while (count) ::operator delete(kept[--count]);
    }
};
// A record joins the spares of the thread that releases it, which need not be the one that decoded
// it. Being per thread, the lists need no lock.
thread_local Spares<IppGroupRecord> spareGroups;
thread_local Spares<IppJobRecord> spareJobs;

IppGroupRecord* newGroup() {
    IppGroupRecord* group = spareGroups.take();
    clearSlots(*group);
    return group;
}

IppJobRecord* newJob() {
    IppJobRecord* job = spareJobs.take();
    clearSlots(job->attributes);
    // The list must end properly at any moment, because a failure halfway through the decoding
    // releases it by following these links.
    job->next = nullptr;
    return job;
}

// Releases what a failed decoding allocated.
struct ReplyGuard {
    // Covers the early returns and exceptions of the decoder alike. Only the end tag sets `keep`.
    IppReply& reply;
    bool keep = false;
    ~ReplyGuard() {
        if (!keep) ippReleaseReply(reply);
    }
};

}  // namespace

// Writes the header, the operation attributes, the optional groups and the end tag into `out`,
// replacing what it held. On failure `out` is left empty, so half a message cannot be sent by
// mistake.
int ippEncodeRequest(const IppRequest& r, uint32_t requestId, std::string_view userName,
                     std::string& out) {
    try {
        out.clear();
        out.reserve(512);
        Writer w(out);
        w.byte(0x01);  // IPP/1.0
        w.byte(0x00);
        w.u16(r.operation);
        w.u32(requestId);
        encodeOperationGroup(w, r, userName);
        // An optional group needs both its mask bit and its record; if either is missing, the
        // group is left out without an error. Some groups also depend on the operation, and the
        // event group on eventValid.
        if ((r.mask & opbit::kAdminPrinterGroup) && r.adminPrinter)
            encodeGroup(w, tag::kPrinterGroup, IppTableId::AdminPrinter, *r.adminPrinter);
        if ((r.mask & opbit::kJobGroup) && r.job && takesJobGroup(r.operation))
            encodeGroup(w, tag::kJobGroup, IppTableId::JobRequest, *r.job);
        if ((r.mask & opbit::kPrinterGroup) && r.printer && r.operation == 0x0013)
            encodeGroup(w, tag::kPrinterGroup, IppTableId::Printer, *r.printer);
        if ((r.mask & opbit::kSubscriptionGroup) && r.subscription)
            encodeGroup(w, tag::kSubscriptionGroup, IppTableId::Subscription, *r.subscription);
        if ((r.mask & opbit::kEventGroup) && r.event && r.eventValid)
            encodeGroup(w, tag::kEventGroup, IppTableId::EventNotification, *r.event);
        w.byte(tag::kEnd);
        return IPPWIRE_OK;
    } catch (...) {
        out.clear();
        return IPPWIRE_ERR_LOCAL;
    }
}

// Walks the message tag by tag and stores the first value of each known attribute. The reply's
// record pointers must be null on entry: they are overwritten or taken as groups already read. On
// failure the records are released and the pointers are null again.
int ippDecodeResponse(const uint8_t* data, size_t length, uint32_t requestId, uint16_t operation,
                      IppReply& reply, IppChecking checking) {
    if (!data) return IPPWIRE_ERR_LOCAL;
    // A header and at least the tag that opens the operation attributes.
    if (length < 9) return IPPWIRE_ERR_MALFORMED;
    // Bytes 2 and 3 hold the status and bytes 4 to 7 the identifier; the version in bytes 0 and 1
    // is not checked. Both fields are set before the checks, so they are filled in even when the
    // message is refused below.
    reply.status = static_cast<USHORT>(bigEndian(data + 2, 2));
    reply.requestId = bigEndian(data + 4, 4);
    // The server must echo the request's identifier; another one means that the answer belongs to
    // a different request.
    if (reply.requestId != requestId) return IPPWIRE_ERR_MALFORMED;
    if (data[8] != tag::kOperationGroup) return IPPWIRE_ERR_MALFORMED;

    ReplyGuard guard{reply};
    // Strict checking looks names up in the request tables and refuses wrong types and lengths.
    // Otherwise the response tables apply and a value is stored under whatever tag it came with.
    bool strict = checking == IppChecking::Strict;
    // Starts on the operation tag just tested, so the loop reads it again and opens that group in
    // the usual way.
    Cursor in{data, length, 8};
    IppGroupRecord* group = nullptr;  // where the current group's attributes go (null: dropped)
    IppTableId table = IppTableId::OperationResponse;
    // Points at the link the next job goes into, first the head of the list and then the last
    // job's `next`. Jobs thus keep the order of the message without a walk to the end.
    IppJobRecord** nextJob = &reply.jobs;
    bool sawOperation = false, sawJob = false;
    int current = -1;          // the slot of the attribute whose further values may follow
    bool inAttribute = false;  // an attribute of this group was read
    try {
        for (;;) {
            const uint8_t* p;
            if (!in.take(1, p)) return IPPWIRE_ERR_MALFORMED;
            uint8_t t = *p;
            // Tags below 10 hex separate groups; those from there on open a value. A new group
            // also ends the attribute before it, so a nameless value cannot carry over.
            if (t < 0x10) {
                current = -1;
                inAttribute = false;
                switch (t) {
                    case tag::kOperationGroup:
                        if (sawOperation) return IPPWIRE_ERR_ATTRIBUTE;
                        sawOperation = true;
                        reply.operation = newGroup();
                        group = reply.operation;
                        table =
                            strict ? IppTableId::OperationRequest : IppTableId::OperationResponse;
                        break;
                    case tag::kJobGroup: {
                        if (!jobGroupAllowed(operation, !sawJob)) return IPPWIRE_ERR_MALFORMED;
                        sawJob = true;
                        auto* job = newJob();
                        *nextJob = job;
                        nextJob = &job->next;
                        group = &job->attributes;
                        table = strict ? IppTableId::JobRequest : IppTableId::JobResponse;
                        break;
                    }
                    case tag::kPrinterGroup:
                        if (!printerGroupAllowed(operation) || reply.printer)
                            return IPPWIRE_ERR_MALFORMED;
                        reply.printer = newGroup();
                        group = reply.printer;
                        table = IppTableId::Printer;
                        break;
                    case tag::kSubscriptionGroup:
                        if (!subscriptionGroupAllowed(operation)) return IPPWIRE_ERR_MALFORMED;
                        // A second subscription group goes on filling the same record. Since
                        // filled slots are kept, it can add only attributes that the first one
                        // lacked.
                        if (!reply.subscription) reply.subscription = newGroup();
                        group = reply.subscription;
                        table = IppTableId::Subscription;
                        break;
                    case tag::kEventGroup:
                        if (operation != kNotificationDelivery) return IPPWIRE_ERR_MALFORMED;
                        if (!reply.event) reply.event = newGroup();
                        group = reply.event;
                        table = IppTableId::EventNotification;
                        break;
                    case tag::kEnd:
                        if (!endAllowed(operation)) return IPPWIRE_ERR_MALFORMED;
                        // Success is possible only here. Bytes after the end tag are not looked
                        // at, and a message that stops without the tag is malformed.
                        guard.keep = true;
                        return IPPWIRE_OK;
                    default:  // unsupported attributes, and groups we do not know: not stored
                        group = nullptr;
                        break;
                }
                continue;
            }
            // An attribute, or a further value of the one before.
            size_t nameLength, valueLength;
            const uint8_t *name, *value;
            // Name and value are stepped over completely even when they will be dropped, so the
            // cursor stays in step with the message.
            if (!in.u16(nameLength) || !in.take(nameLength, name) || !in.u16(valueLength) ||
                !in.take(valueLength, value))
                return IPPWIRE_ERR_MALFORMED;
            if (nameLength == 0) {
                if (!inAttribute) return IPPWIRE_ERR_MALFORMED;  // a further value of nothing
                continue;                                        // only the first value is kept
            }
            inAttribute = true;
            current =
                group ? ippFindAttribute(table, {reinterpret_cast<const char*>(name), nameLength})
                      : -1;
            // A name that is not in the table, or an attribute of a group that is not stored, is
            // skipped and is not an error, even under strict checking.
            if (current < 0 || current >= IPPWIRE_GROUP_SLOTS) continue;  // not one we keep
            if (group->values[current].tag != 0) continue;  // a repeated attribute: first kept
            const IppAttributeEntry& entry = ippTable(table).entries[current];
            if (strict) {
                // These tags say that there is no ordinary value, for instance that it is unknown,
                // so they are accepted for an attribute of any type.
                bool outOfBand = t >= 0x10 && t <= 0x13;
                if (t != entry.valueTag && t != entry.alternativeTag && !outOfBand)
                    return IPPWIRE_ERR_ATTRIBUTE;
                if (!ippValueLengthAllowed(t, valueLength)) return IPPWIRE_ERR_ATTRIBUTE;
            }
            // Fails only for a value with language whose inner lengths do not fit.
            if (!storeValue(group->values[current], t, value, valueLength))
                return IPPWIRE_ERR_MALFORMED;
            // Set only after the value is stored. Out-of-band values set the bit too, so a reader
            // must look at the slot's tag before using the value.
            group->mask |= entry.bit;
        }
    } catch (const std::bad_alloc&) {
        return IPPWIRE_ERR_LOCAL;
    }
}

// Works on a partly filled reply as well, since null groups are ignored. The status and the
// identifier are left as they are.
void ippReleaseReply(IppReply& reply) {
    for (IppGroupRecord* group : {reply.operation, reply.printer, reply.subscription, reply.event})
        spareGroups.give(group);
    for (IppJobRecord* job = reply.jobs; job;) {
        // Read before the record is given away, because give may free it at once.
        IppJobRecord* next = job->next;
        spareJobs.give(job);
        job = next;
    }
    // With the pointers cleared, a second release finds nothing, and the reply can be used for the
    // next decoding.
    reply.operation = reply.printer = reply.subscription = reply.event = nullptr;
    reply.jobs = nullptr;
}

}  // namespace ippwire
