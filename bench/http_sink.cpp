// Benchmark sink: an HTTP/1.1 server on loopback that reads each request's body (sized or
// chunked) and throws it away, then answers 200 with an empty body. One connection at a time.
// A request that expects "100-continue" is answered 100 Continue at once, before its body is
// read, as an HTTP/1.1 server should: no client waits out its expectation here.
// With "--ipp" it answers as an IPP printer that takes every job at once: the attributes a
// client asks before a job (states, operations, formats), Print-Job with a completed job.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBuffer = 1 << 20;

class Reader {
public:
    explicit Reader(int fd) : fd_(fd), buffer_(kBuffer) {}
    bool fill() {
        if (at_ == end_) at_ = end_ = 0;
        if (end_ == buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
        }
        ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n <= 0) return false;
        end_ += static_cast<size_t>(n);
        return true;
    }
    // A line without its CRLF.
    bool line(std::string& out) {
        for (;;) {
            for (size_t i = at_; i + 1 < end_; ++i)
                if (buffer_[i] == '\r' && buffer_[i + 1] == '\n') {
                    out.assign(buffer_.data() + at_, i - at_);
                    at_ = i + 2;
                    return true;
                }
            if (!fill()) return false;
        }
    }
    // Skips `count` body bytes; the body's first bytes are kept in `start` (up to 8).
    bool skip(unsigned long long count) {
        while (count > 0) {
            if (at_ == end_ && !fill()) return false;
            size_t take = static_cast<size_t>(std::min<unsigned long long>(count, end_ - at_));
            for (size_t i = 0; i < take && start.size() < 8; ++i) start += buffer_[at_ + i];
            at_ += take;
            count -= take;
        }
        return true;
    }
    std::string start;

private:
    int fd_;
    std::vector<char> buffer_;
    size_t at_ = 0, end_ = 0;
};

bool ipp = false;

void put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, unsigned v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
void attribute(std::string& out, int tag, const std::string& name, const std::string& value) {
    out += static_cast<char>(tag);
    put16(out, static_cast<unsigned>(name.size()));
    out += name;
    put16(out, static_cast<unsigned>(value.size()));
    out += value;
}
std::string integer(unsigned v) {
    std::string out;
    put32(out, v);
    return out;
}

// The IPP answer to the request whose first bytes are `start`.
std::string ippAnswer(const std::string& start) {
    unsigned operation = start.size() >= 4 ? (static_cast<unsigned char>(start[2]) << 8) |
                                                 static_cast<unsigned char>(start[3])
                                           : 0;
    unsigned id = 0;
    for (size_t i = 4; i < 8 && i < start.size(); ++i)
        id = (id << 8) | static_cast<unsigned char>(start[i]);
    std::string out;
    put16(out, 0x0101);
    put16(out, 0);  // successful-ok
    put32(out, id);
    out += '\x01';
    attribute(out, 0x47, "attributes-charset", "utf-8");
    attribute(out, 0x48, "attributes-natural-language", "en-us");
    if (operation == 0x000B) {
        out += '\x04';
        attribute(out, 0x23, "printer-state", integer(3));
        attribute(out, 0x44, "printer-state-reasons", "none");
        attribute(out, 0x22, "printer-is-accepting-jobs", std::string(1, '\x01'));
        attribute(out, 0x23, "operations-supported", integer(0x0002));
        for (unsigned op : {0x0004u, 0x0008u, 0x0009u, 0x000Bu})
            attribute(out, 0x23, "", integer(op));
        attribute(out, 0x49, "document-format-supported", "application/octet-stream");
        attribute(out, 0x49, "document-format-default", "application/octet-stream");
        attribute(out, 0x44, "ipp-versions-supported", "1.1");
        attribute(out, 0x44, "compression-supported", "none");
        attribute(out, 0x47, "charset-supported", "utf-8");
        attribute(out, 0x21, "queued-job-count", integer(0));
    } else if (operation == 0x0002 || operation == 0x0009) {
        out += '\x02';
        attribute(out, 0x45, "job-uri", "ipp://127.0.0.1/ipp/print/1");
        attribute(out, 0x21, "job-id", integer(1));
        attribute(out, 0x23, "job-state", integer(9));
        attribute(out, 0x44, "job-state-reasons", "job-completed-successfully");
    }
    out += '\x03';
    return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
           std::to_string(out.size()) + "\r\n\r\n" + out;
}

void serve(int fd) {
    Reader in(fd);
    std::string line;
    for (;;) {
        in.start.clear();
        bool chunked = false, expectsContinue = false;
        unsigned long long length = 0;
        if (!in.line(line)) return;  // the request line
        while (in.line(line) && !line.empty()) {
            if (strncasecmp(line.c_str(), "Transfer-Encoding:", 18) == 0 &&
                line.find("chunked") != std::string::npos)
                chunked = true;
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                length = std::strtoull(line.c_str() + 15, nullptr, 10);
            if (strncasecmp(line.c_str(), "Expect:", 7) == 0 &&
                strcasestr(line.c_str() + 7, "100-continue") != nullptr)
                expectsContinue = true;
        }
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (expectsContinue && ::write(fd, kContinue, sizeof kContinue - 1) < 0)
            return std::perror("http_sink: 100 Continue");
        if (chunked) {
            for (;;) {
                if (!in.line(line)) return;
                unsigned long long size = std::strtoull(line.c_str(), nullptr, 16);
                if (size == 0) {
                    while (in.line(line) && !line.empty()) {
                    }
                    break;
                }
                if (!in.skip(size + 2)) return;
            }
        } else if (!in.skip(length)) {
            return;
        }
        static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        std::string answer = ipp ? ippAnswer(in.start) : std::string(kOk);
        if (::write(fd, answer.data(), answer.size()) < 0) return std::perror("http_sink: answer");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: http_sink PORT [--ipp]\n");
        return 2;
    }
    ipp = argc > 2 && std::strcmp(argv[2], "--ipp") == 0;
    // A client that resets its connection while an answer goes out ends that connection only:
    // the write fails instead of the signal ending the sink (and every contestant after it).
    std::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        std::perror("http_sink");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}
