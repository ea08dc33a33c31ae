// The HTTP/1.1 client library: one POST per request with its body sent in blocks (sized or
// chunked), connection reuse per request identifier, and the response body handed back in pieces.
#pragma once

#include "win/types.h"

#define HTTPCLI_API __attribute__((visibility("default")))

// A server (or a proxy, of which only host and port are used).
struct ServerInfo {
    char host[1024];  // dotted IPv4 address or host name
    USHORT port;
    char path[1024];  // request path without its leading "/"
};

// Written by the library: the HTTP status of the last response, or a library code below 100.
struct HttpStatus {
    int code;
    int challenge;  // 0, or 401/407/72 when the request was completed by a re-send with credentials
    int retryAfter;  // the Retry-After value, when one came
};

// Credentials for the server and the proxy, and what the last challenge said.
#define AUTH_SERVER_USER 0x001
#define AUTH_SERVER_PASSWORD 0x002
#define AUTH_PROXY_USER 0x004
#define AUTH_PROXY_PASSWORD 0x008
#define AUTH_REALM 0x010
#define AUTH_NONCE 0x020
#define AUTH_OPAQUE 0x040
#define AUTH_TYPE 0x080
#define AUTH_QOP 0x100
#define AUTH_TYPE_BASIC 1
#define AUTH_TYPE_DIGEST 2
struct AuthInfo {
    DWORD flags;
    int type;  // 0 until a challenge was read
    DWORD nonceCount;
    char userName[256];
    char password[256];
    char proxyUserName[256];
    char proxyPassword[256];
    char realm[256];
    char nonce[256];
    char opaque[256];
    char qop[256];
};

struct HttpRequestIdentifier;

// Called after the user chose to keep credentials typed for a request.
struct CredentialCallback {
    DWORD userData;
    void (*function)(HttpRequestIdentifier* request, DWORD userData);
};

// Where HttpClientReceiveData puts the next piece of the response body.
struct HttpDataBuffer {
    unsigned length;  // at most HTTP_RECEIVE_MAX
    char* data;
};

#define HTTP_MODE_CHUNKED 1
#define HTTP_MODE_CONTENT_LENGTH 2
#define HTTP_RECEIVE_MAX 4096

// HttpClientReceiveData results.
#define HTTP_RECEIVE_FAILED 0
#define HTTP_RECEIVE_MORE 2
#define HTTP_RECEIVE_DONE 3

// Library codes in HttpStatus::code (HTTP statuses are stored there as they come), one per line
// of errors.def; HttpErrorToString gives their texts.
enum HttpLibraryCode {
#define HTTPCLI_CODE(number, name, text) name = (number),
#include "httpcli/errors.def"
#undef HTTPCLI_CODE
};

extern "C" {

// Opens (or reuses) the connection of `*request`, sends the header block and the first block of
// the body. Creates the identifier when `*request` is null; the caller closes it in any case.
HTTPCLI_API int HttpClientStartRequest(ServerInfo server, unsigned firstLength, const char* first,
                                       int transferMode, const char* httpVersion,
                                       AuthInfo* credentials, unsigned contentLength,
                                       ServerInfo* proxy, CredentialCallback* callback,
                                       HttpRequestIdentifier** request, HttpStatus* status);
// Sends the next block of the body; 1 with code 49 when the server has not answered yet.
HTTPCLI_API int HttpClientSendChunk(unsigned length, const char* data,
                                    HttpRequestIdentifier* request, HttpStatus* status);
// Sends `length` bytes of `file` from `offset` as the next block of the body, without copying
// them: the caller keeps the file open and unchanged until the request ends (after a challenge
// the request is sent again from it). `bytes`, when not null, are the same bytes in memory for
// the length of this call: they are sent from there, and only a re-send reads the file.
HTTPCLI_API int HttpClientSendFile(HANDLE file, ULONGLONG offset, unsigned length,
                                   const char* bytes, HttpRequestIdentifier* request,
                                   HttpStatus* status);
// Ends the body and reads the final response's status line and headers.
HTTPCLI_API int HttpClientEndRequest(HttpRequestIdentifier* request, HttpStatus* status);
// The next piece of the decoded response body: 2 more to come, 3 complete, 0 failed.
HTTPCLI_API int HttpClientReceiveData(HttpRequestIdentifier* request, HttpDataBuffer buffer,
                                      unsigned* received, HttpStatus* status);
// Closes the connection and frees the identifier; 0 when it is null. A request that was not
// answered in full ends with a reset, so that the server never takes it for complete.
HTTPCLI_API int HttpCloseConnection(HttpRequestIdentifier* request);

// How a process where a user sits asks for the credentials a server (`forProxy` 0) or the proxy
// wants: `user` and `password` (each `size` bytes) come with what the request had and get what
// the user gave; `offerKeep` says whether the user may ask to keep them (`*keep`). Nonzero when
// the user gave both, 0 when they cancelled or nobody can be asked. It runs on the request's
// thread.
typedef int (*HttpCredentialPrompt)(int forProxy, int offerKeep, char* user, char* password,
                                    unsigned size, int* keep);
// Sets this process's prompt and returns the one before. Without one (the spooler, where nobody
// sits) a challenge the request has no credentials for is refused.
HTTPCLI_API HttpCredentialPrompt HttpSetCredentialPrompt(HttpCredentialPrompt prompt);

// The credentials the request is answering challenges with (the caller's, or those typed for
// it); 0 when `request` is null.
HTTPCLI_API int HttpRequestCredentials(const HttpRequestIdentifier* request, AuthInfo* credentials);

// Forgets the credentials kept in this process for the server (host "PROXY", port 0 and an
// empty path for the proxy's).
HTTPCLI_API void RemoveAuthInfo(const ServerInfo* server);

// The caller's "still wanted?" check for the requests made on the calling thread (every operation
// runs on its caller's thread): each wait to connect, send or read asks it at least every quarter
// second, and a request it says no to fails with HTTP_ERR_NOT_WANTED. Returns the check set
// before (a null `wanted`: always wanted).
typedef BOOL (*HttpStillWantedCheck)(void* context);
typedef struct {
    HttpStillWantedCheck wanted;
    void* context;
} HttpStillWanted;
HTTPCLI_API HttpStillWanted HttpSetStillWanted(HttpStillWantedCheck wanted, void* context);
// The time-outs of the requests made on the calling thread, in milliseconds: how long a connect,
// a send that finds no room or a wait for the next bytes of an answer may go without progress
// (`stallMs`, default 180 seconds; a send ends with HTTP_ERR_STOPPED_READING), and how long one
// answer (its head and body) may take in all (`answerMs`, default 10 minutes;
// HTTP_ERR_ANSWER_TIME). 0 keeps a value. The values before go to `previous`, when not null.
typedef struct {
    DWORD stallMs;
    DWORD answerMs;
} HttpTimeouts;
HTTPCLI_API void HttpSetTimeouts(HttpTimeouts timeouts, HttpTimeouts* previous);

// 1 and the IPv4 address (network order) on success, else the look-up's sockets error code.
HTTPCLI_API int ResolveDNSName(const char* name, DWORD* address);
// The text of an HTTP status or library code, cut to `size`; its length, 0 when there is none.
HTTPCLI_API int HttpErrorToString(int id, char* buffer, int size);

}  // extern "C"
