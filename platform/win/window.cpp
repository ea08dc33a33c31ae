// Windows and message queues, timers, file mappings, and the window channel that carries posts
// and handles between the processes of an instance.
#include "win/window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win/codepage.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/handles.h"
#include "win/posix_error.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/window_state.h"

namespace winplat {
namespace {

// How long DuplicateHandle waits for another process to take a handle.
constexpr int kDuplicateTimeoutMs = 2000;
// Longest sleep of a message loop that has timers, between two looks at the clock.
constexpr auto kTimerPollSlice = std::chrono::milliseconds(50);
// Bits of a window handle that hold the index; the process id sits above them. Process 1234
// (0x4d2) and index 5 make 0x4d200005, and shifting right by 20 gives back 1234. Every process
// sharing the window folder must use the same split.
constexpr int kIndexBits = 20;

// ---- message queues ---------------------------------------------------------------------------

struct SentCall {
    // The call lives on the sender's stack and the queue carries only its address. That works
    // because SendMessageA does not return before `done` is set; `result` and `done` are written
    // under the receiving queue's lock.
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
};
// Travels in the queue as an ordinary MSG whose lParam points to the SentCall. takeMessage
// consumes it itself, so it does not reach the caller of GetMessageA or PeekMessageA.
constexpr UINT kSentMessage = 0xFFFF0001;  // internal: a SendMessage from another thread

}  // namespace

namespace wnd {

// Tells the queue's thread that something changed, however it waits (the queue's lock held).
void wakeQueue(Queue& q) {
    // The condition variable is shared by the queue's thread and by senders waiting for their
    // calls, so waking just one could pick the wrong waiter. A thread inside poll() does not wait
    // on it at all and is woken through the eventfd.
    q.changed.notify_all();
    if (q.polling && q.wake >= 0) {
        uint64_t one = 1;
        (void)!write(q.wake, &one, sizeof one);
    }
}

// Allocated once and never freed, so the detached receiver thread, which may still run while the
// process exits, does not meet a destroyed object. The state lock and a queue's lock are not held
// together in this code; keep to that to rule out a lock-order deadlock.
State& state() {
    static auto* s = new State;
    return *s;
}

// Creates the queue on first use, for whichever thread id is asked, so a message posted before the
// thread first looks for one is kept. The shared pointer keeps the queue alive after the state
// lock is released.
std::shared_ptr<Queue> queueOf(DWORD tid) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    auto& q = s.queues[tid];
    if (!q) q = std::make_shared<Queue>();
    return q;
}

void postTo(DWORD tid, const MSG& msg) {
    auto q = queueOf(tid);
    std::lock_guard guard(q->lock);
    q->messages.push_back(msg);
    wakeQueue(*q);
}

bool timerDue(const Queue& q) {
    uint64_t now = GetTickCount64();
    for (auto& t : q.timers)
        if (t.due <= now) return true;
    return false;
}

// How long a loop with timers may sleep: until the earliest is due, and at most a slice, since
// the layer's clock may be moved by a test; -1 without timers.
int timerWaitMs(const Queue& q) {
    if (q.timers.empty()) return -1;
    uint64_t now = GetTickCount64();
    auto wait = static_cast<uint64_t>(kTimerPollSlice.count());
    // With the 50 ms slice, a timer due in 30 ms gives 30, one due in 400 ms gives 50, and an
    // overdue one gives 0. Comparing before subtracting keeps the unsigned difference from
    // wrapping.
    for (auto& t : q.timers) wait = std::min(wait, t.due > now ? t.due - now : 0);
    return static_cast<int>(wait);
}

}  // namespace wnd

using namespace wnd;

namespace {

uint64_t handleValue(HWND h) {
    return reinterpret_cast<uint64_t>(h);
}
DWORD pidOf(HWND h) {
    return static_cast<DWORD>(handleValue(h) >> kIndexBits);
}
bool isLocal(HWND h) {
    return h && pidOf(h) == static_cast<DWORD>(getpid());
}

// ---- the instance's window folder and this process's channel ----------------------------------

// Shared by every user, unlike named objects: top-level windows are seen across processes, and
// a channel's receiver takes only what a sender of its own user or root sent (the socket's peer
// credentials), while a sender hands records only to a receiver of the job's owner or root.
std::string windowFolder() {
    std::string folder = homeFolder() + "/windows";
    // The mode given to mkdir is cut by the umask, so the process that created the folder sets it
    // again. With the sticky bit everybody may add files, but only a file's owner, the folder's
    // owner or root may remove or rename them.
    if (mkdir(folder.c_str(), 01777) == 0) chmod(folder.c_str(), 01777);
    return folder;
}

// Sixteen lower-case hex digits, padded with zeros: handle 0x4d200005 becomes 000000004d200005.
// EnumWindows recognises window files by exactly this form.
std::string windowFile(HWND h) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(handleValue(h)));
    return windowFolder() + "/" + name;
}

std::string channelPath(DWORD pid) {
    return windowFolder() + "/" + std::to_string(pid) + ".sock";
}

bool processAlive(DWORD pid) {
    // Signal 0 sends nothing and only tests for the process; EPERM means that it exists but
    // belongs to another user.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A process that ended but was not reaped yet (its parent went first, and not every first
    // process of a container reaps) is gone all the same: its state in /proc/PID/stat is 'Z'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        // The process name stands in parentheses and may itself contain spaces or parentheses, so
        // the state is looked for after the last one: in `1234 (a) b) Z 1` it is two places past
        // the final `)`.
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return false;
    }
    return true;
}

struct RemoteWindow {
    DWORD pid = 0, tid = 0;
    std::string className, title;
};

// Reads the layout publish writes: process and thread id on the first line, then the class name,
// then the title. A process id that differs from the one in the handle, or a process that has
// ended, counts as no window, so files left behind are passed over.
bool readWindowFile(HWND h, RemoteWindow& out) {
    std::ifstream in(windowFile(h));
    if (!in) return false;
    in >> out.pid >> out.tid;
    // Formatted input stops before the newline; without skipping it the class name would read as
    // empty.
    in.ignore(1);
    std::getline(in, out.className);
    std::getline(in, out.title);
    return out.pid == pidOf(h) && processAlive(out.pid);
}

// Writes a temporary file and renames it over the old one, so a reader in another process finds
// either the previous or the new contents, not half of them. The inner block closes the stream,
// and so flushes the text, before the rename.
void publish(HWND h, const Window& w) {
    std::string path = windowFile(h), temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << getpid() << " " << w.thread << "\n" << w.className << "\n" << w.title << "\n";
    }
    chmod(temp.c_str(), 0644);
    rename(temp.c_str(), path.c_str());
}

enum class PacketKind : uint32_t { kPost = 1, kDuplicate = 2, kClose = 3 };
struct Packet {
    // Sent as raw bytes, and the receiver drops a packet of any other length, so all processes of
    // an instance need the same layout. kPost fills every field, kClose puts the handle in lParam,
    // and kDuplicate leaves them zero and carries its descriptor beside the packet.
    PacketKind kind;
    UINT message;
    uint64_t hwnd;
    uint64_t wParam;
    uint64_t lParam;
};

class MappingObject : public KernelObject {
public:
    // Takes ownership of the descriptor and closes it when the last reference goes. Views already
    // mapped outlive it, since a mapping does not need the descriptor to stay open.
    MappingObject(int fd, size_t size) : fd(fd), size(size) {}
    ~MappingObject() override { close(fd); }
    int fd;
    size_t size;
};

class ProcessObject : public KernelObject {
public:
    explicit ProcessObject(DWORD pid) : pid(pid) {}
    DWORD pid;
};

// A window counts for this thread only when it belongs to a process of the user the thread acts
// for, or of root: the file that names it must be owned by its process's user (taken from the
// system's process table, not from the file), so that nobody can publish a window in another
// user's name.
bool visibleWindow(const std::string& file, DWORD pid) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link to another user's file fails the
    // regular-file test instead of borrowing that file's owner.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long realUid = -1, effectiveUid = -1;
    for (std::string line; std::getline(status, line);) {
        // The line gives the real id first and the effective id second; the second decides. If the
        // process has gone, effectiveUid stays -1 and the window is not counted.
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream(line.substr(4)) >> realUid >> effectiveUid;
        break;
    }
    if (effectiveUid < 0 || static_cast<long>(st.st_uid) != effectiveUid) return false;
    return effectiveUid == 0 || effectiveUid == actingUserId();
}

// Whether a process of user `uid` may be handed posts and handles from this thread: the user it
// acts for (a job's owner), or root.
bool mayReceive(uid_t uid) {
    return uid == 0 || static_cast<long>(uid) == actingUserId();
}

// One sender's packet: trusted only from the same user or root, as the connection's peer
// credentials say.
void serveSender(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    bool trusted = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
                   (cred.uid == 0 || cred.uid == geteuid());
    timeval patience{kDuplicateTimeoutMs / 1000, 0};  // a sender that says nothing is let go
    // Senders are served one after another on a single thread, so without a limit a silent one
    // would hold up all others.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    Packet packet{};
    iovec iov{&packet, sizeof packet};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    int handed = -1;
    // A descriptor that came along is open in this process from the moment recvmsg returns, so it
    // is picked up before the checks; every path that does not hand it on has to close it.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&handed, CMSG_DATA(c), sizeof handed);
    if (!trusted || n != static_cast<ssize_t>(sizeof packet)) {
        if (handed >= 0) close(handed);
        return;
    }
    if (packet.kind == PacketKind::kPost) {
        auto h = reinterpret_cast<HWND>(packet.hwnd);
        DWORD tid = 0;
        {
            // The window may have been destroyed since the sender looked; tid then stays 0 and the
            // post is dropped without an answer.
            auto& s = state();
            std::lock_guard guard(s.lock);
            auto it = s.windows.find(h);
            if (it != s.windows.end()) tid = it->second.thread;
        }
        if (tid)
            postTo(tid, MSG{h,
                            packet.message,
                            static_cast<WPARAM>(packet.wParam),
                            static_cast<LPARAM>(packet.lParam),
                            GetTickCount(),
                            {}});
    } else if (packet.kind == PacketKind::kDuplicate && handed >= 0) {
        struct stat st;
        fstat(handed, &st);
        HANDLE value =
            insertHandle(std::make_shared<MappingObject>(handed, static_cast<size_t>(st.st_size)));
        // MappingObject owns the descriptor now; without this the close at the end would pull it
        // from under the mapping.
        handed = -1;
        uint64_t v = reinterpret_cast<uint64_t>(value);
        if (send(fd, &v, sizeof v, MSG_NOSIGNAL) != sizeof v) { /* the sender gave up; ours */
        }
    } else if (packet.kind == PacketKind::kClose) {
        removeHandle(reinterpret_cast<HANDLE>(packet.lParam));
    }
    if (handed >= 0) close(handed);
}

// Runs on its own detached thread. An interrupted accept, or a connection dropped before it was
// taken, is tried again; any other error ends the thread.
void receive(int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (fd < 0) return;
        serveSender(fd);
        close(fd);
    }
}

// This process's channel, opened with its first top-level window: a listening socket that every
// process may connect to; each connection carries one packet.
void ensureChannel() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::string folder = windowFolder();
    // Called for each new top-level window, but an open channel is kept as long as the folder is
    // the same; when homeFolder leads elsewhere, one is opened there. Holding the state lock keeps
    // two threads from opening one each.
    if (s.channel >= 0 && s.channelFolder == folder) return;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = channelPath(static_cast<DWORD>(getpid()));
    // A socket file left by an earlier process with the same id would make bind fail.
    unlink(path.c_str());
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    chmod(path.c_str(), 0666);  // every process may send; the receiver checks who sent
    s.channel = fd;
    s.channelFolder = folder;
    std::thread(receive, fd).detach();
}

// Sends one packet (and a descriptor) to the channel of process `pid`, which must run as a user
// that may receive it (mayReceive), as the connection's peer credentials say; `reply` takes the
// receiver's answer. 0 or a Win32 error.
DWORD sendPacket(DWORD pid, const Packet& packet, int handed = -1, uint64_t* reply = nullptr) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return win32FromErrno(errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, channelPath(pid).c_str(), sizeof addr.sun_path - 1);
    // Fails when the process has no channel or has ended, which the caller is told as a window
    // that is gone.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return ERROR_INVALID_WINDOW_HANDLE;
    ucred cred{};
    socklen_t length = sizeof cred;
    // On the connecting side the credentials are those of the process that called listen.
    // Comparing the process id as well catches a socket put under this name by a different
    // process, before anything is sent.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        cred.pid != static_cast<pid_t>(pid) || !mayReceive(cred.uid))
        return ERROR_ACCESS_DENIED;
    iovec iov{const_cast<Packet*>(&packet), sizeof packet};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (handed >= 0) {
        // The kernel gives the receiver its own copy of the descriptor, so the caller still owns
        // `handed` and has to close it.
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &handed, sizeof handed);
    }
    if (sendmsg(fd, &m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet))
        return win32FromErrno(errno);
    if (!reply) return ERROR_SUCCESS;
    // Waits at most two seconds for the eight-byte answer. A receiver that turned the packet down
    // closes the connection without one, and recv then returns no data.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kDuplicateTimeoutMs) != 1 || recv(fd, reply, sizeof *reply, 0) != sizeof *reply)
        return ERROR_ACCESS_DENIED;  // the process does not take handles from us
    return ERROR_SUCCESS;
}

// ---- views ----------------------------------------------------------------------------------

std::mutex viewLock;
// Length of each mapped view by its start address, since munmap needs the length but
// UnmapViewOfFile is given only the address. Guarded by viewLock.
std::map<const void*, size_t>& views() {
    static auto* v = new std::map<const void*, size_t>;
    return *v;
}

}  // namespace
}  // namespace winplat

using namespace winplat;

extern "C" {

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
    if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& s = state();
    std::lock_guard guard(s.lock);
    // Class names are compared without regard to case: the folded wide form is the key, while
    // classNames keeps the spelling of the registration.
    std::u16string key = foldCase(toWide(windowClass->lpszClassName));
    if (s.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    s.classes[key] = *windowClass;
    s.classNames[key] = windowClass->lpszClassName;
    // The copied structure still points at the caller's string, which may go away after the call,
    // so it is redirected to the string kept in the state.
    s.classes[key].lpszClassName = s.classNames[key].c_str();
    return AddAtomA(windowClass->lpszClassName);
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::u16string key = foldCase(toWide(className ? className : ""));
    return s.classes.erase(key) ? TRUE : FALSE;
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HANDLE menu, HINSTANCE instance,
                     LPVOID param) {
    auto& s = state();
    Window w;
    HWND h;
    {
        std::lock_guard guard(s.lock);
        auto it = s.classes.find(foldCase(toWide(className ? className : "")));
        if (it == s.classes.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        bool messageOnly = parent == HWND_MESSAGE;
        if (parent && !messageOnly && !s.windows.count(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // A child lives inside its parent; a window without a parent, or only with an owner, is
        // top-level and known to every process (message-only windows to none).
        w.className = it->second.lpszClassName;
        w.title = windowName ? windowName : "";
        w.proc = it->second.lpfnWndProc;
        w.thread = GetCurrentThreadId();
        w.topLevel = !messageOnly && !(parent && (style & WS_CHILD));
        w.parent = messageOnly ? nullptr : parent;
        w.style = style;
        w.exStyle = exStyle;
        w.id = (style & WS_CHILD) ? reinterpret_cast<LONG_PTR>(menu) : 0;
        w.instance = instance;
        w.extra.assign(static_cast<size_t>(std::max(it->second.cbWndExtra, 0)), 0);
        // Negative sizes count as zero: x = 10 with width -5 gives left 10 and right 10.
        w.rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
        h = reinterpret_cast<HWND>((static_cast<uint64_t>(getpid()) << kIndexBits) | s.nextIndex++);
        s.windows[h] = w;
    }
    queueOf(w.thread);
    // The channel is opened before the window is published, so that a process which finds the
    // window can already connect. Both happen before WM_CREATE, so the window procedure may hand
    // out its handle.
    if (w.topLevel) {
        ensureChannel();
        publish(h, w);
    }
    CREATESTRUCTA create{
        param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
        windowName, className, exStyle};
    // The state lock is not held here, because a window procedure may create windows or send
    // messages, which take it again. An answer of -1 cancels the creation; DestroyWindow then
    // still sends WM_DESTROY and WM_NCDESTROY and removes the published file.
    if (w.proc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(h);
        return nullptr;
    }
    return h;
}

// Destroys a window and its children: WM_DESTROY to the window before its children, WM_NCDESTROY
// to the children before the window; its timers stop.
static void destroyTree(HWND window) {
    // The lock is given up around each call of a window procedure, so anything may have changed
    // afterwards: the window is looked up again, and the function ends quietly when the procedure
    // has already destroyed it.
    auto& s = state();
    WNDPROC proc;
    DWORD thread;
    {
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(window);
        if (it == s.windows.end()) return;
        proc = it->second.proc;
        thread = it->second.thread;
    }
    proc(window, WM_DESTROY, 0, 0);
    // The handles are collected first because the recursion erases entries from the map being
    // walked.
    std::vector<HWND> children;
    {
        std::lock_guard guard(s.lock);
        for (auto& [h, w] : s.windows)
            if (w.parent == window && (w.style & WS_CHILD)) children.push_back(h);
    }
    for (HWND child : children) destroyTree(child);
    {
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(window);
        if (it == s.windows.end()) return;
        proc = it->second.proc;  // it may have been subclassed meanwhile
    }
    proc(window, WM_NCDESTROY, 0, 0);
    {
        auto q = queueOf(thread);
        std::lock_guard guard(q->lock);
        std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == window; });
    }
    std::lock_guard guard(s.lock);
    s.windows.erase(window);
    for (auto& [h, w] : s.windows)  // owned popups forget their owner
        if (w.parent == window) w.parent = nullptr;
}

BOOL DestroyWindow(HWND window) {
    auto& s = state();
    bool topLevel;
    {
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(window);
        if (it == s.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Read before the tree is destroyed, since the entry is gone afterwards.
        topLevel = it->second.topLevel;
    }
    destroyTree(window);
    if (topLevel) unlink(windowFile(window).c_str());
    return TRUE;
}

BOOL IsWindow(HWND window) {
    if (!window) return FALSE;
    if (isLocal(window)) {
        auto& s = state();
        std::lock_guard guard(s.lock);
        return s.windows.count(window) ? TRUE : FALSE;
    }
    RemoteWindow r;
    return readWindowFile(window, r) ? TRUE : FALSE;
}

// Gives the query functions one view of a window: from the state for a window of this process,
// otherwise from its published file. A child or message-only window of another process has no such
// file and is reported as unknown.
static bool windowInfo(HWND window, RemoteWindow& out) {
    if (isLocal(window)) {
        auto& s = state();
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(window);
        if (it == s.windows.end()) return false;
        out = RemoteWindow{static_cast<DWORD>(getpid()), it->second.thread, it->second.className,
                           it->second.title};
        return true;
    }
    return readWindowFile(window, out);
}

// maxCount includes the terminator: "Printer" with maxCount 4 gives "Pri" and returns 3. Without a
// buffer or any room nothing is written, not even the terminator.
static int copyText(const std::string& text, LPSTR out, int maxCount) {
    if (!out || maxCount <= 0) return 0;
    int n = static_cast<int>(std::min<size_t>(text.size(), static_cast<size_t>(maxCount - 1)));
    std::memcpy(out, text.data(), static_cast<size_t>(n));
    out[n] = 0;
    return n;
}

int GetClassNameA(HWND window, LPSTR className, int maxCount) {
    RemoteWindow w;
    if (!windowInfo(window, w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return copyText(w.className, className, maxCount);
}

int GetWindowTextA(HWND window, LPSTR text, int maxCount) {
    RemoteWindow w;
    if (!windowInfo(window, w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return copyText(w.title, text, maxCount);
}

// What DefWindowProcA does with WM_SETTEXT.
static BOOL storeTitle(HWND window, LPCSTR text) {
    auto& s = state();
    Window w;
    {
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(window);
        if (it == s.windows.end()) return FALSE;
        it->second.title = text ? text : "";
        w = it->second;
    }
    // The file is rewritten from a copy after the lock is released, which keeps file access out
    // from under the state lock.
    if (w.topLevel) publish(window, w);
    return TRUE;
}

BOOL SetWindowTextA(HWND window, LPCSTR text) {
    if (!isLocal(window) || !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Goes through the window procedure, so a window that handles WM_SETTEXT decides the result;
    // storeTitle runs only when the message reaches DefWindowProcA. If another thread owns the
    // window, this waits for that thread to fetch messages.
    return SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE
                                                                                          : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    RemoteWindow w;
    if (!windowInfo(window, w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId) *processId = w.pid;
    return w.tid;
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM param) {
    std::vector<HWND> found;
    std::error_code error;
    for (auto& entry : std::filesystem::directory_iterator(windowFolder(), error)) {
        std::string name = entry.path().filename().string();
        // Passes over the channels, such as `1234.sock`, and the temporary files of publish, and
        // leaves stoull only names it can parse into 64 bits.
        if (name.size() != 16 || name.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        auto h = reinterpret_cast<HWND>(std::stoull(name, nullptr, 16));
        if (processAlive(pidOf(h)) && visibleWindow(entry.path().string(), pidOf(h)))
            found.push_back(h);
    }
    // Directory order is arbitrary; sorted by handle, the windows come grouped by process id. The
    // callbacks run after the listing is complete, so they may create or destroy windows.
    std::sort(found.begin(), found.end());
    for (HWND h : found)
        if (!callback(h, param)) break;
    return TRUE;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    struct Search {
        LPCSTR cls, title;
        HWND found;
    } search{className, windowName, nullptr};
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            char cls[256], title[256];
            GetClassNameA(h, cls, sizeof cls);
            GetWindowTextA(h, title, sizeof title);
            // A null class or title matches everything. Class names compare without regard to
            // case, titles exactly; returning FALSE ends the enumeration at the first match, the
            // lowest matching handle.
            if ((!s->cls || lstrcmpiA(cls, s->cls) == 0) &&
                (!s->title || std::strcmp(title, s->title) == 0)) {
                s->found = h;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_SETTEXT:
            return storeTitle(window, reinterpret_cast<LPCSTR>(lParam));
        case WM_GETTEXT: {
            RemoteWindow w;
            if (!windowInfo(window, w)) return 0;
            return copyText(w.title, reinterpret_cast<LPSTR>(lParam), static_cast<int>(wParam));
        }
        case WM_GETTEXTLENGTH: {
            RemoteWindow w;
            return windowInfo(window, w) ? static_cast<LRESULT>(w.title.size()) : 0;
        }
        // WM_CREATE lands here too, and 0 lets the creation go on.
        default:
            return 0;
    }
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!window) {
        PostThreadMessageA(GetCurrentThreadId(), message, wParam, lParam);
        return TRUE;
    }
    if (isLocal(window)) {
        DWORD tid;
        {
            auto& s = state();
            std::lock_guard guard(s.lock);
            auto it = s.windows.find(window);
            if (it == s.windows.end()) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return FALSE;
            }
            // Only the thread id is taken out under the lock, because postTo calls queueOf, which
            // takes the state lock itself.
            tid = it->second.thread;
        }
        postTo(tid, MSG{window, message, wParam, lParam, GetTickCount(), {}});
        return TRUE;
    }
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Packet packet{PacketKind::kPost, message, handleValue(window), static_cast<uint64_t>(wParam),
                  static_cast<uint64_t>(lParam)};
    // Success means that the packet was sent, not that the window got the message: the receiving
    // process looks the window up again on arrival.
    if (DWORD error = sendPacket(pidOf(window), packet)) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    postTo(threadId, MSG{nullptr, message, wParam, lParam, GetTickCount(), {}});
    return TRUE;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!isLocal(window)) {
        SetLastError(ERROR_ACCESS_DENIED);  // messages are only posted across processes
        return 0;
    }
    WNDPROC proc;
    DWORD tid;
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(window);
        if (it == s.windows.end()) return 0;
        proc = it->second.proc;
        tid = it->second.thread;
    }
    // On the window's own thread the procedure is called directly; queueing would wait for a
    // thread that is itself waiting here.
    if (tid == GetCurrentThreadId()) return proc(window, message, wParam, lParam);
    SentCall call{window, message, wParam, lParam};
    auto q = queueOf(tid);
    std::unique_lock guard(q->lock);
    // Put at the front, so the call is answered ahead of posted messages. The wait has no time
    // limit and ends when takeMessage, on the window's thread, has stored the result.
    q->messages.push_front(MSG{window, kSentMessage, 0, reinterpret_cast<LPARAM>(&call), 0, {}});
    wakeQueue(*q);
    q->changed.wait(guard, [&] { return call.done; });
    return call.result;
}

void PostQuitMessage(int exitCode) {
    PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

static bool matches(const MSG& m, HWND window, UINT low, UINT high) {
    // A sent call must be answered and a quit noticed whatever filter the caller gave. Otherwise
    // the window must be exactly the one asked for, children not included; 0 and 0 mean no range,
    // and a range includes both ends.
    if (m.message == kSentMessage || m.message == WM_QUIT) return true;
    if (window && m.hwnd != window) return false;
    return (low == 0 && high == 0) || (m.message >= low && m.message <= high);
}

// One look at the queue: sent calls are answered on the way; false when nothing matched.
static bool takeMessage(Queue& q, std::unique_lock<std::mutex>& guard, LPMSG out, HWND window,
                        UINT low, UINT high, bool remove) {
    for (;;) {
        // Due timers become WM_TIMER messages before the search, behind whatever is queued. The
        // next due time counts from now, not from the missed one: a 100 ms timer looked at 350 ms
        // late fires once and is next due 100 ms from now.
        uint64_t now = GetTickCount64();
        for (auto& t : q.timers) {
            if (t.due > now) continue;
            t.due = now + t.elapse;
            q.messages.push_back(MSG{t.hwnd,
                                     WM_TIMER,
                                     t.id,
                                     reinterpret_cast<LPARAM>(t.proc),
                                     static_cast<DWORD>(now),
                                     {}});
        }
        auto it = std::find_if(q.messages.begin(), q.messages.end(),
                               [&](const MSG& m) { return matches(m, window, low, high); });
        if (it == q.messages.end()) return false;
        MSG m = *it;
        if (m.message == kSentMessage) {
            // Erased before the lock is released, since other threads may push messages meanwhile
            // and invalidate the iterator. The procedure runs unlocked because it may post, send
            // or fetch messages on this same queue.
            q.messages.erase(it);
            auto* call = reinterpret_cast<SentCall*>(m.lParam);
            guard.unlock();
            WNDPROC proc = nullptr;
            {
                auto& s = state();
                std::lock_guard sg(s.lock);
                auto w = s.windows.find(call->hwnd);
                if (w != s.windows.end()) proc = w->second.proc;
            }
            LRESULT r = proc ? proc(call->hwnd, call->message, call->wParam, call->lParam) : 0;
            guard.lock();
            call->result = r;
            call->done = true;
            q.changed.notify_all();
            continue;
        }
        if (remove) {
            q.messages.erase(it);
            // Taking a watch's message makes its descriptor eligible for polling again. Until then
            // it is left out, so a descriptor that stays ready does not fill the queue with
            // copies; a peek that does not remove leaves the mark in place.
            for (Watch& w : q.watches)
                if (w.queued && w.message.hwnd == m.hwnd && w.message.message == m.message &&
                    w.message.wParam == m.wParam && w.message.lParam == m.lParam)
                    w.queued = false;
        }
        *out = m;
        return true;
    }
}

// Waits up to `timeoutMs` (-1: without end) for a change of the queue or a watched descriptor,
// and queues the message of each descriptor found ready.
static void pollWatches(Queue& q, std::unique_lock<std::mutex>& guard, int timeoutMs) {
    if (q.wake < 0) q.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without the eventfd nothing can end the poll early: look at the queue again after a slice.
    int slice = static_cast<int>(kTimerPollSlice.count());
    if (q.wake < 0 && (timeoutMs < 0 || timeoutMs > slice)) timeoutMs = slice;
    // Kept per thread: a loop that waits on descriptors waits here between every two messages.
    static thread_local std::vector<pollfd> fds;
    static thread_local std::vector<uint64_t> ids;
    // Entry 0 is the eventfd, with a placeholder id, so that fds and ids share their indices.
    fds.assign(1, pollfd{q.wake, POLLIN, 0});
    ids.assign(1, 0);
    for (const Watch& w : q.watches)
        if (!w.queued) {
            fds.push_back(pollfd{w.fd, w.events, 0});
            ids.push_back(w.id);
        }
    // Set while the lock is still held, so a change made after the unlock finds the flag and
    // writes to the eventfd. A write that comes before poll starts is not lost: the counter stays
    // above zero and poll returns at once.
    q.polling = true;
    guard.unlock();
    int ready = poll(fds.data(), fds.size(), timeoutMs);
    guard.lock();
    q.polling = false;
    if (ready <= 0) return;
    if (fds[0].revents) {
        uint64_t count;
        (void)!read(q.wake, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // Watches are found by id, not by position, because other threads may have added or
        // removed some while the lock was free.
        auto w = std::find_if(q.watches.begin(), q.watches.end(),
                              [&](const Watch& x) { return x.id == ids[i]; });
        if (w == q.watches.end() || w->queued) continue;  // ended or replaced meanwhile
        MSG m = w->message;
        m.time = GetTickCount();
        q.messages.push_back(m);
        if (w->oneShot)
            q.watches.erase(w);
        else
            w->queued = true;
    }
}

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    auto q = queueOf(GetCurrentThreadId());
    std::unique_lock guard(q->lock);
    while (!takeMessage(*q, guard, msg, window, filterMin, filterMax, true)) {
        // A thread with watches sleeps in poll, with timers only for a limited time, and with
        // neither until it is notified. Waking up without a matching message simply goes round
        // again.
        if (!q->watches.empty())
            pollWatches(*q, guard, timerWaitMs(*q));
        else if (q->timers.empty())
            q->changed.wait(guard);
        else
            q->changed.wait_for(guard, std::chrono::milliseconds(timerWaitMs(*q)));
    }
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
    auto q = queueOf(GetCurrentThreadId());
    std::unique_lock guard(q->lock);
    bool removing = remove & PM_REMOVE;
    if (takeMessage(*q, guard, msg, window, filterMin, filterMax, removing)) return TRUE;
    if (q->watches.empty()) return FALSE;
    // A timeout of 0 only collects descriptors that are ready now, so the call does not wait for
    // one; the second look finds their messages.
    pollWatches(*q, guard, 0);
    return takeMessage(*q, guard, msg, window, filterMin, filterMax, removing) ? TRUE : FALSE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE*, BOOL, DWORD milliseconds, DWORD) {
    if (count != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    auto q = queueOf(GetCurrentThreadId());
    std::unique_lock guard(q->lock);
    // Counts every queued message, whatever its kind, and also a due timer, whose WM_TIMER is
    // queued only by the next takeMessage.
    auto ready = [&] { return !q->messages.empty() || timerDue(*q); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!ready()) {
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)
            return WAIT_TIMEOUT;
        // Timers run on the layer's clock, which a test may move: look again after a slice, or
        // when the earliest timer is due.
        int timerWait = timerWaitMs(*q);
        auto slice = std::chrono::steady_clock::now() +
                     (timerWait < 0 ? kTimerPollSlice : std::chrono::milliseconds(timerWait));
        // With INFINITE the deadline computed above has no meaning and is left out; otherwise the
        // earlier of the two ends the sleep, and the loop reports the timeout.
        q->changed.wait_until(guard, milliseconds == INFINITE ? slice : std::min(slice, deadline));
    }
    return WAIT_OBJECT_0;
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT DispatchMessageA(const MSG* msg) {
    // A timer set with a procedure carries it in lParam, put there by takeMessage, and bypasses
    // the window procedure.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    // Looked up at dispatch, so a procedure replaced since the message was queued is honoured; a
    // thread message or a destroyed window has none and gives 0.
    WNDPROC proc = nullptr;
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(msg->hwnd);
        if (it != s.windows.end()) proc = it->second.proc;
    }
    return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

}  // extern "C"

namespace winplat {
namespace {

std::shared_ptr<Queue> queueOfWindow(HWND window) {
    DWORD thread;
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        auto it = s.windows.find(window);
        if (it == s.windows.end()) return nullptr;
        thread = it->second.thread;
    }
    return queueOf(thread);
}

}  // namespace

bool watchDescriptor(HWND window, int fd, short events, UINT message, WPARAM wParam,
                     LPARAM lParam, bool oneShot) {
    auto q = isLocal(window) && fd >= 0 ? queueOfWindow(window) : nullptr;
    if (!q) return false;
    std::lock_guard guard(q->lock);
    // A second watch for the same descriptor and events replaces the first, even if made for
    // another window of the thread. The fresh id makes a poll already under way drop its result
    // for the old one.
    std::erase_if(q->watches, [&](const Watch& w) { return w.fd == fd && w.events == events; });
    q->watches.push_back(Watch{q->nextWatch++, fd, events,
                               MSG{window, message, wParam, lParam, 0, {}}, oneShot, false});
    wakeQueue(*q);
    return true;
}

void unwatchDescriptor(HWND window, int fd) {
    auto q = queueOfWindow(window);
    if (!q) return;
    std::lock_guard guard(q->lock);
    // Drops the watches for every event set on the descriptor; messages already queued for it
    // stay. The wake-up makes a running poll start again without it.
    std::erase_if(q->watches, [&](const Watch& w) { return w.fd == fd; });
    wakeQueue(*q);
}

}  // namespace winplat

extern "C" {

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    auto q = queueOf(GetCurrentThreadId());
    std::lock_guard guard(q->lock);
    static std::atomic<UINT_PTR> nextId{0x7000};
    // Without a window or an id, one is made up; the first is 0x7001 because the counter is raised
    // before use.
    if (!window && id == 0) id = ++nextId;
    for (auto& t : q->timers)
        if (t.hwnd == window && t.id == id) {
            t = Timer{window, id, elapse, proc, GetTickCount64() + elapse};
            return id;
        }
    q->timers.push_back(Timer{window, id, elapse, proc, GetTickCount64() + elapse});
    q->changed.notify_all();
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    auto q = queueOf(GetCurrentThreadId());
    std::lock_guard guard(q->lock);
    auto before = q->timers.size();
    // Looks only at the calling thread's timers. A WM_TIMER already queued stays in the queue.
    q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                   [&](const Timer& t) { return t.hwnd == window && t.id == id; }),
                    q->timers.end());
    return q->timers.size() != before;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE || name) {
        SetLastError(ERROR_NOT_SUPPORTED);  // only unnamed mappings backed by memory
        return nullptr;
    }
    // Widened before the shift so the high half is not lost: sizeHigh 1 and sizeLow 0 make 4 GiB.
    // The new memory file reads as zeros up to that size.
    uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
    int fd = memfd_create("portwise-mapping", MFD_CLOEXEC);
    if (fd < 0 || size == 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0) close(fd);
        SetLastError(size == 0 ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return insertHandle(std::make_shared<MappingObject>(fd, static_cast<size_t>(size)));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
    auto m = lookupHandleAs<MappingObject>(mapping);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset >= m->size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Zero bytes means up to the end: a mapping of 12288 bytes at offset 4096 gives 8192. mmap
    // takes only offsets that are multiples of the page size and fails for others.
    size_t length = bytes ? bytes : m->size - offset;
    int protect = PROT_READ | ((access & FILE_MAP_WRITE) ? PROT_WRITE : 0);
    void* p = mmap(nullptr, length, protect, MAP_SHARED, m->fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        setLastErrorFromErrno();
        return nullptr;
    }
    std::lock_guard guard(viewLock);
    views()[p] = length;
    return p;
}

BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes) {
    std::lock_guard guard(viewLock);
    auto it = views().find(base);
    if (it == views().end()) return FALSE;
    return msync(const_cast<void*>(base), bytes ? bytes : it->second, MS_SYNC) == 0 ? TRUE : FALSE;
}

BOOL UnmapViewOfFile(LPCVOID base) {
    size_t length;
    {
        std::lock_guard guard(viewLock);
        auto it = views().find(base);
        if (it == views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        length = it->second;
        // Erased before munmap: afterwards another thread could be given the same address, and its
        // new entry would be the one removed.
        views().erase(it);
    }
    return munmap(const_cast<void*>(base), length) == 0 ? TRUE : FALSE;
}

HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    if (!processAlive(processId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return insertHandle(std::make_shared<ProcessObject>(processId));
}

static DWORD processIdOf(HANDLE process) {
    // The pseudo handle is a fixed value, not one made by insertHandle, so it is tested before the
    // lookup. A result of 0 means no valid process handle, which DuplicateHandle relies on.
    if (process == GetCurrentProcess()) return static_cast<DWORD>(getpid());
    auto p = lookupHandleAs<ProcessObject>(process);
    return p ? p->pid : 0;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD, BOOL, DWORD options) {
    DWORD self = static_cast<DWORD>(getpid());
    DWORD from = processIdOf(sourceProcess), to = targetProcess ? processIdOf(targetProcess) : 0;
    if (!from) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (from != self) {  // closing a handle that lives in another process
        if (!(options & DUPLICATE_CLOSE_SOURCE) || target) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        // `source` is a value from the other process's handle table, so it is passed on without a
        // lookup here. No answer is awaited.
        Packet packet{PacketKind::kClose, 0, 0, 0, reinterpret_cast<uint64_t>(source)};
        if (DWORD error = sendPacket(from, packet)) {
            SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }
    auto object = lookupHandle(source);
    if (!object || !to || !target) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (to == self) {
        *target = insertHandle(object);
    } else {
        // Only mappings can cross, because their descriptor can be passed over the channel.
        // Reopening it through /proc/self/fd makes a separate read-only open; passing mapping->fd
        // itself would hand over its write access too.
        auto mapping = std::dynamic_pointer_cast<MappingObject>(object);
        if (!mapping) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        // Another process gets the mapping to read only.
        int readOnly =
            open(("/proc/self/fd/" + std::to_string(mapping->fd)).c_str(), O_RDONLY | O_CLOEXEC);
        if (readOnly < 0) {
            setLastErrorFromErrno();
            return FALSE;
        }
        uint64_t value = 0;
        Packet packet{PacketKind::kDuplicate, 0, 0, 0, 0};
        // `value` comes back as a handle of the receiving process and cannot be used in this one.
        DWORD error = sendPacket(to, packet, readOnly, &value);
        close(readOnly);
        if (error) {
            SetLastError(error);
            return FALSE;
        }
        *target = reinterpret_cast<HANDLE>(value);
    }
    // Reached only once the duplicate exists, so a failed call leaves the source open.
    if (options & DUPLICATE_CLOSE_SOURCE) removeHandle(source);
    return TRUE;
}

}  // extern "C"
