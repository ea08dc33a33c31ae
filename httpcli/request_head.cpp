// The request header block, in the order the server sees it.
#include "httpcli/request_head.h"

#include <cstdio>

#include "httpcli/auth.h"

namespace httpcli {

const char kUserAgent[] = "Tarel Portwise 2.0 IPP(Internet Print Providor)/1.0";

namespace {

void header(std::string& out, const char* name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

bool buildRequestHead(const RequestHeadInput& in, std::string& out) {
    const ServerInfo& server = *in.server;
    const AuthInfo& auth = *in.auth;
    // A chunked body needs HTTP/1.1: an HTTP/1.0 server would take the chunk lines as data.
    if (in.transferMode == HTTP_MODE_CHUNKED && !in.http11) return false;
    const char* version = in.http11 ? "HTTP/1.1" : "HTTP/1.0";

    out.clear();
    out.append("POST ");
    if (in.proxy) {
        out.append("http://").append(server.host).append(":").append(std::to_string(server.port));
    }
    out.append("/").append(server.path).append(" ").append(version).append("\r\n");
    if (in.proxy) header(out, "Proxy-Connection", "Keep-Alive");

    // Either flag is enough here, whereas the proxy's credentials further down need both of
    // theirs.
    bool serverCredentials = auth.flags & (AUTH_SERVER_USER | AUTH_SERVER_PASSWORD);
    if (in.http11) {
        header(out, "Cache-Control", "no-cache");
        if (auth.userName[0] && serverCredentials) header(out, "Connection", "keep-alive");
        header(out, "Pragma", "no-cache");
        if (in.transferMode == HTTP_MODE_CHUNKED) header(out, "Transfer-Encoding", "chunked");
        header(out, "Accept", "application/ipp");
        header(out, "Accept-Encoding", "");
    } else {
        header(out, "Pragma", "no-cache");
    }
    header(out, "User-Agent", kUserAgent);

    if (serverCredentials && auth.type == AUTH_TYPE_BASIC) {
        std::string value;
        if (!basicCredentials(auth.userName, auth.password, value)) return false;
        header(out, "Authorization", value);
    } else if (serverCredentials && auth.type == AUTH_TYPE_DIGEST && in.http11) {
        // Digest answers go out over HTTP/1.1 only; with HTTP/1.0 the block is built without an
        // Authorization header.
        std::string value;
        std::string clientNonce = in.clientNonce ? in.clientNonce : makeClientNonce();
        if (!digestCredentials(auth, "POST", "/" + std::string(server.path), clientNonce, value))
            return false;
        header(out, "Authorization", value);
    }
    // The proxy answer is Basic whatever auth.type says, since that field selects only the
    // server's scheme.
    if (in.proxy && (auth.flags & AUTH_PROXY_USER) && (auth.flags & AUTH_PROXY_PASSWORD)) {
        std::string value;
        if (!basicCredentials(auth.proxyUserName, auth.proxyPassword, value)) return false;
        header(out, "Proxy-Authorization", value);
    }

    std::string host = server.host;
    // Port 80 is the http default and is left out: port 631 on host "printer" gives "printer:631",
    // port 80 just "printer".
    if (server.port != 80) host += ":" + std::to_string(server.port);
    header(out, "Host", host);
    header(out, "Content-Type", "application/ipp");
    if (in.transferMode == HTTP_MODE_CONTENT_LENGTH)
        header(out, "Content-Length", std::to_string(in.contentLength));
    if (in.expectContinue && in.http11) header(out, "Expect", "100-continue");
    out.append("\r\n");
    return out.size() <= kRequestHeadLimit;
}

}  // namespace httpcli
