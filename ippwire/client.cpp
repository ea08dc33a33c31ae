// The control calls of one IPP operation (request header, document data, end and decode), URL
// parsing, the run-time binding of the HTTP client, and the request-identifier counter that all
// processes share.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ippwire/ipp_codec.h"
#include "ippwire/ipp_table.h"
#include "ippwire/ippwire.h"
#include "win/windows.h"

namespace {

using ippwire::opbit::kSendAdministrator;

// ---- the HTTP client, bound by HttpClientInit ----------------------------------------------

using StartRequestFn = decltype(&HttpClientStartRequest);
using SendChunkFn = decltype(&HttpClientSendChunk);
using EndRequestFn = decltype(&HttpClientEndRequest);
using ReceiveDataFn = decltype(&HttpClientReceiveData);
using CloseConnectionFn = decltype(&HttpCloseConnection);
using SendFileFn = decltype(&HttpClientSendFile);

// Filled by HttpClientInit and cleared by HttpClientUnInit. Both change it without a lock, so
// neither may run beside a control call.
struct HttpBinding {
    HMODULE module = nullptr;
    // What the callers of the control calls reach the HTTP client through (IppHttpClient).
    IppHttpEntries entries{};
    StartRequestFn start = nullptr;
    SendChunkFn send = nullptr;
    EndRequestFn end = nullptr;
    ReceiveDataFn receive = nullptr;
    CloseConnectionFn close = nullptr;
    SendFileFn sendFile = nullptr;  // optional: a client without it sends from memory only
};
HttpBinding http;

// The five entries without which no operation can run. sendFile is not counted: its absence closes
// only CliCtlSendFile. The control calls test this before they use any of the pointers.
bool httpBound() {
    return http.start && http.send && http.end && http.receive && http.close;
}

// GetProcAddress gives an untyped address, so nothing checks that Fn matches the exported
// function: the declared signature and the name must be kept in step by hand. A missing name
// leaves the entry null.
template <typename Fn>
bool bindEntry(Fn& entry, const char* name) {
    entry = reinterpret_cast<Fn>(GetProcAddress(http.module, name));
    return entry != nullptr;
}

// The further entries the callers need; true when all are there.
bool bindEntries() {
    IppHttpEntries& e = http.entries;
    // IppHttpClient takes this field as the sign that the table is usable. The chain below stops
    // at the first missing name, and HttpClientInit then clears the whole binding, so a partly
    // filled table is not handed out.
    e.closeConnection = http.close;
    return bindEntry(e.setStillWanted, "HttpSetStillWanted") &&
           bindEntry(e.setTimeouts, "HttpSetTimeouts") &&
           bindEntry(e.requestCredentials, "HttpRequestCredentials") &&
           bindEntry(e.setCredentialPrompt, "HttpSetCredentialPrompt") &&
           bindEntry(e.removeAuthInfo, "RemoveAuthInfo") &&
           bindEntry(e.resolveName, "ResolveDNSName") &&
           bindEntry(e.errorToString, "HttpErrorToString");
}

// ---- the request identifier shared by every process -----------------------------------------

uint32_t nextRequestId() {
    // The section is asked for once per process, on the first call. If that gives null, the
    // process keeps to its own counter, and its identifiers are then unique only within itself.
    static auto* shared =
        static_cast<std::atomic<int32_t>*>(winplat::sharedDataSection("ippwire", sizeof(int32_t)));
    static std::atomic<int32_t> local{0};  // when no shared section can be made
    std::atomic<int32_t>& counter = shared ? *shared : local;
    int32_t id = counter.fetch_add(1) + 1;
    // IPP wants an identifier of at least 1, whatever the counter held. A counter at -5 gives -4
    // here, so 1 is stored and returned, and the next call counts on from there.
    if (id < 1) {
        counter.store(1);
        id = 1;
    }
    return static_cast<uint32_t>(id);
}

// ---- the cancel event -------------------------------------------------------------------------

// IPPWIRE_OK to go on, IPPWIRE_ERR_CANCELED when the event is set, IPPWIRE_ERR_LOCAL when it cannot
// be tested. A caller without an event (null, or a null handle) cancels in its own way.
int testCancel(HANDLE* cancelEvent) {
    if (!cancelEvent || !*cancelEvent) return IPPWIRE_OK;
    // A timeout of 0 makes this a test, not a wait. On an auto-reset event a successful wait also
    // clears the event, so such an event would report the cancel only once.
    DWORD r = WaitForSingleObject(*cancelEvent, 0);
    if (r == WAIT_TIMEOUT) return IPPWIRE_OK;
    return r == WAIT_OBJECT_0 ? IPPWIRE_ERR_CANCELED : IPPWIRE_ERR_LOCAL;
}

// Clearing the caller's pointer makes a second close do nothing, so error paths may call this
// without knowing whether the request was already closed.
void closeHttp(HttpRequestIdentifier** connection) {
    if (*connection && http.close) http.close(*connection);
    *connection = nullptr;
}

// Ends the call: closes the HTTP request first when the operation cannot go on.
int endWith(int result, HttpRequestIdentifier** connection) {
    closeHttp(connection);
    return result;
}

// Besides the 1xx and 2xx answers, the client's own "block sent" code counts as good: it stands
// for a request whose answer has not been read yet. So 100 and 200 pass, 401 and 500 do not.
bool acceptedCode(int code) {
    return code == HTTP_BLOCK_SENT || (code >= 100 && code <= 299);
}

// After a block was sent: an answer outside the accepted codes means the server refused early.
int checkEarlyAnswer(HttpRequestIdentifier** connection, IppReply* reply) {
    // The code was put into the reply by the start or send call just made. When it is accepted,
    // the connection stays open for the next block.
    if (acceptedCode(reply->http.code)) return IPPWIRE_OK;
    int ended = http.end(*connection, &reply->http);
    return endWith(ended ? IPPWIRE_ERR_LOCAL : IPPWIRE_ERR_HTTP, connection);
}

// Picks the name by priority: the administrator bit overrides everything, then comes the name in
// the request, then the Windows account, and last a fixed word, so the result is never empty.
std::string requestingUser(const IppRequest& request) {
    if (request.mask & kSendAdministrator) return "administrator";
    // The length is the caller's, so it is capped before the text is copied. The text need not end
    // in a null character.
    size_t length = std::min<size_t>(request.userName.text.length, IPPWIRE_NAME_MAX);
    if (length > 0) return std::string(request.userName.text.text, length);
    char name[247];
    DWORD size = sizeof name;
    // The call fails when the account name does not fit the buffer, and the name then falls
    // through to "anonymous".
    if (GetUserNameA(name, &size) && name[0]) return name;
    return "anonymous";
}

// Only the text is lowered, so the prefix must be given in lower case. The text is read by its
// length and needs no terminator.
bool startsWithNoCase(const char* text, size_t length, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (length < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// The response file in the private temporary folder, removed when the call ends.
class ResponseFile {
public:
    bool create() {
        char folder[MAX_PATH];
        DWORD length = GetTempPathA(sizeof folder, folder);
        // When the buffer is too small, GetTempPathA returns the size it needs and not an error,
        // hence the second test.
        if (length == 0 || length >= sizeof folder) return false;
        char name[MAX_PATH];
        // With 0 as the number, Windows picks an unused name and creates the empty file to reserve
        // it.
        if (!GetTempFileNameA(folder, "IppTemp", 0, name)) return false;
        // The path is kept before the file is opened, so the destructor also deletes the reserved
        // file when the opening fails.
        path_ = name;
        // The file already exists, which CREATE_ALWAYS accepts. The share mode of 0 keeps others
        // from opening it while the handle is open.
        file_ = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY, nullptr);
        // CreateFileA reports failure with INVALID_HANDLE_VALUE. Turning it into null lets the
        // destructor test for one value only.
        if (file_ == INVALID_HANDLE_VALUE) file_ = nullptr;
        return file_ != nullptr;
    }
    bool write(const char* data, unsigned length) {
        DWORD written = 0;
        // A short write, as on a full disk, counts as a failure, since the decoder would otherwise
        // see a message with a hole.
        return WriteFile(file_, data, length, &written, nullptr) && written == length;
    }
    // The whole file; false when it cannot be read.
    bool readAll(std::vector<uint8_t>& out) {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(file_, &size)) return false;
        out.resize(static_cast<size_t>(size.QuadPart));
        // The writes left the file pointer at the end. SetFilePointer returns the new position, so
        // 0 means success here.
        if (SetFilePointer(file_, 0, nullptr, FILE_BEGIN) != 0) return false;
        size_t at = 0;
        while (at < out.size()) {
            DWORD got = 0;
            // ReadFile takes a 32-bit count, so a large file is read in pieces of at most 1 GiB.
            // Reading nothing before the expected size is reached is a failure, which also keeps
            // the loop from spinning.
            DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - at, 1u << 30));
            if (!ReadFile(file_, out.data() + at, want, &got, nullptr) || got == 0) return false;
            at += got;
        }
        return true;
    }
    ~ResponseFile() {
        // The handle must be closed before the deletion: the file was opened without sharing, so
        // it cannot be deleted while open.
        if (file_) CloseHandle(file_);
        if (!path_.empty()) DeleteFileA(path_.c_str());
    }

private:
    std::string path_;
    HANDLE file_ = nullptr;
};

// Finishes the request, collects the body in a temporary file and decodes it in one go, because
// the decoder needs the whole message in memory. Until the body is complete, every failure goes
// through endWith, so the caller gets a null connection back.
int endRequest(HANDLE* cancelEvent, HttpRequestIdentifier** connection, unsigned requestId,
               USHORT operation, IppReply* reply) {
    ResponseFile response;
    // A local failure ends this operation only: the caller's cancel event is left as it is.
    if (!response.create()) return endWith(IPPWIRE_ERR_LOCAL, connection);
    if (int r = testCancel(cancelEvent)) return endWith(r, connection);
    int ended = http.end(*connection, &reply->http);
    // Tested before the result of the end call, so an operation cancelled while it waited is
    // reported as canceled and not as an HTTP error.
    if (int r = testCancel(cancelEvent)) return endWith(r, connection);
    if (!ended || !acceptedCode(reply->http.code)) return endWith(IPPWIRE_ERR_HTTP, connection);

    char piece[HTTP_RECEIVE_MAX];
    for (;;) {
        if (int r = testCancel(cancelEvent)) return endWith(r, connection);
        unsigned got = 0;
        int result = http.receive(*connection, {sizeof piece, piece}, &got, &reply->http);
        if (result != HTTP_RECEIVE_MORE && result != HTTP_RECEIVE_DONE)
            return endWith(IPPWIRE_ERR_HTTP, connection);
        // The last piece can arrive together with HTTP_RECEIVE_DONE, so the data is written before
        // the loop is left.
        if (got > 0 && !response.write(piece, got)) return endWith(IPPWIRE_ERR_LOCAL, connection);
        if (result == HTTP_RECEIVE_DONE) break;
    }
    // The server's part is over, so the connection is released before the decoding. The returns
    // below need no endWith.
    closeHttp(connection);

    std::vector<uint8_t> message;
    if (!response.readAll(message) || message.empty()) return IPPWIRE_ERR_LOCAL;
    return ippwire::ippDecodeResponse(message.data(), message.size(), requestId, operation, *reply);
}

}  // namespace

extern "C" {

int ExtractServerInfo(const IppUrl* url, USHORT operation, char* host, char* path, USHORT* port) {
    if (!url || !url->text || !host || !path || !port) return IPPWIRE_ERR_LOCAL;
    const char* text = url->text;
    size_t length = url->length;
    if (length < 8) return IPPWIRE_ERR_URL;
    constexpr USHORT kNotificationDelivery = 0x001D;
    size_t schemeLength;
    unsigned defaultPort;
    if (operation == kNotificationDelivery && startsWithNoCase(text, length, "indp://")) {
        schemeLength = 7, defaultPort = 15000;
    } else if (operation != kNotificationDelivery && startsWithNoCase(text, length, "ipp://")) {
        schemeLength = 6, defaultPort = 631;
    } else if (operation != kNotificationDelivery && startsWithNoCase(text, length, "http://")) {
        schemeLength = 7, defaultPort = 80;
    } else {
        return IPPWIRE_ERR_URL;
    }
    std::string_view rest(text + schemeLength, length - schemeLength);
    size_t hostEnd = rest.find_first_of(":/");
    std::string_view hostPart = rest.substr(0, hostEnd);
    if (hostPart.empty() || hostPart.size() >= 1024) return IPPWIRE_ERR_URL;
    unsigned portNumber = defaultPort;
    std::string_view pathPart;
    if (hostEnd != std::string_view::npos) {
        std::string_view after = rest.substr(hostEnd);
        if (after[0] == ':') {
            size_t slash = after.find('/');
            std::string_view digits = after.substr(
                1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
            // At most five digits keeps the sum below from overflowing; 99999 still fits and is
            // refused by the range test. A colon with no digits after it is an error, not the
            // default port.
            if (digits.empty() || digits.size() > 5) return IPPWIRE_ERR_URL;
            portNumber = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return IPPWIRE_ERR_URL;
                portNumber = portNumber * 10 + static_cast<unsigned>(c - '0');
            }
            if (portNumber > 65535) return IPPWIRE_ERR_URL;
            after = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
        }
        if (!after.empty()) pathPart = after.substr(1);
    }
    if (pathPart.size() >= 1024) return IPPWIRE_ERR_URL;
    hostPart.copy(host, hostPart.size());
    host[hostPart.size()] = '\0';
    pathPart.copy(path, pathPart.size());
    path[pathPart.size()] = '\0';
    *port = static_cast<USHORT>(portNumber);
    return IPPWIRE_OK;
}

// Starts an operation: picks its identifier, encodes the request and opens the HTTP request with
// it. *connection must be null or a live request on entry, because the error paths close whatever
// it holds. After success, the caller passes the same connection and *requestId to the later
// calls.
int CliCtlSendIppHdr(IppRequest* request, HANDLE* cancelEvent, unsigned documentLength,
                     unsigned /*operation*/, ServerInfo* proxy, CredentialCallback* callback,
                     HttpRequestIdentifier** connection, unsigned* requestId, IppReply* reply) {
    if (!request || !requestId || !reply || !connection) return IPPWIRE_ERR_LOCAL;
    if (!httpBound()) return IPPWIRE_ERR_LOCAL;
    try {
        *requestId = nextRequestId();
        std::string user = requestingUser(*request);
        ServerInfo server{};
        IppUrl url{request->targetUri.length, request->targetUri.text};
        // The length comes from the caller, so it is capped to the text's capacity before the URL
        // is read.
        url.length = std::min<USHORT>(url.length, IPPWIRE_TEXT_MAX);
        if (int r =
                ExtractServerInfo(&url, request->operation, server.host, server.path, &server.port))
            return r;
        std::string message;
        if (ippwire::ippEncodeRequest(*request, *requestId, user, message) != IPPWIRE_OK)
            return IPPWIRE_ERR_LOCAL;
        if (int r = testCancel(cancelEvent)) return endWith(r, connection);
        // The announced length covers the document that later calls send: a 200-byte request with
        // a document of 10000 bytes announces 10200.
        unsigned contentLength = static_cast<unsigned>(message.size()) + documentLength;
        if (!http.start(server, static_cast<unsigned>(message.size()), message.data(),
                        request->transferMode, request->httpVersion, &request->auth, contentLength,
                        proxy, callback, connection, &reply->http))
            return endWith(IPPWIRE_ERR_HTTP, connection);
        if (int r = testCancel(cancelEvent)) return endWith(r, connection);
        return checkEarlyAnswer(connection, reply);
    } catch (...) {
        // No exception may leave through the C interface, so a failed allocation becomes a local
        // error.
        return endWith(IPPWIRE_ERR_LOCAL, connection);
    }
}

int CliCtlSendData(HANDLE* cancelEvent, const char* data, unsigned length,
                   HttpRequestIdentifier** connection, void* /*unused*/, IppReply* reply) {
    if (!data || !connection || !reply) return IPPWIRE_ERR_LOCAL;
    if (!httpBound() || !*connection) return IPPWIRE_ERR_LOCAL;
    if (int r = testCancel(cancelEvent)) return endWith(r, connection);
    int sent = http.send(length, data, *connection, &reply->http);
    // The cancel test comes before the look at `sent`, so a send that broke off because of a
    // cancel is not reported as an HTTP error.
    if (int r = testCancel(cancelEvent)) return endWith(r, connection);
    if (!sent) return endWith(IPPWIRE_ERR_HTTP, connection);
    return checkEarlyAnswer(connection, reply);
}

// Takes the same steps as CliCtlSendData. When the client has no file entry, it fails before
// touching the connection, so the caller can still send the same data from memory.
int CliCtlSendFile(HANDLE* cancelEvent, HANDLE file, ULONGLONG offset, unsigned length,
                   const char* bytes, HttpRequestIdentifier** connection, IppReply* reply) {
    if (!file || !connection || !reply) return IPPWIRE_ERR_LOCAL;
    if (!httpBound() || !http.sendFile || !*connection) return IPPWIRE_ERR_LOCAL;
    if (int r = testCancel(cancelEvent)) return endWith(r, connection);
    int sent = http.sendFile(file, offset, length, bytes, *connection, &reply->http);
    if (int r = testCancel(cancelEvent)) return endWith(r, connection);
    if (!sent) return endWith(IPPWIRE_ERR_HTTP, connection);
    return checkEarlyAnswer(connection, reply);
}

// The last call of an operation. Once the first checks have passed, the connection is closed and
// null on return, whatever the result.
int CliCtlEndReq(HANDLE* cancelEvent, HttpRequestIdentifier** connection, unsigned requestId,
                 USHORT operation, void* /*unused*/, IppReply* reply) {
    if (!reply || !connection) return IPPWIRE_ERR_LOCAL;
    if (!httpBound() || !*connection) return IPPWIRE_ERR_LOCAL;
    try {
        return endRequest(cancelEvent, connection, requestId, operation, reply);
    } catch (...) {
        return endWith(IPPWIRE_ERR_LOCAL, connection);
    }
}

int HttpClientInit() {
    if (httpBound()) return 1;
    http.module = LoadLibraryA("httpcli.dll");
    if (!http.module) {
        winplat::logLine("ippwire", "the HTTP client library httpcli.dll could not be loaded (" +
                                        std::to_string(GetLastError()) + ")");
        return 0;
    }
    http.start =
        reinterpret_cast<StartRequestFn>(GetProcAddress(http.module, "HttpClientStartRequest"));
    http.send = reinterpret_cast<SendChunkFn>(GetProcAddress(http.module, "HttpClientSendChunk"));
    http.end = reinterpret_cast<EndRequestFn>(GetProcAddress(http.module, "HttpClientEndRequest"));
    http.receive =
        reinterpret_cast<ReceiveDataFn>(GetProcAddress(http.module, "HttpClientReceiveData"));
    http.close =
        reinterpret_cast<CloseConnectionFn>(GetProcAddress(http.module, "HttpCloseConnection"));
    http.sendFile =
        reinterpret_cast<SendFileFn>(GetProcAddress(http.module, "HttpClientSendFile"));
    // The binding is all or nothing: one missing required entry clears everything, so httpBound
    // stays false and the control calls answer with a local error.
    if (!httpBound() || !bindEntries()) {
        winplat::logLine("ippwire", "the HTTP client library httpcli.dll lacks its entry points");
        http = HttpBinding{};
        return 0;
    }
    return 1;
}

// The pointer refers to the global binding itself: after HttpClientUnInit its entries are null, so
// callers must not keep copies of them.
const IppHttpEntries* IppHttpClient() {
    return http.module && http.entries.closeConnection ? &http.entries : nullptr;
}

// Returns 0 when nothing was loaded. The pointers are cleared even if FreeLibrary fails, so open
// requests must be closed before this call.
int HttpClientUnInit() {
    if (!http.module) return 0;
    BOOL freed = FreeLibrary(http.module);
    http = HttpBinding{};
    return freed ? 1 : 0;
}

int CliGuiIfReq() {
    return 1;
}

// Accepts null. Releasing the same reply twice is harmless, because the first release clears its
// pointers.
void IppReleaseReply(IppReply* reply) {
    if (reply) ippwire::ippReleaseReply(*reply);
}

}  // extern "C"
