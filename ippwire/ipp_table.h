// The attribute table: which attributes exist, in which group and direction, with which value
// tag and which bit marks them in a mask. The encoder and the decoder both work from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ippwire {

// One entry, 80 bytes as stored.
struct IppAttributeEntry {
    char name[63];
    uint8_t valueTag;
    uint8_t alternativeTag;  // a second accepted tag, 0 for none
    uint8_t reserved[7];
    uint64_t bit;  // the attribute's bit in the masks of its group
};
static_assert(sizeof(IppAttributeEntry) == 80);
static_assert(offsetof(IppAttributeEntry, bit) == 72);

// The sub-tables, one per group and direction.
enum class IppTableId {
    JobRequest,         // job attributes sent in requests
    JobResponse,        // job attributes read from responses
    OperationResponse,  // operation attributes read from responses
    OperationRequest,   // operation attributes sent in requests
    Printer,            // printer attributes
    AdminPrinter,       // the maker's administrative printer attributes
    Subscription,       // subscription attributes
    EventNotification,  // event notification attributes
};
constexpr size_t kIppTableCount = 8;
constexpr size_t kIppAttributeCount = 159;

struct IppTable {
    const IppAttributeEntry* entries;
    size_t count;
};

// The whole table, in the order it is stored.
const IppAttributeEntry* ippAttributeTable();
IppTable ippTable(IppTableId id);
// The entry's index in its sub-table, or -1 when the name is not there (exact comparison).
int ippFindAttribute(IppTableId id, std::string_view name);

// Bits of the request operation table that select optional operation attributes and groups.
namespace opbit {
constexpr uint64_t kAttributesCharset = 1ull << 0;
constexpr uint64_t kAttributesNaturalLanguage = 1ull << 1;
constexpr uint64_t kJobUri = 1ull << 2;
constexpr uint64_t kJobId = 1ull << 3;
constexpr uint64_t kPrinterUri = 1ull << 4;
constexpr uint64_t kJobName = 1ull << 5;
constexpr uint64_t kRequestingUserName = 1ull << 6;
constexpr uint64_t kDocumentName = 1ull << 7;
constexpr uint64_t kDocumentFormat = 1ull << 8;
constexpr uint64_t kIppAttributeFidelity = 1ull << 9;
constexpr uint64_t kRequestedAttributes = 1ull << 10;
constexpr uint64_t kLimit = 1ull << 11;
constexpr uint64_t kWhichJobs = 1ull << 12;
constexpr uint64_t kMyJobs = 1ull << 13;
constexpr uint64_t kDocumentUri = 1ull << 14;
constexpr uint64_t kLastDocument = 1ull << 15;
constexpr uint64_t kCompression = 1ull << 16;
constexpr uint64_t kAdminPortNumber = 1ull << 17;
constexpr uint64_t kAdminRefreshTimeOut = 1ull << 18;
constexpr uint64_t kPrinterName = 1ull << 19;
// Control bits of an IppRequest's mask.
constexpr uint64_t kSendAdministrator = 1ull << 22;
constexpr uint64_t kAdminPrinterGroup = 1ull << 24;
constexpr uint64_t kSubscriptionGroup = 1ull << 26;
constexpr uint64_t kEventGroup = 1ull << 27;
constexpr uint64_t kJobGroup = 1ull << 29;
constexpr uint64_t kNotifyRecipientUri = 1ull << 30;
constexpr uint64_t kPrinterGroup = 1ull << 31;
constexpr uint64_t kNotifySubscriptionId = 1ull << 32;
constexpr uint64_t kNotifyJobId = 1ull << 33;
constexpr uint64_t kRequestedAttributes2 = 1ull << 34;
constexpr uint64_t kAdminIpAddress = 1ull << 35;
constexpr uint64_t kAdminLpdQueueName = 1ull << 36;
constexpr uint64_t kMySubscriptions = 1ull << 37;
}  // namespace opbit

// Value tags (RFC 2910).
namespace tag {
constexpr uint8_t kOperationGroup = 0x01;
constexpr uint8_t kJobGroup = 0x02;
constexpr uint8_t kEnd = 0x03;
constexpr uint8_t kPrinterGroup = 0x04;
constexpr uint8_t kUnsupportedGroup = 0x05;
constexpr uint8_t kSubscriptionGroup = 0x06;
constexpr uint8_t kEventGroup = 0x07;
constexpr uint8_t kUnsupported = 0x10;
constexpr uint8_t kUnknown = 0x12;
constexpr uint8_t kNoValue = 0x13;
constexpr uint8_t kInteger = 0x21;
constexpr uint8_t kBoolean = 0x22;
constexpr uint8_t kEnum = 0x23;
constexpr uint8_t kOctetString = 0x30;
constexpr uint8_t kDateTime = 0x31;
constexpr uint8_t kResolution = 0x32;
constexpr uint8_t kRangeOfInteger = 0x33;
constexpr uint8_t kTextWithLanguage = 0x35;
constexpr uint8_t kNameWithLanguage = 0x36;
constexpr uint8_t kTextWithoutLanguage = 0x41;
constexpr uint8_t kNameWithoutLanguage = 0x42;
constexpr uint8_t kKeyword = 0x44;
constexpr uint8_t kUri = 0x45;
constexpr uint8_t kUriScheme = 0x46;
constexpr uint8_t kCharset = 0x47;
constexpr uint8_t kNaturalLanguage = 0x48;
constexpr uint8_t kMimeMediaType = 0x49;
}  // namespace tag

// Whether a value of `length` bytes is acceptable for the tag.
bool ippValueLengthAllowed(uint8_t valueTag, size_t length);

}  // namespace ippwire
