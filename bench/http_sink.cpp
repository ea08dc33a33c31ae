// Benchmark sink: an HTTP/1.1 server on loopback that reads each request's body (sized or
// chunked) and throws it away, then answers 200 with an empty body. One connection at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    bool skip(unsigned long long count) {
        while (count > 0) {
            if (at_ == end_ && !fill()) return false;
            size_t take = static_cast<size_t>(std::min<unsigned long long>(count, end_ - at_));
            at_ += take;
            count -= take;
        }
        return true;
    }

private:
    int fd_;
    std::vector<char> buffer_;
    size_t at_ = 0, end_ = 0;
};

void serve(int fd) {
    Reader in(fd);
    std::string line;
    for (;;) {
        bool chunked = false;
        unsigned long long length = 0;
        if (!in.line(line)) return;  // the request line
        while (in.line(line) && !line.empty()) {
            if (strncasecmp(line.c_str(), "Transfer-Encoding:", 18) == 0 &&
                line.find("chunked") != std::string::npos)
                chunked = true;
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                length = std::strtoull(line.c_str() + 15, nullptr, 10);
        }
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
        if (::write(fd, kOk, sizeof kOk - 1) < 0) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: http_sink PORT\n");
        return 2;
    }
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
