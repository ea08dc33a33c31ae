// A fast LPD sink for benchmarks: accepts every job (RFC 1179 framing, acknowledging each part)
// and reads data files in large pieces; prints "<bytes> <seconds>" per connection that carried a
// data file. With --raw it just reads each connection to its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kReadSize = 1 << 20;

struct Reader {
    int fd;
    std::vector<char> buf = std::vector<char>(kReadSize);
    size_t start = 0, end = 0;
    bool fill() {
        if (start < end) return true;
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) return false;
        start = 0, end = static_cast<size_t>(n);
        return true;
    }
    bool line(std::string& out) {
        out.clear();
        while (fill()) {
            char c = buf[start++];
            if (c == '\n') return true;
            out += c;
        }
        return false;
    }
    // Skips `count` bytes, or to the end when count is 0; returns the bytes skipped.
    unsigned long long skip(unsigned long long count) {
        unsigned long long done = 0;
        while ((count == 0 || done < count) && fill()) {
            size_t take = end - start;
            if (count && take > count - done) take = static_cast<size_t>(count - done);
            start += take, done += take;
        }
        return done;
    }
};

void ack(int fd) {
    (void)!::write(fd, "", 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lpd_sink PORT [--raw]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a client's reset ends its connection, not the sink
    bool raw = argc > 2 && std::strcmp(argv[2], "--raw") == 0;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        auto begin = std::chrono::steady_clock::now();
        Reader r{c};
        unsigned long long data = 0;
        if (raw) {
            data = r.skip(0);
        } else {
            std::string line;
            if (r.line(line)) {
                ack(c);
                while (r.line(line)) {
                    char kind = line.empty() ? 0 : line[0];
                    unsigned long long count = std::strtoull(line.c_str() + 1, nullptr, 10);
                    ack(c);
                    bool toEnd = count == 0 || count >= 100000000000ULL;
                    unsigned long long got = r.skip(toEnd ? 0 : count + 1);
                    if (kind == 3) data += toEnd ? got : count;
                    if (toEnd) break;
                    ack(c);
                }
            }
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ::close(c);
        if (data) {
            std::printf("%llu %.3f\n", data, seconds);
            std::fflush(stdout);
        }
    }
}
