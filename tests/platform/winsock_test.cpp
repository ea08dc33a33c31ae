// TransmitFile of the Windows Sockets 1.1 library on loopback connections: head, file bytes and
// tail in order, from an offset or from the file's position, and a peer that has gone.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include "test_home.h"
#include "win/module.h"
#include "win/windows.h"
#include "win/winsock2.h"

namespace {

template <typename T>
T exported(bool windowsSockets2, const char* name) {
    const winplat::ExportTable* table = winplat::winsockExports(windowsSockets2);
    for (size_t i = 0; i < table->count; ++i)
        if (table->entries[i].name && std::strcmp(table->entries[i].name, name) == 0)
            return reinterpret_cast<T>(table->entries[i].address);
    return nullptr;
}

// A connected loopback pair: `ours` sends, `theirs` is the peer's end.
struct LoopbackPair {
    LoopbackPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        ours = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(ours, reinterpret_cast<sockaddr*>(&address), sizeof address);
        theirs = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~LoopbackPair() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    // What the peer reads until the sending side is shut down.
    std::future<std::string> receiveAll() {
        return std::async(std::launch::async, [fd = theirs] {
            std::string all;
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, n);
            return all;
        });
    }
    int ours = -1, theirs = -1;
};

class TransmitFileCall : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(exported<PFN_WSAStartup>(false, "WSAStartup")(MAKEWORD(1, 1), &data), 0);
        transmit = exported<PFN_TransmitFile>(false, "TransmitFile");
        lastError = exported<PFN_WSAGetLastError>(false, "WSAGetLastError");
        ASSERT_NE(transmit, nullptr);
        for (int i = 0; i < 100000; ++i) content += std::to_string(i % 10);
        std::string path = home.path() + "/content.bin";
        file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(
            WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    }
    void TearDown() override {
        CloseHandle(file);
        exported<PFN_WSACleanup>(false, "WSACleanup")();
    }
    DWORD position() { return SetFilePointer(file, 0, nullptr, FILE_CURRENT); }

    testing_support::TempHome home;
    PFN_TransmitFile transmit = nullptr;
    PFN_WSAGetLastError lastError = nullptr;
    std::string content;
    HANDLE file = nullptr;
};

}  // namespace

TEST_F(TransmitFileCall, OnlyTheWindowsSockets11LibraryHasIt) {
    EXPECT_NE(exported<PFN_TransmitFile>(false, "TransmitFile"), nullptr);
    EXPECT_EQ(exported<PFN_TransmitFile>(true, "TransmitFile"), nullptr);
}

TEST_F(TransmitFileCall, HeadFileBytesAndTailArriveInOrder) {
    const DWORD size = static_cast<DWORD>(content.size());
    struct Case {
        bool fromOffset;  // the offset in an OVERLAPPED; else the file's position
        DWORD start, count;
        std::string head, tail;
        std::string expected;
        DWORD positionAfter;
    };
    const Case cases[] = {
        {true, 5, 20, "H", "T", "H" + content.substr(5, 20) + "T", 0},
        {false, 7, 30, "", "", content.substr(7, 30), 37},
        // 0 bytes asks for the rest of the file.
        {true, size - 10, 0, "head ", "", "head " + content.substr(size - 10), 0},
        {true, 0, size, "", "\r\n", content + "\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 20));
        LoopbackPair pair;
        auto received = pair.receiveAll();
        SetFilePointer(file, c.fromOffset ? 0 : static_cast<LONG>(c.start), nullptr, FILE_BEGIN);
        OVERLAPPED at{};
        at.Offset = c.start;
        TRANSMIT_FILE_BUFFERS around{
            const_cast<char*>(c.head.data()), static_cast<DWORD>(c.head.size()),
            const_cast<char*>(c.tail.data()), static_cast<DWORD>(c.tail.size())};
        bool withBuffers = !c.head.empty() || !c.tail.empty();
        EXPECT_TRUE(transmit(pair.ours, file, c.count, 0, c.fromOffset ? &at : nullptr,
                             withBuffers ? &around : nullptr, 0));
        EXPECT_EQ(position(), c.positionAfter);
        ::shutdown(pair.ours, SHUT_WR);
        EXPECT_EQ(received.get(), c.expected);
    }

    // Nothing left to send: the head alone goes out at once, not held back for bytes that
    // never come.
    LoopbackPair pair;
    OVERLAPPED end{};
    end.Offset = size;
    char head[] = "only the head";
    TRANSMIT_FILE_BUFFERS around{head, sizeof head - 1, nullptr, 0};
    EXPECT_TRUE(transmit(pair.ours, file, 100, 0, &end, &around, 0));
    pollfd readable{pair.theirs, POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 50), 1);
    ::shutdown(pair.ours, SHUT_WR);
    EXPECT_EQ(pair.receiveAll().get(), "only the head");
}

TEST_F(TransmitFileCall, APeerThatHasGoneIsAnErrorWithoutASignal) {
    LoopbackPair pair;
    ::close(pair.theirs);
    pair.theirs = -1;
    // A SIGPIPE would end this program: its default action stays in place.
    OVERLAPPED at{};
    BOOL sent = TRUE;
    for (int i = 0; i < 100 && sent; ++i)
        sent = transmit(pair.ours, file, 65536, 0, &at, nullptr, 0);
    EXPECT_FALSE(sent);
    EXPECT_EQ(lastError(), WSAECONNRESET);
    // Once more on the broken connection (EPIPE from here on).
    EXPECT_FALSE(transmit(pair.ours, file, 65536, 0, &at, nullptr, 0));
    EXPECT_EQ(lastError(), WSAECONNRESET);
    sigset_t pending, mask;
    sigpending(&pending);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));

    EXPECT_FALSE(transmit(pair.ours, reinterpret_cast<HANDLE>(0x7fff0001), 1, 0, &at, nullptr, 0));
    EXPECT_EQ(lastError(), WSAEINVAL);
}

// A peer that stops reading: with a send time-out set, a blocking send and TransmitFile (on a
// blocking or a non-blocking socket) fail with WSAETIMEDOUT once no room came for that long,
// instead of waiting for ever.
TEST_F(TransmitFileCall, APeerThatStopsReadingTimesTheSendsOut) {
    auto setsockopt = exported<PFN_setsockopt>(false, "setsockopt");
    auto ioctl = exported<PFN_ioctlsocket>(false, "ioctlsocket");
    auto send = exported<PFN_send>(false, "send");
    struct Case {
        const char* name;
        bool blocking, whole;
    };
    for (Case c : {Case{"blocking send", true, false}, Case{"blocking TransmitFile", true, true},
                   Case{"non-blocking TransmitFile", false, true}}) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        DWORD ms = 200;
        ASSERT_EQ(setsockopt(pair.ours, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                             sizeof ms),
                  0);
        ULONG nonBlocking = c.blocking ? 0 : 1;
        ASSERT_EQ(ioctl(pair.ours, static_cast<long>(FIONBIO), &nonBlocking), 0);
        OVERLAPPED at{};
        std::string block(65536, 'b');
        bool sent = true;
        // The peer's buffers and ours fill up within a few megabytes.
        for (int i = 0; i < 4096 && sent; ++i)
            sent = c.whole ? transmit(pair.ours, file, 65536, 0, &at, nullptr, 0) != FALSE
                           : send(pair.ours, block.data(), static_cast<int>(block.size()), 0) >= 0;
        ASSERT_FALSE(sent);
        EXPECT_EQ(lastError(), WSAETIMEDOUT);
    }
}
