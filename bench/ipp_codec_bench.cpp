// IPP codec benchmark: encoding a Get-Printer-Attributes and a Print-Job request and decoding a
// typical Get-Printer-Attributes response, with ippwire's codec and with libcups (ippWriteIO and
// ippReadIO) on the same bytes, in one run. Prints operations per second and the ratios.
#include <cups/cups.h>
#include <cups/ipp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ippwire/ipp_codec.h"
#include "ippwire/ipp_table.h"
#include "rates.h"

namespace {

// ---- libcups over memory buffers ------------------------------------------------------------

struct MemoryIn {
    // Borrowed, not copied: the string must outlive the read and keep its contents.
    const std::string* data;
    // Offset of the next unread byte. It stays at or below the size of `data`, so the subtraction
    // in readMemory cannot wrap.
    size_t at = 0;
};

// Read callback for ippReadIO. It hands out at most what is left: with 2500 bytes, `at` 2498 and a
// length of 8 it copies 2 and returns 2, and the next call returns 0, which means the end of the
// data.
ssize_t readMemory(void* context, ipp_uchar_t* buffer, size_t length) {
    auto* in = static_cast<MemoryIn*>(context);
    size_t n = std::min(length, in->data->size() - in->at);
    std::memcpy(buffer, in->data->data() + in->at, n);
    in->at += n;
    return static_cast<ssize_t>(n);
}

// Write callback for ippWriteIO; `context` is the std::string that collects the message. It
// appends, so the caller must start with an empty string, and it reports the full length because a
// short count would look like a failed write.
ssize_t writeMemory(void* context, ipp_uchar_t* buffer, size_t length) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), length);
    return static_cast<ssize_t>(length);
}

// Both contestants ask for these same names. The count 3 is written out again in
// cupsGetPrinterAttributes and in the setText loop in main, so a change here has to be made there
// too.
const char* const kRequested[] = {"printer-state", "printer-state-reasons",
                                  "printer-is-accepting-jobs"};
const char* const kUri = "ipp://printer1.example.com:631/ipp/print";

// Builds the libcups counterpart of the `gpa` request in main. ippNewRequest itself adds the
// charset and natural language attributes that have to come first, which is why they are not added
// here. The caller owns the message and frees it with ippDelete.
ipp_t* cupsGetPrinterAttributes() {
    ipp_t* r = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kUri);
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddStrings(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                  kRequested);
    return r;
}

// Matches the `print` request in main value for value. "copies" is added under IPP_TAG_JOB after
// the operation attributes, so the encoded message gets a second group. The caller frees the
// result with ippDelete.
ipp_t* cupsPrintJob() {
    ipp_t* r = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kUri);
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Quarterly report");
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, "report.ps");
    ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2);
    return r;
}

// A printer's answer of about 2.5 KB, as printers send it.
std::string typicalPrinterResponse(uint32_t id) {
    // ippNew, unlike ippNewRequest, gives a message without attributes, so the version, status,
    // id, charset and language are all set by hand. Charset and language come first, as IPP
    // requires.
    ipp_t* r = ippNew();
    ippSetVersion(r, 1, 1);
    ippSetStatusCode(r, IPP_STATUS_OK);
    ippSetRequestId(r, static_cast<int>(id));
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                 "en-us");
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, "successful-ok");
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", nullptr, kUri);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Front desk");
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, "Second floor");
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr,
                 "Example LaserWriter 9000 Series");
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3);
    const char* reasons[] = {"none"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", 1, nullptr,
                  reasons);
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", 0);
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-up-time", 123456);
    const int ops[] = {0x02, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x10};
    // The count is a literal here and in the ippAddStrings and ippAddResolutions calls below.
    // libcups reads that many elements, so an array and its number must change together.
    ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "operations-supported", 12, ops);
    const char* charsets[] = {"utf-8", "us-ascii", "iso-8859-1"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_CHARSET, "charset-supported", 3, nullptr, charsets);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_CHARSET, "charset-configured", nullptr, "utf-8");
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_LANGUAGE, "natural-language-configured", nullptr,
                 "en-us");
    const char* formats[] = {"application/octet-stream",
                             "application/pdf",
                             "application/postscript",
                             "image/jpeg",
                             "image/pwg-raster",
                             "image/urf",
                             "text/plain"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", 7, nullptr,
                  formats);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-default", nullptr,
                 "application/octet-stream");
    const char* versions[] = {"1.0", "1.1", "2.0"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "ipp-versions-supported", 3, nullptr,
                  versions);
    const char* media[] = {"iso_a4_210x297mm",         "na_letter_8.5x11in", "na_legal_8.5x14in",
                           "iso_a5_148x210mm",         "na_index-4x6_4x6in", "iso_dl_110x220mm",
                           "na_number-10_4.125x9.5in", "jis_b5_182x257mm"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-supported", 8, nullptr, media);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, "iso_a4_210x297mm");
    const char* sides[] = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "sides-supported", 3, nullptr, sides);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "sides-default", nullptr, "one-sided");
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "copies-default", 1);
    ippAddRange(r, IPP_TAG_PRINTER, "copies-supported", 1, 999);
    ippAddResolution(r, IPP_TAG_PRINTER, "printer-resolution-default", IPP_RES_PER_INCH, 600, 600);
    const int xres[] = {300, 600, 1200};
    // The same array serves as both the x and the y resolutions, which gives 300x300, 600x600 and
    // 1200x1200 dpi.
    ippAddResolutions(r, IPP_TAG_PRINTER, "printer-resolution-supported", 3, IPP_RES_PER_INCH, xres,
                      xres);
    const char* security[] = {"none", "tls"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "uri-security-supported", 2, nullptr,
                  security);
    const char* auth[] = {"requesting-user-name", "basic"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "uri-authentication-supported", 2, nullptr,
                  auth);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-more-info", nullptr,
                 "http://printer1.example.com/");
    const char* compression[] = {"none", "gzip", "deflate"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "compression-supported", 3, nullptr,
                  compression);
    const char* schemes[] = {"ftp", "http", "https"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_URISCHEME, "reference-uri-schemes-supported", 3,
                  nullptr, schemes);
    ippAddBoolean(r, IPP_TAG_PRINTER, "multiple-document-jobs-supported", 0);
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "multiple-operation-time-out", 60);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pdl-override-supported", nullptr,
                 "attempted");
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_LANGUAGE, "generated-natural-language-supported",
                 nullptr, "en-us");
    std::string bytes;
    // ippWriteIO is a state machine that carries on from the message's current state; IDLE makes
    // it begin with the header. The blocking argument 1 lets one call run through to the end of
    // the message.
    ippSetState(r, IPP_STATE_IDLE);
    ippWriteIO(&bytes, writeMemory, 1, nullptr, r);
    ippDelete(r);
    return bytes;
}

// Runs the work 2000 times untimed, so that caches and the allocator settle, then times one round
// of about a second. bench::rate looks at the clock after every 1000 calls, so the round ends on a
// whole batch, a little past the second.
template <typename F>
double perSecond(F&& work) {
    for (int i = 0; i < 2000; ++i) work();  // warm up
    return bench::rate(work, 1.0);
}

// Fills a counted text field: the bytes are copied without a terminating zero, and `length` says
// how many count. "utf-8" gives length 5. Text longer than N is cut to N bytes without notice.
template <size_t N>
void setText(IppString<N>& field, const char* text) {
    field.length = static_cast<USHORT>(std::min(std::strlen(text), N));
    std::memcpy(field.text, text, field.length);
}

// A ratio above 1 means ippwire is faster: 300000/s against 200000/s prints 1.50.
void report(const char* what, double ours, double cups) {
    std::printf("  %-38s ippwire %9.0f/s   libcups %9.0f/s   (ippwire / libcups %.2f)\n", what,
                ours, cups, ours / cups);
}

}  // namespace

int main() {
    using namespace ippwire;
    // Each timed lambda adds something from its result to this. As accesses to a volatile must
    // really happen, the optimizer cannot drop the results as unused.
    volatile size_t sink = 0;

    // Get-Printer-Attributes request.
    auto gpa = std::make_unique<IppRequest>();
    // Whatever is not set below stays zero.
    std::memset(gpa.get(), 0, sizeof *gpa);
    gpa->operation = 0x000B;
    setText(gpa->charset, "utf-8");
    setText(gpa->naturalLanguage, "en-us");
    setText(gpa->targetUri, kUri);
    // Set together with the count and the names that follow; the Print-Job request below replaces
    // this mask.
    gpa->mask = opbit::kRequestedAttributes;
    gpa->requestedCount = 3;
    for (int i = 0; i < 3; ++i) setText(gpa->requested[i], kRequested[i]);
    std::string out;
    // The request struct is filled once, outside the timing, and `out` is reused between calls, so
    // this measures the encoding alone.
    double oursGpa = perSecond([&] {
        ippEncodeRequest(*gpa, 1, "tester", out);
        sink = sink + out.size();
    });
    // The timing here covers building the ipp_t, writing it into a new string and freeing it,
    // since the message object is libcups' own form of a request. Keep this in mind when reading
    // the ratio.
    double cupsGpa = perSecond([&] {
        ipp_t* r = cupsGetPrinterAttributes();
        std::string bytes;
        ippSetState(r, IPP_STATE_IDLE);
        ippWriteIO(&bytes, writeMemory, 1, nullptr, r);
        ippDelete(r);
        sink = sink + bytes.size();
    });

    // Print-Job request with a job group.
    auto print = std::make_unique<IppRequest>();
    // Takes over the charset, language and target URI from the first request. The requested names
    // come along as well.
    std::memcpy(print.get(), gpa.get(), sizeof *gpa);
    print->operation = 0x0002;
    // Assigned rather than or-ed in, so the copied kRequestedAttributes bit is gone.
    print->mask = opbit::kJobName | opbit::kDocumentName | opbit::kJobGroup;
    setText(print->jobName.text, "Quarterly report");
    setText(print->documentName.text, "report.ps");
    auto job = std::make_unique<IppGroupRecord>();
    // One index serves both places: the table entry at `copies` gives the mask bit, and the value
    // goes into the slot of the same number.
    int copies = ippFindAttribute(IppTableId::JobRequest, "copies");
    job->mask = ippTable(IppTableId::JobRequest).entries[copies].bit;
    job->values[copies].integer = 2;
    // A plain pointer: `job` keeps ownership and has to live until the last encoding of `print`.
    print->job = job.get();
    double oursPrint = perSecond([&] {
        ippEncodeRequest(*print, 1, "tester", out);
        sink = sink + out.size();
    });
    double cupsPrint = perSecond([&] {
        ipp_t* r = cupsPrintJob();
        std::string bytes;
        ippSetState(r, IPP_STATE_IDLE);
        ippWriteIO(&bytes, writeMemory, 1, nullptr, r);
        ippDelete(r);
        sink = sink + bytes.size();
    });

    // Decoding the same printer answer.
    const uint32_t id = 42;
    std::string response = typicalPrinterResponse(id);
    {
        IppReply reply{};
        // One checked decode before the timing. The timed lambda ignores the result code, so
        // without this check a decoder that gave up early would show up as a very fast one.
        if (ippDecodeResponse(reinterpret_cast<const uint8_t*>(response.data()), response.size(),
                              id, 0x000B, reply) != IPPWIRE_OK ||
            !reply.printer) {
            std::fprintf(stderr, "ipp_codec_bench: the printer answer does not decode\n");
            return 1;
        }
        ippReleaseReply(reply);
    }
    // Every pass starts from an empty reply and releases it at the end, so the cost of releasing
    // is included, as ippDelete is on the libcups side. The mask has to be read before the
    // release.
    double oursDecode = perSecond([&] {
        IppReply reply{};
        ippDecodeResponse(reinterpret_cast<const uint8_t*>(response.data()), response.size(), id,
                          0x000B, reply);
        sink = sink + (reply.printer ? reply.printer->mask : 0);
        ippReleaseReply(reply);
    });
    double cupsDecode = perSecond([&] {
        ipp_t* r = ippNew();
        // A new reader for every pass, starting at offset 0; a shared one would be at its end
        // after the first pass and deliver nothing more.
        MemoryIn in{&response};
        ippReadIO(&in, readMemory, 1, nullptr, r);
        sink = sink + static_cast<size_t>(ippGetRequestId(r));
        ippDelete(r);
    });

    std::printf("IPP codec (one thread):\n");
    report("encode Get-Printer-Attributes", oursGpa, cupsGpa);
    report("encode Print-Job", oursPrint, cupsPrint);
    char what[64];
    // The size is measured, not fixed, so it follows changes to the answer. With a four-digit size
    // the label has 34 characters and fits the 38-character column in report.
    std::snprintf(what, sizeof what, "decode printer answer (%zu bytes)", response.size());
    report(what, oursDecode, cupsDecode);
    return 0;
}
