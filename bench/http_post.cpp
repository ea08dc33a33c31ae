// Benchmark client: POSTs a file through httpcli to http://127.0.0.1:PORT/ipp/print in blocks of
// 1 MiB (the largest pieces the spooler hands a port), chunked or sized; prints its peak memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "httpcli/httpcli.h"

// Sends the first block with the call that opens the request, later blocks with
// HttpClientSendChunk, and then finishes with HttpClientEndRequest. `ok` carries the outcome
// along: once a call returns 0, no further block or end call is made, but the connection is still
// closed and the peak memory still printed. The exit code is 0 only if the calls succeeded and the
// status is 200.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: http_post PORT FILE [sized]\n");
        return 2;
    }
    bool sized = argc > 3 && std::strcmp(argv[3], "sized") == 0;
    int file = ::open(argv[2], O_RDONLY);
    if (file < 0) return 1;
    // The end offset is the file size, which the start call needs up front; the second seek
    // rewinds so that reading begins at byte 0.
    off_t size = ::lseek(file, 0, SEEK_END);
    ::lseek(file, 0, SEEK_SET);

    ServerInfo server{};
    std::snprintf(server.host, sizeof server.host, "127.0.0.1");
    server.port = static_cast<USHORT>(std::atoi(argv[1]));
    std::snprintf(server.path, sizeof server.path, "ipp/print");
    AuthInfo auth{};
    HttpStatus status{};
    HttpRequestIdentifier* request = nullptr;
    std::vector<char> block(1 << 20);
    ssize_t n = ::read(file, block.data(), block.size());
    int ok = HttpClientStartRequest(server, static_cast<unsigned>(n), block.data(),
                                    sized ? HTTP_MODE_CONTENT_LENGTH : HTTP_MODE_CHUNKED,
                                    "HTTP/1.1", &auth, static_cast<unsigned>(size), nullptr,
                                    nullptr, &request, &status);
    while (ok && (n = ::read(file, block.data(), block.size())) > 0)
        ok = HttpClientSendChunk(static_cast<unsigned>(n), block.data(), request, &status);
    ok = ok && HttpClientEndRequest(request, &status);
    HttpCloseConnection(request);
    std::ifstream self("/proc/self/status");
    // VmHWM is the peak resident size; adding 6 skips the label itself.
    for (std::string line; std::getline(self, line);)
        if (line.rfind("VmHWM:", 0) == 0) std::printf("%s\n", line.c_str() + 6);
    return ok && status.code == 200 ? 0 : 1;
}
