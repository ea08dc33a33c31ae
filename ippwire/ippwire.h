// The IPP client library: one IPP operation as three calls (request header, document data, end
// and decode), URL parsing, the binding of the HTTP client, and the IPP status texts.
#pragma once

#include "httpcli/httpcli.h"
#include "win/types.h"

#define IPPWIRE_API __attribute__((visibility("default")))

// Results of the control calls, and the IPP statuses a printer answers with (errors.def).
enum IppwireResult {
#define IPPWIRE_RESULT(number, name, text) name = (number),
#define IPP_STATUS(number, name, keyword)
#include "ippwire/errors.def"
#undef IPPWIRE_RESULT
#undef IPP_STATUS
};
enum IppStatusCode {
#define IPPWIRE_RESULT(number, name, text)
#define IPP_STATUS(number, name, keyword) name = (number),
#include "ippwire/errors.def"
#undef IPPWIRE_RESULT
#undef IPP_STATUS
};

#define IPPWIRE_TEXT_MAX 1024
#define IPPWIRE_NAME_MAX 256
#define IPPWIRE_SHORT_MAX 64
#define IPPWIRE_GROUP_SLOTS 64
#define IPPWIRE_REQUESTED_MAX 5

// One value of an attribute, in the slot of its table entry.
struct IppValue {
    BYTE tag;               // the value tag it came with (0: empty slot)
    INT integer;            // integer, enum, boolean
    USHORT languageLength;  // with-language values: the language
    char language[IPPWIRE_SHORT_MAX];
    USHORT length;  // strings and other octets: their length, cut to the slot
    char text[IPPWIRE_TEXT_MAX];
};

// The attributes of one group, one slot per entry of the group's table; `mask` holds the
// table bits of the attributes present (requests: of the attributes to send).
struct IppGroupRecord {
    ULONGLONG mask;
    IppValue values[IPPWIRE_GROUP_SLOTS];
};

// A job record of a reply; Get-Jobs gives a list of them.
struct IppJobRecord {
    IppGroupRecord attributes;
    IppJobRecord* next;
};

template <size_t N>
struct IppString {
    USHORT length;
    char text[N];
};

struct IppLanguageText {
    BOOL hasLanguage;
    IppString<IPPWIRE_SHORT_MAX> language;
    IppString<IPPWIRE_NAME_MAX> text;
};

// One IPP operation's request, filled by the caller.
struct IppRequest {
    ULONGLONG mask;  // operation-attribute bits and control bits (ippwire/ipp_table.h, opbit)
    USHORT operation;
    IppString<IPPWIRE_SHORT_MAX> charset;
    IppString<IPPWIRE_TEXT_MAX> targetUri;  // also the server's URL
    IppString<IPPWIRE_TEXT_MAX> documentUri;
    BYTE lastDocument;
    IppString<IPPWIRE_SHORT_MAX> naturalLanguage;
    IppLanguageText userName;
    IppLanguageText jobName;
    IppLanguageText documentName;
    UINT requestedCount;
    IppString<IPPWIRE_NAME_MAX> requested[IPPWIRE_REQUESTED_MAX];
    INT notifySubscriptionId;
    INT notifyJobId;
    INT adminIpAddress;
    IppString<IPPWIRE_NAME_MAX> adminLpdQueueName;
    BYTE myJobs;
    // The optional groups, sent when the mask's control bit asks for them (null: none).
    const IppGroupRecord* adminPrinter;
    const IppGroupRecord* job;
    const IppGroupRecord* printer;
    const IppGroupRecord* subscription;
    const IppGroupRecord* event;
    BOOL eventValid;
    const char* httpVersion;  // "HTTP/1.1" or "HTTP/1.0"
    int transferMode;         // HTTP_MODE_CHUNKED or HTTP_MODE_CONTENT_LENGTH
    AuthInfo auth;
};

// One IPP operation's reply; zeroed by the caller, released with IppReleaseReply.
struct IppReply {
    USHORT status;
    UINT requestId;
    IppGroupRecord* operation;
    IppJobRecord* jobs;
    IppGroupRecord* printer;
    IppGroupRecord* subscription;
    IppGroupRecord* event;
    HttpStatus http;
};

// The URL of a server: a length and the text (not terminated).
struct IppUrl {
    USHORT length;
    const char* text;
};

// The HTTP client's entries beyond the control calls, as HttpClientInit bound them: a process
// that uses ippwire reaches the HTTP client through this one binding only.
struct IppHttpEntries {
    int (*closeConnection)(HttpRequestIdentifier* request);
    // The still-wanted check and the time-outs of the calling thread's requests.
    HttpStillWanted (*setStillWanted)(HttpStillWantedCheck wanted, void* context);
    void (*setTimeouts)(HttpTimeouts timeouts, HttpTimeouts* previous);
    int (*requestCredentials)(const HttpRequestIdentifier* request, AuthInfo* credentials);
    HttpCredentialPrompt (*setCredentialPrompt)(HttpCredentialPrompt prompt);
    void (*removeAuthInfo)(const ServerInfo* server);
    int (*resolveName)(const char* name, DWORD* address);
    int (*errorToString)(int id, char* buffer, int size);
};

extern "C" {

// Control calls take a cancel event (a pointer to its handle); a null pointer or handle means
// none: the caller cancels by other means.
IPPWIRE_API int CliCtlSendIppHdr(IppRequest* request, HANDLE* cancelEvent, unsigned documentLength,
                                 unsigned operation, ServerInfo* proxy,
                                 CredentialCallback* callback, HttpRequestIdentifier** connection,
                                 unsigned* requestId, IppReply* reply);
IPPWIRE_API int CliCtlSendData(HANDLE* cancelEvent, const char* data, unsigned length,
                               HttpRequestIdentifier** connection, void* unused, IppReply* reply);
// Sends `length` bytes of `file` from `offset` as document data without copying them; the file
// stays open and unchanged until the operation ends. `bytes`, when not null, are the same bytes
// in memory for the length of the call, sent from there (a re-send reads the file).
IPPWIRE_API int CliCtlSendFile(HANDLE* cancelEvent, HANDLE file, ULONGLONG offset,
                               unsigned length, const char* bytes,
                               HttpRequestIdentifier** connection, IppReply* reply);
IPPWIRE_API int CliCtlEndReq(HANDLE* cancelEvent, HttpRequestIdentifier** connection,
                             unsigned requestId, USHORT operation, void* unused, IppReply* reply);
IPPWIRE_API int ExtractServerInfo(const IppUrl* url, USHORT operation, char* host, char* path,
                                  USHORT* port);
IPPWIRE_API int HttpClientInit();
IPPWIRE_API int HttpClientUnInit();
// The bound entries; null before HttpClientInit succeeded (and after HttpClientUnInit).
IPPWIRE_API const IppHttpEntries* IppHttpClient();
// The keyword of an IPP status (code 1000's text when it has none); its length.
IPPWIRE_API int IppErrorToString(int code, char* buffer, int size);
// The text of a control call's result, cut to `size`; its length, 0 when there is none.
IPPWIRE_API int IppResultToString(int result, char* buffer, int size);
IPPWIRE_API int CliGuiIfReq();
// Frees the records a decoded reply holds and clears their pointers.
IPPWIRE_API void IppReleaseReply(IppReply* reply);

}  // extern "C"
