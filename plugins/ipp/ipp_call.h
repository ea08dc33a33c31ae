// One IPP operation of the plug-in: the request built from a port's settings as every operation
// builds it, run through the IPP client library, and the printer's answer read; and the
// plug-in's process-wide state the operations share.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "ippwire/ipp_table.h"
#include "ippwire/ippwire.h"
#include "plugins/ipp/ipp_port.h"

namespace ipp {

constexpr USHORT kPrintJob = 0x0002, kCancelJob = 0x0008, kGetJobAttributes = 0x0009,
                 kGetPrinterAttributes = 0x000B;

template <size_t N>
inline void setText(IppString<N>& field, const std::string& text) {
    field.length = static_cast<USHORT>(std::min(text.size(), N));
    std::memcpy(field.text, text.data(), field.length);
}

template <size_t N>
inline void copyTerminated(char (&field)[N], const std::string& text) {
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// UTF-8 cut to at most `max` bytes, never inside a character.
inline std::string cutUtf8(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// A request for `target`: "utf-8", "en-us", `user` as the requesting user, HTTP/1.1, the
// settings' credentials and proxy, and (with a port's cookie) the credentials callback.
std::unique_ptr<Call> makeCall(USHORT operation, const Settings& settings,
                               const std::string& target, const std::string& user, int mode,
                               DWORD cookie);
void requestAttributes(Call& call, std::initializer_list<const char*> names);

// The three steps of an operation (IPPWIRE_OK or the library's result).
int sendHeader(Call& call, uint64_t documentLength);
// A block of the document as the spooler hands it over: `length` bytes at `data`, or at `at` in
// `file` (sent from there without a copy, and read there again for a re-send after a
// challenge), or both (the same bytes in memory and in the file, sent from memory).
struct Block {
    const char* data = nullptr;
    size_t length = 0;
    HANDLE file = nullptr;
    uint64_t at = 0;
};
int sendBlock(Call& call, const Block& block);
int endRequest(Call& call);
// An operation without a document: header and end.
int runWithoutDocument(Call& call);
// The operation went through and the printer's status is a success (0 to 2).
bool succeeded(int result, const Call& call);

// An attribute of a decoded group; null when it is not there.
const IppValue* attribute(const IppGroupRecord* group, ippwire::IppTableId table,
                          const char* name);
std::string textOf(const IppValue* value);
// Why an operation failed, classified once by its cause: the printer refused it (its IPP status
// and words, or the HTTP status), refused the credentials, reset the connection, closed it or
// did not answer, could not be reached, has a name that is not known, answered what cannot be
// read, or the job went away.
struct Failure {
    UINT cause = 0;      // the cause's text (a resource), 0 when the codes tell no cause
    std::string detail;  // what the printer said, or the library's words for an unknown cause
};
Failure classify(int result, const Call& call);
// The failure for people, naming the printer: "<cause>[: <detail>] (<url>)".
std::string failureReason(int result, const Call& call, const std::string& url);

// How the credentials callback finds a port: a number of its own, given on first use.
DWORD cookieOf(IppContext& port);
// The port is going away: its number no longer finds it.
void forgetCookie(IppContext& port);
// Runs `use` with the live port of `cookie` under the ports' lock; false when it is gone.
bool withPort(DWORD cookie, const std::function<void(IppContext&)>& use);

// The plug-in lets go of the IPP client library.
void releaseClient();

// The HTTP client, reached through the one binding ippwire made of it (the plug-in does not link
// it). Each does nothing (0, false, an empty text) when the client is not bound.
int closeConnection(HttpRequestIdentifier* request);
// The still-wanted check and the time-outs of the calling thread's requests; each returns what
// was set before.
HttpStillWanted setStillWanted(HttpStillWanted check);
HttpTimeouts setTimeouts(HttpTimeouts timeouts);
// The credentials this process keeps for `server` are forgotten.
void removeAuthInfo(const ServerInfo& server);
bool resolveName(const std::string& name, DWORD& address);
void httpErrorText(int code, char* buffer, int size);

}  // namespace ipp
