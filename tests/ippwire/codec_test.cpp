// The IPP codec: requests to the exact bytes, responses decoded (and refused) as a table, the
// status texts, and the URL rules.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_home.h"

#include "ipp_request.h"
#include "ippwire/ipp_codec.h"

using namespace ippwire;

namespace {

// Message pieces written out by hand.
std::string u16(size_t v) {
    // The high byte goes first, as IPP orders its numbers: 13 becomes 00 0D.
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}
// The high half goes first, so 0x01020304 becomes the bytes 01 02 03 04.
std::string u32(uint32_t v) {
    return u16(v >> 16) + u16(v & 0xffff);
}
// The layout is the tag, the name's length, the name, the value's length and the value. An empty
// name gives a length of zero, which marks a further value of the attribute before it.
std::string attr(uint8_t tag, const std::string& name, const std::string& value) {
    return std::string(1, static_cast<char>(tag)) + u16(name.size()) + name + u16(value.size()) +
           value;
}
// This is the value of a text or name that carries its language: two strings, each behind its own
// length. "de" and "Brief" take 2 + 2 + 2 + 5 = 11 bytes, and attr() puts that total in front.
std::string withLanguage(const std::string& language, const std::string& text) {
    return u16(language.size()) + language + u16(text.size()) + text;
}
// The eight bytes in front of a response's groups: version 1.1, the status, and the identifier
// that has to match the request's.
std::string header(uint16_t status, uint32_t id) {
    return std::string("\x01\x01", 2) + u16(status) + u32(id);
}
// A group starts with a one-byte tag and has no length, so it runs until the next group tag or the
// end tag.
const std::string kOperationGroup = "\x01";
const std::string kEnd = "\x03";
const std::string kCharset =
    attr(0x47, "attributes-charset", "utf-8") + attr(0x48, "attributes-natural-language", "en-us");

}  // namespace

TEST(IppEncode, GetPrinterAttributesToTheExactBytes) {
    auto r = makeRequest(0x000B, "ipp://printer1/ipp/print");
    // Three names are requested under one attribute, so in the expected bytes only the first value
    // carries the name "requested-attributes" and the other two have an empty one.
    setRequested(*r, {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"});
    std::string out;
    ASSERT_EQ(ippEncodeRequest(*r, 0x01020304, "tester", out), IPPWIRE_OK);
    // The length 8 is given because the second byte is zero: without it the string would end after
    // its first byte. The identifier 0x01020304 has four different bytes, so a wrong byte order
    // can't pass.
    std::string expected = std::string("\x01\x00\x00\x0B\x01\x02\x03\x04", 8) + kOperationGroup +
                           kCharset + attr(0x45, "printer-uri", "ipp://printer1/ipp/print") +
                           attr(0x42, "requesting-user-name", "tester") +
                           attr(0x44, "requested-attributes", "printer-state") +
                           attr(0x44, "", "printer-state-reasons") +
                           attr(0x44, "", "printer-is-accepting-jobs") + kEnd;
    EXPECT_EQ(out, expected);
}

TEST(IppEncode, TargetsOptionalAttributesAndGroups) {
    // Cancel-Job names the job, not the printer.
    auto cancel = makeRequest(0x0008, "ipp://printer1/ipp/print/7");
    std::string out;
    ASSERT_EQ(ippEncodeRequest(*cancel, 1, "tester", out), IPPWIRE_OK);
    // Searching for the whole encoded attribute checks the tag and both lengths along with the
    // name and the URL.
    EXPECT_NE(out.find(attr(0x45, "job-uri", "ipp://printer1/ipp/print/7")), std::string::npos);
    EXPECT_EQ(out.find("printer-uri"), std::string::npos);

    // Print-Job with a job name in a language, a document name, and a job group asking for
    // two copies.
    auto print = makeRequest(0x0002, "ipp://printer1/ipp/print");
    // The mask tells the encoder which optional parts to write, so filling in a field and setting
    // its bit go together.
    print->mask |= opbit::kJobName | opbit::kDocumentName | opbit::kJobGroup;
    // With a language the name goes out under tag 0x36 as a pair of strings; the document name
    // below has none and goes out as plain text under tag 0x42.
    print->jobName.hasLanguage = TRUE;
    setText(print->jobName.language, "de");
    setText(print->jobName.text, "Brief");
    setText(print->documentName.text, "brief.txt");
    IppGroupRecord job{};
    // One index serves both arrays: entries[copies] gives the bit for the mask, and values[copies]
    // holds the value.
    int copies = ippFindAttribute(IppTableId::JobRequest, "copies");
    job.mask = ippTable(IppTableId::JobRequest).entries[copies].bit;
    job.values[copies].integer = 2;
    // The request only points to the group, so `job` has to live until the encoder has run.
    print->job = &job;
    ASSERT_EQ(ippEncodeRequest(*print, 2, "tester", out), IPPWIRE_OK);
    // Comparing the end of the message fixes the order as well: the job name, the document name,
    // then the job group (tag 2) with its copies, and the end tag last.
    std::string tail = attr(0x36, "job-name", withLanguage("de", "Brief")) +
                       attr(0x42, "document-name", "brief.txt") + "\x02" +
                       attr(0x21, "copies", std::string("\0\0\0\x02", 4)) + kEnd;
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    // The notification delivery names its recipient and no user; "administrator" when asked.
    auto notify = makeRequest(0x001D, "indp://host/x");
    ASSERT_EQ(ippEncodeRequest(*notify, 3, "tester", out), IPPWIRE_OK);
    EXPECT_NE(out.find("notify-recipient-uri"), std::string::npos);
    EXPECT_EQ(out.find("requesting-user-name"), std::string::npos);
}

TEST(IppDecode, ResponsesAsATable) {
    const uint32_t id = 77;
    // Most cases begin with this group, so they also show that an attribute the table doesn't know
    // doesn't make the decoder refuse a reply.
    const std::string op = kOperationGroup + kCharset +
                           attr(0x41, "status-message", "successful-ok");  // not in the table
    // The state reasons have three values, the second and third under empty names, and the
    // printer's name has a language, so one group covers repeated and two-part values.
    const std::string printerGroup =
        "\x04" + attr(0x23, "printer-state", std::string("\0\0\0\x05", 4)) +
        attr(0x44, "printer-state-reasons", "media-jam") + attr(0x44, "", "toner-low") +
        attr(0x44, "", "door-open") + attr(0x22, "printer-is-accepting-jobs", "\x01") +
        attr(0x36, "printer-name", withLanguage("en", "Front desk"));
    const std::string jobGroup = "\x02" + attr(0x45, "job-uri", "ipp://p/ipp/print/5") +
                                 attr(0x21, "job-id", std::string("\0\0\0\x05", 4)) +
                                 attr(0x23, "job-state", std::string("\0\0\0\x03", 4));
    struct Case {
        const char* name;
        uint16_t operation;
        std::string message;
        int result;
    };
    // The operation decides which groups a reply may hold: the same printer group is accepted for
    // 0x000B and refused for 0x0002. The case with only a header has 8 bytes and no tag at all. In
    // "a value past the end" the length announces 4 bytes, but the message stops right after it.
    const Case cases[] = {
        {"printer attributes", 0x000B, header(0, id) + op + printerGroup + kEnd, IPPWIRE_OK},
        {"a job", 0x0002, header(0, id) + op + jobGroup + kEnd, IPPWIRE_OK},
        {"unsupported attributes are read and dropped", 0x0002,
         header(0x040B, id) + op + "\x05" + attr(0x44, "sides", "bogus") + jobGroup + kEnd,
         IPPWIRE_OK},
        {"another request's identifier", 0x000B, header(0, id + 1) + op + kEnd,
         IPPWIRE_ERR_MALFORMED},
        {"shorter than a header and a tag", 0x000B, header(0, id), IPPWIRE_ERR_MALFORMED},
        {"first group not operation attributes", 0x000B, header(0, id) + printerGroup + kEnd,
         IPPWIRE_ERR_MALFORMED},
        {"operation attributes twice", 0x000B, header(0, id) + op + op + kEnd,
         IPPWIRE_ERR_ATTRIBUTE},
        {"printer group in a Print-Job reply", 0x0002, header(0, id) + op + printerGroup + kEnd,
         IPPWIRE_ERR_MALFORMED},
        {"two job groups in a Print-Job reply", 0x0002,
         header(0, id) + op + jobGroup + jobGroup + kEnd, IPPWIRE_ERR_MALFORMED},
        {"job group in a Get-Printer-Attributes reply", 0x000B,
         header(0, id) + op + jobGroup + kEnd, IPPWIRE_ERR_MALFORMED},
        {"event group outside a notification", 0x000B,
         header(0, id) + op + "\x07" + attr(0x23, "job-state", std::string("\0\0\0\x03", 4)) + kEnd,
         IPPWIRE_ERR_MALFORMED},
        {"a further value of nothing", 0x000B,
         header(0, id) + kOperationGroup + attr(0x44, "", "x") + kEnd, IPPWIRE_ERR_MALFORMED},
        {"a value past the end", 0x000B,
         header(0, id) + op + "\x04" + "\x23" + u16(13) + "printer-state" + u16(4) + "\0",
         IPPWIRE_ERR_MALFORMED},
        {"no end tag", 0x000B, header(0, id) + op + printerGroup, IPPWIRE_ERR_MALFORMED},
        {"an operation that has no end", 0x0001, header(0, id) + op + kEnd, IPPWIRE_ERR_MALFORMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IppReply reply{};
        int result = ippDecodeResponse(reinterpret_cast<const uint8_t*>(c.message.data()),
                                       c.message.size(), id, c.operation, reply);
        EXPECT_EQ(result, c.result);
        // A refused reply must leave no partly filled groups behind, even when the fault comes
        // after groups that could be read, as with a missing end tag.
        if (result != IPPWIRE_OK) {
            EXPECT_EQ(reply.operation, nullptr);
            EXPECT_EQ(reply.printer, nullptr);
            EXPECT_EQ(reply.jobs, nullptr);
        }
        // The release is called after failures too, so it has to cope with a reply whose groups
        // are all null.
        ippReleaseReply(reply);
    }

    // What the first two cases kept.
    IppReply reply{};
    std::string message = header(0, id) + op + printerGroup + kEnd;
    ASSERT_EQ(ippDecodeResponse(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                id, 0x000B, reply),
              IPPWIRE_OK);
    EXPECT_EQ(reply.requestId, id);
    EXPECT_EQ(text(slot(reply.operation, IppTableId::OperationResponse, "attributes-charset")),
              "utf-8");
    ASSERT_NE(slot(reply.printer, IppTableId::Printer, "printer-state"), nullptr);
    EXPECT_EQ(slot(reply.printer, IppTableId::Printer, "printer-state")->integer, 5);
    // The slot yields the first of the three reasons, in the order they were sent.
    EXPECT_EQ(text(slot(reply.printer, IppTableId::Printer, "printer-state-reasons")), "media-jam");
    EXPECT_EQ(slot(reply.printer, IppTableId::Printer, "printer-is-accepting-jobs")->integer, 1);
    const IppValue* name = slot(reply.printer, IppTableId::Printer, "printer-name");
    ASSERT_NE(name, nullptr);
    // The language is built from its pointer and length, so the check doesn't depend on a
    // terminating null.
    EXPECT_EQ(std::string(name->language, name->languageLength), "en");
    EXPECT_EQ(text(name), "Front desk");
    // A value that was received also sets its attribute's bit in the group's mask, the same bit
    // the table lists for it.
    int state = ippFindAttribute(IppTableId::Printer, "printer-state");
    EXPECT_TRUE(reply.printer->mask & ippTable(IppTableId::Printer).entries[state].bit);
    ippReleaseReply(reply);

    // Get-Jobs: one record per job group, in order.
    message = header(0, id) + op + jobGroup + "\x02" +
              attr(0x21, "job-id", std::string("\0\0\0\x06", 4)) + kEnd;
    // Two job groups are refused for Print-Job (0x0002) but accepted here for Get-Jobs (0x000A).
    // The reply variable can be used again because it was released just before.
    ASSERT_EQ(ippDecodeResponse(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                id, 0x000A, reply),
              IPPWIRE_OK);
    ASSERT_NE(reply.jobs, nullptr);
    ASSERT_NE(reply.jobs->next, nullptr);
    EXPECT_EQ(reply.jobs->next->next, nullptr);
    EXPECT_EQ(slot(&reply.jobs->attributes, IppTableId::JobResponse, "job-id")->integer, 5);
    EXPECT_EQ(text(slot(&reply.jobs->attributes, IppTableId::JobResponse, "job-uri")),
              "ipp://p/ipp/print/5");
    // The second group carries only an identifier, 6 against the first group's 5, so a swapped
    // order or a value carried over from the first record would show.
    EXPECT_EQ(slot(&reply.jobs->next->attributes, IppTableId::JobResponse, "job-id")->integer, 6);
    ippReleaseReply(reply);
}

// Strict checking is asked for through the last argument, which the other decoding tests leave at
// its default. A wrong tag or length then gives the attribute error and not the malformed one,
// since the message itself can still be read.
TEST(IppDecode, StrictCheckingHoldsTagsAndLengthsToTheTable) {
    const uint32_t id = 9;
    struct Case {
        std::string attribute;
        int result;
    };
    const Case cases[] = {
        {attr(0x45, "printer-uri", "ipp://p/"), IPPWIRE_OK},
        {attr(0x41, "printer-uri", "ipp://p/"), IPPWIRE_ERR_ATTRIBUTE},  // not the table's tag
        {attr(0x13, "printer-uri", ""), IPPWIRE_OK},                     // out of band
        {attr(0x36, "job-name", withLanguage("en", "x")), IPPWIRE_OK},   // the alternative tag
        {attr(0x21, "limit", std::string("\0\0\0\0\0", 5)), IPPWIRE_ERR_ATTRIBUTE},  // too long
    };
    for (const Case& c : cases) {
        // The attribute stands alone in its group, without charset or language, so the result
        // depends on that attribute only.
        std::string message = header(0, id) + kOperationGroup + c.attribute + kEnd;
        IppReply reply{};
        EXPECT_EQ(ippDecodeResponse(reinterpret_cast<const uint8_t*>(message.data()),
                                    message.size(), id, 0x000B, reply, IppChecking::Strict),
                  c.result);
        ippReleaseReply(reply);
    }
}

TEST(IppTable, EntriesGroupsAndBits) {
    const IppAttributeEntry* all = ippAttributeTable();
    // The first and last names pin both ends of the table, so an entry added or moved there is
    // noticed even if the sizes below still agree.
    EXPECT_STREQ(all[0].name, "job-name");
    EXPECT_STREQ(all[kIppAttributeCount - 1].name, "notify-text");
    const std::pair<IppTableId, size_t> sizes[] = {
        {IppTableId::JobRequest, 4},         {IppTableId::JobResponse, 22},
        {IppTableId::OperationResponse, 15}, {IppTableId::OperationRequest, 27},
        {IppTableId::Printer, 48},           {IppTableId::AdminPrinter, 9},
        {IppTableId::Subscription, 15},      {IppTableId::EventNotification, 19}};
    for (const auto& [id, size] : sizes) EXPECT_EQ(ippTable(id).count, size);
    IppTable request = ippTable(IppTableId::OperationRequest);
    // Bit 33 doesn't fit in 32 bits, so masks have to be kept in 64-bit values; a narrower one
    // would silently lose this attribute.
    EXPECT_EQ(request.entries[ippFindAttribute(IppTableId::OperationRequest, "notify-job-id")].bit,
              1ull << 33);
    IppTable job = ippTable(IppTableId::JobResponse);
    // The entry "all" covers other attributes: its bits include the one for "job-state".
    // "job-template" has no bit, so a mask can't show it.
    uint64_t allJob = job.entries[ippFindAttribute(IppTableId::JobResponse, "all")].bit;
    EXPECT_TRUE(allJob & job.entries[ippFindAttribute(IppTableId::JobResponse, "job-state")].bit);
    EXPECT_EQ(job.entries[ippFindAttribute(IppTableId::JobResponse, "job-template")].bit, 0u);
    EXPECT_EQ(ippFindAttribute(IppTableId::Printer, "Printer-State"), -1);  // exact names
}

// A number without a keyword still gives text and a positive length. That holds for 0x0000, which
// is no error, and for 0x0413, which comes right after the last client error tested here.
TEST(IppTexts, StatusCodesToKeywords) {
    const std::pair<int, const char*> cases[] = {
        {0x0406, "client-error-not-found"},
        {0x0400, "client-error-bad-request"},
        {0x0412, "client-error-document-access-error"},
        {0x0507, "server-error-busy"},
        {0x0509, "server-error-multiple-document-jobs-not-supported"},
        {0x0000, "Unknown error occured."},
        {0x0413, "Unknown error occured."},
    };
    for (const auto& [code, expected] : cases) {
        char buffer[128];
        EXPECT_GT(IppErrorToString(code, buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, expected) << code;
    }
}

// Every line of the library's code table gives its text: a status its keyword, a control call's
// result its sentence; numbers are not shared.
TEST(IppTexts, EveryTableLineHasItsText) {
    struct Entry {
        bool result;
        int number;
        const char* name;
        const char* text;
    };
    // The two macros turn each line of the included list into an entry here. `name` gives the
    // number the library's constant really has, and `#name` its spelling for the trace, so a line
    // added to the list is tested without any change to this code.
    const Entry table[] = {
#define IPPWIRE_RESULT(number, name, text) {true, name, #name, text},
#define IPP_STATUS(number, name, keyword) {false, name, #name, keyword},
#include "ippwire/errors.def"
#undef IPPWIRE_RESULT
#undef IPP_STATUS
    };
    // insert() reports false for a number already in the set, which is how a shared number is
    // found. Results and statuses have separate sets, so uniqueness is checked within each kind.
    std::set<int> results, statuses;
    for (const Entry& e : table) {
        SCOPED_TRACE(e.name);
        char buffer[256];
        if (e.result) {
            EXPECT_TRUE(results.insert(e.number).second);
            // Results are zero or negative, while the IPP statuses are looked up through a
            // function of their own.
            EXPECT_LE(e.number, 0);
            // This has to stop the test on failure, because the buffer was never set and the
            // comparison below would read whatever it holds.
            ASSERT_GT(IppResultToString(e.number, buffer, sizeof buffer), 0);
        } else {
            EXPECT_TRUE(statuses.insert(e.number).second);
            ASSERT_GT(IppErrorToString(e.number, buffer, sizeof buffer), 0);
        }
        EXPECT_STREQ(buffer, e.text);
    }
    // Eight bytes are too few for the URL error's sentence. The result is 7, the characters that
    // fit with one byte left for the terminating null. An unknown number gives 0, not a fallback
    // text as the statuses do.
    char buffer[8];
    EXPECT_EQ(IppResultToString(-5, buffer, sizeof buffer), 0);  // no such result
    EXPECT_EQ(IppResultToString(IPPWIRE_ERR_URL, buffer, sizeof buffer), 7);  // cut to the buffer
}

TEST(IppUrls, ServerInfoFromUrls) {
    struct Case {
        const char* url;
        USHORT operation;
        int result;
        const char* host;
        USHORT port;
        const char* path;
    };
    const Case cases[] = {
        {"ipp://printer.example.com/ipp/print", 0x0002, IPPWIRE_OK, "printer.example.com", 631,
         "ipp/print"},
        {"http://10.1.2.3:8631", 0x000B, IPPWIRE_OK, "10.1.2.3", 8631, ""},
        {"HTTP://10.1.2.3:8631/", 0x000B, IPPWIRE_OK, "10.1.2.3", 8631, ""},
        {"IPP://host:631/printers/a", 0x000B, IPPWIRE_OK, "host", 631, "printers/a"},
        {"ipp://h", 0x000B, IPPWIRE_ERR_URL, "", 0, ""},  // shorter than 8 characters
        {"ipp://hh", 0x000B, IPPWIRE_OK, "hh", 631, ""},
        {"indp://host/n", 0x000B, IPPWIRE_ERR_URL, "", 0, ""},
        {"indp://host/n", 0x001D, IPPWIRE_OK, "host", 15000, "n"},
        {"ipp://host/n", 0x001D, IPPWIRE_ERR_URL, "", 0, ""},
        {"ftp://host/file", 0x000B, IPPWIRE_ERR_URL, "", 0, ""},
        {"ipp://host:65536/x", 0x000B, IPPWIRE_ERR_URL, "", 0, ""},  // not cut to 16 bits
        {"ipp://host:6x1/x", 0x000B, IPPWIRE_ERR_URL, "", 0, ""},
        {"ipp://:631/x/y/z", 0x000B, IPPWIRE_ERR_URL, "", 0, ""},
        {"ipp://h/x:12/y", 0x000B, IPPWIRE_OK, "h", 631, "x:12/y"},  // a colon in the path
        {"ipp://h:8000/x:12/y", 0x0002, IPPWIRE_OK, "h", 8000, "x:12/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The record holds a length beside the pointer, counted without the terminating null.
        IppUrl url{static_cast<USHORT>(std::strlen(c.url)), c.url};
        // The call is given no buffer sizes, so both buffers are made far longer than any URL in
        // the table.
        char host[1024] = "", path[1024] = "";
        USHORT port = 0;
        EXPECT_EQ(ExtractServerInfo(&url, c.operation, host, path, &port), c.result);
        // For a refused URL only the result is checked; the host, port and path in its line are
        // just fillers.
        if (c.result != IPPWIRE_OK) continue;
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_STREQ(path, c.path);
    }
    USHORT port;
    // A missing URL record is a mistake of the caller, so it gives the local error and not the URL
    // error.
    EXPECT_EQ(ExtractServerInfo(nullptr, 0x000B, nullptr, nullptr, &port), IPPWIRE_ERR_LOCAL);
}

TEST(IppRequestIds, TwoProcessesNeverDrawTheSameIdentifier) {
    testing_support::TempHome home;
    constexpr int kCount = 20000;
    // Both children are started before any output is read, so that they can draw identifiers at
    // the same time.
    testing_support::Child first(testing_support::binFolder() + "/ipp_request_ids",
                                 {std::to_string(kCount)});
    testing_support::Child second(testing_support::binFolder() + "/ipp_request_ids",
                                  {std::to_string(kCount)});
    std::set<std::string> seen;
    size_t lines = 0;
    for (testing_support::Child* child : {&first, &second}) {
        // An empty line ends the reading of a child. Both children's lines go into one set, so a
        // repeat is found within one process as well as between the two.
        for (std::string line; !(line = child->readLine()).empty();) {
            ++lines;
            EXPECT_TRUE(seen.insert(line).second) << "identifier " << line << " drawn twice";
        }
        EXPECT_EQ(child->wait(), 0);
    }
    // Without this count, a child that stopped early would pass, as the few identifiers it printed
    // could still all differ. Two times 20000 makes 40000 lines.
    EXPECT_EQ(lines, 2u * kCount);
}
