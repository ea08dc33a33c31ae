// The attribute table's contents and the length rules of the value tags.
#include "ippwire/ipp_table.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ippwire {
namespace {

// One row as written by hand. Its position matters: build() copies rows in order, so the position
// becomes the entry's index in ippFindAttribute() and, for kIndexBit rows, its mask bit as well.
// Inserting or moving a row therefore renumbers the index bits of the rows after it.
struct Row {
    const char* name;
    uint8_t valueTag;
    // Zero means no second tag. Examples are 0x36 beside 0x42 for a name that carries its
    // language, and 0x13 beside 0x21 for a time that may come as "no value".
    uint8_t alternativeTag;
    int bit;  // -1: the entry's index in its sub-table; -2: a group standing for all its members;
              // -3: a group standing for none
};

// The special values are negative so that a bit of 0 or more in a row can stand for itself;
// build() tests for that case first.
constexpr int kIndexBit = -1, kAllMembers = -2, kNoMembers = -3;

// Sub-tables in the order they are stored (IppTableId order).
const Row kJobRequest[] = {{"job-name", 0x42, 0x36, kIndexBit},
                           {"copies", 0x21, 0, kIndexBit},
                           {"sides", 0x44, 0, kIndexBit},
                           {"media", 0x44, 0, kIndexBit}};

// Group names take up a position without getting a bit of their own. "all" is row 6, so bit 6
// belongs to no single attribute, and "job-printer-uri" after it has bit 7. "all" and
// "job-description" both get the mask of the 19 ordinary rows, 0x3FF9BF, while "job-template" gets
// 0 although "copies", "sides" and "media" have bits 18 to 20.
const Row kJobResponse[] = {{"attributes-charset", 0x47, 0, kIndexBit},
                            {"attributes-natural-language", 0x48, 0, kIndexBit},
                            {"job-uri", 0x45, 0, kIndexBit},
                            {"job-id", 0x21, 0, kIndexBit},
                            {"job-state", 0x23, 0, kIndexBit},
                            {"job-name", 0x42, 0x36, kIndexBit},
                            {"all", 0x44, 0, kAllMembers},
                            {"job-printer-uri", 0x45, 0, kIndexBit},
                            {"job-originating-user-name", 0x42, 0x36, kIndexBit},
                            {"job-template", 0x44, 0, kNoMembers},
                            {"job-description", 0x44, 0, kAllMembers},
                            {"job-state-reasons", 0x44, 0, kIndexBit},
                            {"time-at-creation", 0x21, 0, kIndexBit},
                            {"time-at-processing", 0x21, 0x13, kIndexBit},
                            {"time-at-completed", 0x21, 0x13, kIndexBit},
                            {"job-printer-up-time", 0x21, 0, kIndexBit},
                            {"number-of-documents", 0x21, 0, kIndexBit},
                            {"job-impressions-completed", 0x21, 0, kIndexBit},
                            {"copies", 0x21, 0, kIndexBit},
                            {"sides", 0x44, 0, kIndexBit},
                            {"media", 0x44, 0, kIndexBit},
                            {"job-k-octets-processed", 0x21, 0, kIndexBit}};

// Bits here are positions in this table and don't agree with the request table: "printer-name" is
// bit 6 here but bit 19 in kOperationRequest. A mask is meaningful only together with its own
// sub-table.
const Row kOperationResponse[] = {{"attributes-charset", 0x47, 0, kIndexBit},
                                  {"attributes-natural-language", 0x48, 0, kIndexBit},
                                  {"admin-port-number", 0x21, 0, kIndexBit},
                                  {"admin-refresh-time-out", 0x21, 0, kIndexBit},
                                  {"admin-printer-list", 0x42, 0, kIndexBit},
                                  {"admin-uri-list", 0x45, 0, kIndexBit},
                                  {"printer-name", 0x42, 0, kIndexBit},
                                  {"document-name", 0x42, 0x36, kIndexBit},
                                  {"notify-recipient-uri", 0x45, 0, kIndexBit},
                                  {"notify-subscription-id", 0x21, 0, kIndexBit},
                                  {"notify-job-id", 0x21, 0, kIndexBit},
                                  {"requested-attributes", 0x44, 0, kIndexBit},
                                  {"admin-ip-address", 0x21, 0, kIndexBit},
                                  {"admin-lpd-queue-name", 0x42, 0, kIndexBit},
                                  // The printer's own words on the request's status.
                                  {"status-message", 0x41, 0x35, kIndexBit}};

// Bits are written out because they must equal the opbit constants, which share one 64-bit mask
// with the control bits. The gap between 19 and 30 holds control bits such as 22, 24 and 29, and
// bit 31 is one too. From "notify-recipient-uri" on, index and bit part: "notify-job-id" is entry
// 22 but bit 33. "requested-attributes" stands twice, with bits 10 and 34, and a lookup by name
// gives the first.
const Row kOperationRequest[] = {{"attributes-charset", 0x47, 0, 0},
                                 {"attributes-natural-language", 0x48, 0, 1},
                                 {"job-uri", 0x45, 0, 2},
                                 {"job-id", 0x21, 0, 3},
                                 {"printer-uri", 0x45, 0, 4},
                                 {"job-name", 0x42, 0x36, 5},
                                 {"requesting-user-name", 0x42, 0x36, 6},
                                 {"document-name", 0x42, 0x36, 7},
                                 {"document-format", 0x49, 0, 8},
                                 {"ipp-attribute-fidelity", 0x22, 0, 9},
                                 {"requested-attributes", 0x44, 0, 10},
                                 {"limit", 0x21, 0, 11},
                                 {"which-jobs", 0x44, 0, 12},
                                 {"my-jobs", 0x22, 0, 13},
                                 {"document-uri", 0x45, 0, 14},
                                 {"last-document", 0x22, 0, 15},
                                 {"compression", 0x44, 0, 16},
                                 {"admin-port-number", 0x21, 0, 17},
                                 {"admin-refresh-time-out", 0x21, 0, 18},
                                 {"printer-name", 0x42, 0, 19},
                                 {"notify-recipient-uri", 0x45, 0, 30},
                                 {"requested-attributes", 0x44, 0, 34},
                                 {"notify-job-id", 0x21, 0, 33},
                                 {"notify-subscription-id", 0x21, 0, 32},
                                 {"my-subscriptions", 0x22, 0, 37},
                                 {"admin-ip-address", 0x21, 0, 35},
                                 {"admin-lpd-queue-name", 0x42, 0, 36}};

// The first nine rows also serve as the AdminPrinter sub-table, so a row inserted among them
// changes both. Two names occur twice: "printer-is-accepting-jobs" at 5 and 47,
// "printer-uri-supported" at 7 and 44. Each occurrence has its own bit, and both bits are in the
// mask of "all", but a lookup by name returns the lower index.
const Row kPrinter[] = {{"admin-ip-address", 0x21, 0, kIndexBit},
                        {"admin-lpd-queue-name", 0x42, 0, kIndexBit},
                        {"charset-configured", 0x47, 0, kIndexBit},
                        {"natural-language-configured", 0x48, 0, kIndexBit},
                        {"document-format-default", 0x49, 0, kIndexBit},
                        {"printer-is-accepting-jobs", 0x22, 0, kIndexBit},
                        {"multiple-operation-time-out", 0x21, 0, kIndexBit},
                        {"printer-uri-supported", 0x45, 0, kIndexBit},
                        {"printer-name", 0x42, 0x36, kIndexBit},
                        {"uri-security-supported", 0x44, 0, kIndexBit},
                        {"printer-state", 0x23, 0, kIndexBit},
                        {"operations-supported", 0x23, 0, kIndexBit},
                        {"all", 0x44, 0, kAllMembers},
                        {"charset-supported", 0x47, 0, kIndexBit},
                        {"generated-natural-language-supported", 0x48, 0, kIndexBit},
                        {"document-format-supported", 0x49, 0, kIndexBit},
                        {"pdl-override-supported", 0x44, 0, kIndexBit},
                        {"printer-up-time", 0x21, 0, kIndexBit},
                        {"job-template", 0x44, 0, kNoMembers},
                        {"printer-description", 0x44, 0, kAllMembers},
                        {"uri-authentication-supported", 0x44, 0, kIndexBit},
                        {"printer-state-reasons", 0x44, 0, kIndexBit},
                        {"ipp-versions-supported", 0x44, 0, kIndexBit},
                        {"queued-job-count", 0x21, 0, kIndexBit},
                        {"compression-supported", 0x44, 0, kIndexBit},
                        {"multiple-document-jobs-supported", 0x22, 0, kIndexBit},
                        {"reference-uri-schemes-supported", 0x46, 0, kIndexBit},
                        {"printer-location", 0x41, 0x35, kIndexBit},
                        {"printer-more-info", 0x45, 0, kIndexBit},
                        {"printer-make-and-model", 0x41, 0x35, kIndexBit},
                        {"printer-settable-attributes-supported", 0x44, 0, kIndexBit},
                        {"job-settable-attributes-supported", 0x44, 0, kIndexBit},
                        {"copies-default", 0x21, 0, kIndexBit},
                        {"copies-supported", 0x33, 0, kIndexBit},
                        {"sides-default", 0x44, 0, kIndexBit},
                        {"sides-supported", 0x44, 0, kIndexBit},
                        {"media-default", 0x44, 0, kIndexBit},
                        {"media-supported", 0x44, 0, kIndexBit},
                        {"notify-schemes-supported", 0x46, 0, kIndexBit},
                        {"notify-events-default", 0x44, 0, kIndexBit},
                        {"notify-events-supported", 0x44, 0, kIndexBit},
                        {"notify-max-events-supported", 0x21, 0, kIndexBit},
                        {"notify-lease-duration-default", 0x21, 0, kIndexBit},
                        {"notify-lease-duration-supported", 0x33, 0x21, kIndexBit},
                        {"printer-uri-supported", 0x45, 0, kIndexBit},
                        {"printer-resolution-default", 0x32, 0, kIndexBit},
                        {"printer-resolution-supported", 0x32, 0, kIndexBit},
                        {"printer-is-accepting-jobs", 0x22, 0, kIndexBit}};

// There are no group names here, so the fifteen rows fill bits 0 to 14 without a gap.
const Row kSubscription[] = {{"notify-events", 0x44, 0, kIndexBit},
                             {"notify-subscription-id", 0x21, 0, kIndexBit},
                             {"notify-lease-expiration-time", 0x21, 0, kIndexBit},
                             {"notify-printer-up-time", 0x21, 0, kIndexBit},
                             {"notify-charset", 0x47, 0, kIndexBit},
                             {"notify-recipient-uri", 0x45, 0, kIndexBit},
                             {"notify-user-data", 0x30, 0, kIndexBit},
                             {"notify-natural-language", 0x48, 0, kIndexBit},
                             {"notify-lease-duration", 0x21, 0, kIndexBit},
                             {"notify-mailto-text-only", 0x22, 0, kIndexBit},
                             {"notify-sequence-number", 0x21, 0, kIndexBit},
                             {"notify-printer-uri", 0x45, 0, kIndexBit},
                             {"notify-job-id", 0x21, 0, kIndexBit},
                             {"notify-subscriber-user-name", 0x42, 0x36, kIndexBit},
                             {"notify-status-code", 0x23, 0, kIndexBit}};

// Several names are shared with kSubscription but sit elsewhere: "notify-job-id" is bit 3 here and
// bit 12 there, so masks of the two groups can't be exchanged.
const Row kEventNotification[] = {{"notify-printer-uri", 0x45, 0, kIndexBit},
                                  {"notify-subscription-id", 0x21, 0, kIndexBit},
                                  {"notify-subscribed-event", 0x44, 0, kIndexBit},
                                  {"notify-job-id", 0x21, 0, kIndexBit},
                                  {"notification-report-status-code", 0x23, 0, kIndexBit},
                                  {"printer-is-accepting-jobs", 0x22, 0, kIndexBit},
                                  {"job-state", 0x23, 0, kIndexBit},
                                  {"job-state-reasons", 0x44, 0, kIndexBit},
                                  {"printer-state", 0x23, 0, kIndexBit},
                                  {"job-impressions-completed", 0x21, 0, kIndexBit},
                                  {"notify-printer-up-time", 0x21, 0, kIndexBit},
                                  {"printer-state-reasons", 0x44, 0, kIndexBit},
                                  {"printer-name", 0x42, 0x36, kIndexBit},
                                  {"job-name", 0x42, 0x36, kIndexBit},
                                  {"notify-sequence-number", 0x21, 0, kIndexBit},
                                  {"notify-charset", 0x47, 0, kIndexBit},
                                  {"notify-natural-language", 0x48, 0, kIndexBit},
                                  {"notify-user-data", 0x30, 0, kIndexBit},
                                  {"notify-text", 0x41, 0x35, kIndexBit}};

// A view of rows that live in the static arrays above; it owns nothing. The separate count lets
// two sub-tables share one array with different lengths.
struct SubTable {
    const Row* rows;
    size_t count;
};
// Takes the array by reference so that its length is deduced and a new row is counted without
// further edits here.
template <size_t N>
constexpr SubTable sub(const Row (&rows)[N]) {
    return {rows, N};
}
// The administrative printer attributes are the first nine printer attributes.
constexpr size_t kAdminPrinterCount = 9;
// The position must match the IppTableId value, since ippTable() uses the enum as an index. The
// counts are 4, 22, 15, 27, 48, 9, 15 and 19, which add up to kIppAttributeCount, 159. Adding a
// row means raising that constant too, and a row among the first nine printer rows doesn't change
// the administrative count.
const SubTable kSubTables[kIppTableCount] = {
    sub(kJobRequest),       sub(kJobResponse),      sub(kOperationResponse),
    sub(kOperationRequest), sub(kPrinter),          {kPrinter, kAdminPrinterCount},
    sub(kSubscription),     sub(kEventNotification)};

// The stored form of all sub-tables, laid end to end. The initializers zero it, and build() relies
// on that for the name terminators and the reserved bytes.
struct Built {
    std::array<IppAttributeEntry, kIppAttributeCount> entries{};
    // Index in `entries` where each sub-table starts: 0, 4, 26, 41, 68, 116, 125 and 140.
    size_t first[kIppTableCount] = {};
};

// Flattens kSubTables into one array. `at` runs on across the sub-tables, while `i` restarts in
// each, so index bits are relative to the sub-table. The printer rows copied a second time for
// AdminPrinter thus keep bits 0 to 8.
Built build() {
    Built built;
    size_t at = 0;
    for (size_t t = 0; t < kIppTableCount; ++t) {
        built.first[t] = at;
        const SubTable& table = kSubTables[t];
        uint64_t members = 0;
        // A separate pass is needed because a group name can stand before rows it covers: "all" is
        // row 6 of 22 in the job responses. Only kIndexBit rows count, so group names never
        // include each other.
        for (size_t i = 0; i < table.count; ++i)
            if (table.rows[i].bit == kIndexBit) members |= 1ull << i;
        for (size_t i = 0; i < table.count; ++i) {
            const Row& row = table.rows[i];
            IppAttributeEntry& e = built.entries[at++];
            // Copies at most 62 characters; the last byte stays zero from the initialization, so
            // the name is terminated even at full length.
            std::strncpy(e.name, row.name, sizeof e.name - 1);
            e.valueTag = row.valueTag;
            e.alternativeTag = row.alternativeTag;
            // The shifts need a 64-bit one, since bits reach 47 in the printer table and 37 in the
            // request table. A sub-table can't grow past 64 rows, as a shift by 64 is undefined.
            e.bit = row.bit >= 0             ? 1ull << row.bit
                    : row.bit == kIndexBit   ? 1ull << i
                    : row.bit == kAllMembers ? members
                                             : 0;
        }
    }
    return built;
}

// Built on first use; the language runs the initialization of a local static once, even when
// threads arrive together. The object is never changed afterwards, so pointers into it stay valid
// until static objects are destroyed at exit.
const Built& table() {
    static const Built built = build();
    return built;
}

}  // namespace

const IppAttributeEntry* ippAttributeTable() {
    return table().entries.data();
}

// The start comes from the built table and the length from kSubTables, both by the enum's value.
// The id isn't range-checked, so it must be one of the eight enumerators.
IppTable ippTable(IppTableId id) {
    size_t t = static_cast<size_t>(id);
    return {table().entries.data() + table().first[t], kSubTables[t].count};
}

namespace {

// Each sub-table's names in an open-addressing hash table (FNV-1a, a power of two of slots, at
// least twice the names), built once: a name is found in about one comparison.
struct NameIndex {
    // Fewer names than slots is a condition for correctness, not just speed: both probe loops stop
    // only at a free slot. The largest sub-table fills 48 of 256.
    static constexpr size_t kSlots = 256;  // for the largest sub-table, at most 64 names
    int16_t slot[kIppTableCount][kSlots];
};

// The bytes are taken as unsigned so that one of 0x80 or more isn't sign-extended before the
// exclusive or. The product wraps modulo 2^32 as intended. An empty name keeps the start value
// 0x811C9DC5 and so begins at slot 0xC5, 197.
uint32_t nameHash(std::string_view name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

// Fills the index on the first lookup, under the same once-only rule as table(). The call to
// ippTable() inside brings the attribute table into being first.
const NameIndex& nameIndex() {
    static const NameIndex index = [] {
        NameIndex built;
        // The slots have no initializer, so each must be set to -1 before the insertion loop reads
        // it; 0 can't mean free because it is a valid entry index.
        for (auto& row : built.slot)
            for (int16_t& slot : row) slot = -1;
        for (size_t t = 0; t < kIppTableCount; ++t) {
            IppTable table = ippTable(static_cast<IppTableId>(t));
            for (size_t i = 0; i < table.count; ++i) {
                // On a collision the entry goes to the next free slot, wrapping from 255 to 0.
                // Inserting in ascending order puts the first of two equal names earlier on the
                // probe path, which is why lookups return the lower index.
                size_t at = nameHash(table.entries[i].name) % NameIndex::kSlots;
                while (built.slot[t][at] >= 0) at = (at + 1) % NameIndex::kSlots;
                built.slot[t][at] = static_cast<int16_t>(i);
            }
        }
        return built;
    }();
    return index;
}

}  // namespace

// Follows the same probe path as the insertion. The result is a position in the sub-table, not a
// mask bit; the bit has to be read from the entry. The name needs no terminator, because the view
// carries its length.
int ippFindAttribute(IppTableId id, std::string_view name) {
    size_t t = static_cast<size_t>(id);
    IppTable table = ippTable(id);
    const int16_t* slots = nameIndex().slot[t];
    for (size_t at = nameHash(name) % NameIndex::kSlots;; at = (at + 1) % NameIndex::kSlots) {
        int i = slots[at];
        // A free slot ends the search: had the name been inserted, it would have taken this slot
        // or an earlier one on the path.
        if (i < 0) return -1;
        // The full comparison is needed because different names can share a slot. It is
        // case-sensitive and includes the length, so a mere prefix doesn't match.
        if (name == table.entries[i].name) return i;
    }
}

// Judges the length alone, never the content or whether the tag suits an attribute. Bounds are
// inclusive, in bytes.
bool ippValueLengthAllowed(uint8_t valueTag, size_t length) {
    auto within = [length](size_t low, size_t high) { return length >= low && length <= high; };
    switch (valueTag) {
        case 0x10:
        case 0x13:
            return length == 0;
        case 0x11:
        case 0x12:
        case 0x30:
        case 0x35:
        case 0x40:
        case 0x41:
            return within(0, 1023);
        case 0x20:
            return length == 4;
        // Integers may be shorter than four bytes, as enums may be below, so code that reads an
        // accepted value must still go by its actual length.
        case 0x21:
            return within(2, 4);
        case 0x22:
            return length == 1;
        case 0x23:
            return within(1, 4);
        case 0x31:
            return length == 11;
        // A resolution is two four-byte numbers and a one-byte unit, 4 + 4 + 1; a range, below, is
        // two four-byte bounds.
        case 0x32:
            return length == 9;
        case 0x33:
            return length == 8;
        case 0x36:
        case 0x42:
            // Names may be empty, unlike the keywords and media types below, which need at least
            // one byte.
            return within(0, 255);
        case 0x44:
        case 0x49:
            return within(1, 255);
        case 0x45:
            return within(1, 1023);
        case 0x46:
        case 0x47:
        case 0x48:
            return within(1, 63);
        default:
            return true;  // no rule for other tags
    }
}

}  // namespace ippwire
