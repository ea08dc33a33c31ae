// The plug-in's IPP operations: requests built from a port's settings, run through the IPP
// client library, and their answers read.
#include "plugins/ipp/ipp_call.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>

#include "win/windows.h"

namespace ipp {

namespace {

using ippwire::IppTableId;

// ---- the plug-in's process-wide state --------------------------------------------------------

struct Runtime {
    bool http = false;  // the HTTP client is bound (through ippwire)
    std::mutex portsLock;
    std::map<DWORD, IppContext*> ports;  // by cookie, for the credentials callback
    DWORD nextCookie = 1;
};

Runtime& runtime() {
    // Made on first use, destroyed when the plug-in is unloaded.
    static Runtime r;
    static std::once_flag ready;
    std::call_once(ready, [] { r.http = HttpClientInit() != 0; });
    return r;
}

// The HTTP client as ippwire bound it; null when it is not bound.
const IppHttpEntries* bound() {
    return runtime().http ? IppHttpClient() : nullptr;
}

// Called by the HTTP client when credentials typed for a request are to be kept.
void keepTypedCredentials(HttpRequestIdentifier* request, DWORD cookie) {
    AuthInfo typed{};
    const IppHttpEntries* client = bound();
    if (!request || !client || !client->requestCredentials(request, &typed)) return;
    Runtime& rt = runtime();
    std::lock_guard guard(rt.portsLock);
    auto found = rt.ports.find(cookie);
    if (found == rt.ports.end()) return;
    IppContext& port = *found->second;
    keepCredentials(port.init, port.portName(), typed.userName, typed.password,
                    typed.proxyUserName, typed.proxyPassword);
    std::lock_guard settingsGuard(port.settingsLock);
    port.settings.userName = typed.userName;
    port.settings.password = typed.password;
    port.settings.proxyUserName = typed.proxyUserName;
    port.settings.proxyPassword = typed.proxyPassword;
    std::memset(&typed, 0, sizeof typed);
}

}  // namespace

// ---- building and running operations ------------------------------------------------------

Call::~Call() {
    IppReleaseReply(&reply);
    // An operation that did not finish never looks finished at the printer: the connection
    // ends with a reset (the HTTP client aborts a request it did not complete).
    if (connection) closeConnection(connection);
    std::memset(&request.auth, 0, sizeof request.auth);
}

std::unique_ptr<Call> makeCall(USHORT operation, const Settings& settings,
                               const std::string& target, const std::string& user, int mode,
                               DWORD cookie) {
    auto call = std::make_unique<Call>();
    IppRequest& r = call->request;
    r.operation = operation;
    setText(r.charset, "utf-8");
    setText(r.naturalLanguage, "en-us");
    setText(r.targetUri, target);
    setText(r.userName.text, user);
    r.httpVersion = "HTTP/1.1";
    r.transferMode = mode;
    if (!settings.userName.empty()) {
        copyTerminated(r.auth.userName, settings.userName);
        copyTerminated(r.auth.password, settings.password);
        r.auth.flags |= AUTH_SERVER_USER | AUTH_SERVER_PASSWORD;
    }
    if (!settings.proxyUserName.empty()) {
        copyTerminated(r.auth.proxyUserName, settings.proxyUserName);
        copyTerminated(r.auth.proxyPassword, settings.proxyPassword);
        r.auth.flags |= AUTH_PROXY_USER | AUTH_PROXY_PASSWORD;
    }
    if (settings.proxy) {
        call->viaProxy = true;
        copyTerminated(call->proxy.host, settings.proxyServer);
        call->proxy.port = static_cast<USHORT>(settings.proxyPortNo);
    }
    if (cookie) {
        call->callback = CredentialCallback{cookie, keepTypedCredentials};
        call->withCallback = true;
    }
    return call;
}

void requestAttributes(Call& call, std::initializer_list<const char*> names) {
    IppRequest& r = call.request;
    r.mask |= ippwire::opbit::kRequestedAttributes;
    r.requestedCount = 0;
    for (const char* name : names)
        if (r.requestedCount < IPPWIRE_REQUESTED_MAX) setText(r.requested[r.requestedCount++], name);
}

// No call passes a cancel event: a job's calls end through the HTTP client's still-wanted check,
// which JobExchange::guarded sets to look at the job; the job watcher's end with the printer's
// answer.
int sendHeader(Call& call, uint64_t documentLength) {
    if (!runtime().http) return IPPWIRE_ERR_LOCAL;
    return CliCtlSendIppHdr(&call.request, nullptr, static_cast<unsigned>(documentLength),
                            call.request.operation, call.viaProxy ? &call.proxy : nullptr,
                            call.withCallback ? &call.callback : nullptr, &call.connection,
                            &call.requestId, &call.reply);
}

int sendBlock(Call& call, const Block& block) {
    if (!block.file)
        return CliCtlSendData(nullptr, block.data, static_cast<unsigned>(block.length),
                              &call.connection, nullptr, &call.reply);
    return CliCtlSendFile(nullptr, block.file, block.at, static_cast<unsigned>(block.length),
                          block.data, &call.connection, &call.reply);
}

int endRequest(Call& call) {
    return CliCtlEndReq(nullptr, &call.connection, call.requestId, call.request.operation, nullptr,
                        &call.reply);
}

int runWithoutDocument(Call& call) {
    int result = sendHeader(call, 0);
    return result == IPPWIRE_OK ? endRequest(call) : result;
}

bool succeeded(int result, const Call& call) {
    return result == IPPWIRE_OK && call.reply.status <= 2;
}

const IppValue* attribute(const IppGroupRecord* group, IppTableId table, const char* name) {
    if (!group) return nullptr;
    int index = ippwire::ippFindAttribute(table, name);
    if (index < 0 || group->values[index].tag == 0) return nullptr;
    return &group->values[index];
}

std::string textOf(const IppValue* value) {
    return value ? std::string(value->text, value->length) : std::string();
}

namespace {

// The texts of the causes (the plug-in's resources).
constexpr UINT kTextRefused = 1340, kTextServerCredentials = 1341, kTextProxyCredentials = 1342,
               kTextResetWhileSent = 1343, kTextClosedOrReset = 1344, kTextUnreachable = 1345,
               kTextNameUnknown = 1346, kTextGone = 1347, kTextUnreadable = 1348,
               kTextStoppedReading = 1353, kTextAnswerTooSlow = 1354, kTextNoAnswer = 1355;

std::string withoutFullStop(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
    return text;
}

// The printer's IPP status, and what it said of it in its own words when it said something.
std::string ippStatusDetail(const Call& call) {
    char keyword[256] = {};
    IppErrorToString(call.reply.status, keyword, sizeof keyword);
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", call.reply.status);
    std::string detail = std::string(keyword) + " (" + code + ")";
    const IppValue* message =
        attribute(call.reply.operation, IppTableId::OperationResponse, "status-message");
    if (message && message->length > 0)
        detail += ": \"" + withoutFullStop(std::string(message->text, message->length)) + "\"";
    return detail;
}

// The cause of an HTTP client code below 100; 0 when the code has none of its own.
UINT causeOfHttpCode(int code) {
    switch (code) {
        case HTTP_ERR_CONNECT:
            return kTextUnreachable;
        case HTTP_ERR_RESOLVE:
        case HTTP_ERR_NO_SERVER:
            return kTextNameUnknown;
        case HTTP_ERR_SEND:  // the printer's side reset the connection, or stopped reading
            return kTextResetWhileSent;
        case HTTP_ERR_RECEIVE:  // the client tells neither end nor reset nor silence apart
            return kTextClosedOrReset;
        case HTTP_ERR_NOT_WANTED:
            return kTextGone;
        case HTTP_ERR_STOPPED_READING:
            return kTextStoppedReading;
        case HTTP_ERR_ANSWER_TIME:
            return kTextAnswerTooSlow;
        case HTTP_ERR_NO_ANSWER:
            return kTextNoAnswer;
        case HTTP_ERR_CHUNK_DECODE:
        case HTTP_ERR_LENGTH:
            return kTextUnreadable;
        case HTTP_ERR_SERVER_AUTH:
        case HTTP_ERR_STALE_AGAIN:
        case HTTP_ERR_NO_CHALLENGE:
            return kTextServerCredentials;
        case HTTP_ERR_PROXY_AUTH:
            return kTextProxyCredentials;
        default:
            return 0;
    }
}

}  // namespace

Failure classify(int result, const Call& call) {
    int http = call.reply.http.code;
    if (result == IPPWIRE_OK) return {kTextRefused, ippStatusDetail(call)};
    if (result == IPPWIRE_ERR_MALFORMED || result == IPPWIRE_ERR_ATTRIBUTE)
        return {kTextUnreadable, {}};
    if (result == IPPWIRE_ERR_CANCELED) return {kTextGone, {}};
    char text[256] = {};
    if ((result == IPPWIRE_ERR_HTTP || result == IPPWIRE_ERR_LOCAL) && http >= 300) {
        httpErrorText(http, text, sizeof text);
        return {kTextRefused, text[0] ? withoutFullStop(text) : "HTTP " + std::to_string(http)};
    }
    if (result == IPPWIRE_ERR_HTTP && http != 0) {
        if (UINT cause = causeOfHttpCode(http)) return {cause, {}};
        httpErrorText(http, text, sizeof text);
        return {0, text[0] ? withoutFullStop(text) : "HTTP client code " + std::to_string(http)};
    }
    IppResultToString(result, text, sizeof text);
    return {0, text[0] ? withoutFullStop(text) : "error " + std::to_string(result)};
}

std::string failureReason(int result, const Call& call, const std::string& url) {
    Failure failure = classify(result, call);
    std::string reason = failure.cause ? withoutFullStop(frame::resourceText(failure.cause)) : "";
    if (reason.empty())
        reason = failure.detail;  // no text of its own: the library's words
    else if (!failure.detail.empty())
        reason += ": " + failure.detail;
    return reason + " (" + url + ")";
}

DWORD cookieOf(IppContext& port) {
    Runtime& rt = runtime();
    std::lock_guard guard(rt.portsLock);
    if (port.cookie == 0) {
        port.cookie = rt.nextCookie++;
        rt.ports[port.cookie] = &port;
    }
    return port.cookie;
}

void forgetCookie(IppContext& port) {
    Runtime& rt = runtime();
    std::lock_guard guard(rt.portsLock);
    if (port.cookie) rt.ports.erase(port.cookie);
}

bool withPort(DWORD cookie, const std::function<void(IppContext&)>& use) {
    Runtime& rt = runtime();
    std::lock_guard guard(rt.portsLock);
    auto found = rt.ports.find(cookie);
    if (found == rt.ports.end()) return false;
    use(*found->second);
    return true;
}

void releaseClient() {
    HttpClientUnInit();
}

int closeConnection(HttpRequestIdentifier* request) {
    const IppHttpEntries* client = bound();
    return client ? client->closeConnection(request) : 0;
}

HttpStillWanted setStillWanted(HttpStillWanted check) {
    const IppHttpEntries* client = bound();
    return client ? client->setStillWanted(check.wanted, check.context) : HttpStillWanted{};
}

HttpTimeouts setTimeouts(HttpTimeouts timeouts) {
    HttpTimeouts previous{};
    if (const IppHttpEntries* client = bound()) client->setTimeouts(timeouts, &previous);
    return previous;
}

void removeAuthInfo(const ServerInfo& server) {
    if (const IppHttpEntries* client = bound()) client->removeAuthInfo(&server);
}

bool resolveName(const std::string& name, DWORD& address) {
    const IppHttpEntries* client = bound();
    return client && client->resolveName(name.c_str(), &address) == 1;
}

void httpErrorText(int code, char* buffer, int size) {
    if (size > 0) buffer[0] = '\0';
    if (const IppHttpEntries* client = bound()) client->errorToString(code, buffer, size);
}

}  // namespace ipp
