// The loopback limit: sends a file over one TCP connection in 1 MiB writes, as fast as it goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// Connects before it opens the file, copies the file to the socket block by block, then ends its
// sending side and waits for the peer to close.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: loopback_send PORT FILE\n");
        return 2;
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    int fd = ::open(argv[2], O_RDONLY);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
        for (ssize_t done = 0; done < n;) {
            // A write may take fewer bytes than offered; `done` makes the next one continue where
            // it stopped.
            ssize_t w = ::write(s, buf.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) return 1;
            done += w;
        }
    ::shutdown(s, SHUT_WR);
    // Anything the peer sends is discarded; waiting for its close makes the run last until the
    // receiver is done.
    char c;
    while (::read(s, &c, 1) > 0) {
    }
    return 0;
}
