// Critical sections, events, mutexes (in-process and named across processes), waits and atoms.
#include "win/sync.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win/codepage.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/posix_error.h"
#include "win/system.h"
#include "win/waitable.h"

namespace winplat {

// Builds Win32 synchronisation on POSIX and the C++ library: a wait asks its objects to let the
// calling thread in, and sleeps on one shared condition variable when they refuse. The lock
// returned here guards the state of events and mutexes; SetEvent, ReleaseMutex and thread exit
// change that state and call notifyWaitersLocked() while holding it. Named mutexes add file locks
// so that ownership spans processes, and waits on them also poll. Critical sections, atoms and
// shared data sections stand apart, with locks of their own.
std::mutex& waitLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

namespace {

// Allocated once and never deleted, so a thread that ends late in process exit can still use it.
// All waits share it, so a wake says only that something changed, and the waiter has to try its
// objects again.
std::condition_variable& waitSignal() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

// Longest pause between two looks at an object that changes in another process.
constexpr auto kCrossProcessPollMax = std::chrono::milliseconds(10);

// ---- events ------------------------------------------------------------------------------------

class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool signalled) : manual_(manualReset), signalled_(signalled) {}
    // A manual-reset event stays signalled and lets every waiter through. An auto-reset one is
    // cleared by the first thread that gets in, so others woken with it find it unset and sleep
    // again. waitLock() must be held, or two threads could take the same signal.
    DWORD tryAcquire(DWORD) override {
        if (!signalled_) return WAIT_TIMEOUT;
        if (!manual_) signalled_ = false;
        return WAIT_OBJECT_0;
    }
    // Called for an event that has just let the caller in, so it was signalled a moment ago: this
    // changes nothing for manual reset and returns the consumed signal for auto-reset.
    void undoAcquire(DWORD, DWORD) override { signalled_ = true; }
    void set(bool on) { signalled_ = on; }

private:
    bool manual_;
    bool signalled_;
};

// Objects with a name in this process, shared by the handles that name them.
template <typename T>
class NameTable {
public:
    // Null means the name is unknown or its object is already destroyed; in the second case the
    // stale entry is dropped on the way.
    std::shared_ptr<T> find(const std::string& name) {
        auto it = objects_.find(name);
        if (it == objects_.end()) return nullptr;
        auto object = it->second.lock();
        if (!object) objects_.erase(it);
        return object;
    }
    // Overwrites an entry of the same name. Callers run find() first under the same hold of
    // waitLock(), so a live object is not displaced.
    void add(const std::string& name, const std::shared_ptr<T>& object) { objects_[name] = object; }

private:
    // Weak pointers, so a name does not keep its object alive: once the last owner lets go, the
    // next create under that name starts afresh.
    std::map<std::string, std::weak_ptr<T>> objects_;
};

NameTable<EventObject>& namedEvents() {
    static auto* table = new NameTable<EventObject>;
    return *table;
}

// ---- mutexes -----------------------------------------------------------------------------------

class MutexObject : public Waitable {
public:
    // Ends the ownership of a thread that is exiting, leaving the mutex abandoned.
    virtual void abandonBy(DWORD tid) = 0;
    // Gives back one level of ownership. Returns false and changes nothing when `tid` is not the
    // owner.
    virtual bool release(DWORD tid) = 0;
};

// Mutexes the current thread owns, so that its exit can abandon them.
struct HeldMutexes {
    // Weak, so that having once owned a mutex does not keep it alive after its handles are closed.
    std::vector<std::weak_ptr<MutexObject>> held;
    // Runs at thread exit. The list may still name mutexes that were released long ago;
    // abandonBy() ignores those because it checks the owner. The notification lets sleeping
    // waiters pick up what was abandoned.
    ~HeldMutexes() {
        DWORD tid = GetCurrentThreadId();
        std::lock_guard guard(waitLock());
        for (auto& weak : held)
            if (auto m = weak.lock()) m->abandonBy(tid);
        notifyWaitersLocked();
    }
};
thread_local HeldMutexes heldByThread;

// Called by tryAcquire() on the acquiring thread, as it writes that thread's own list. Entries are
// not removed on release: expired ones are swept here, and a mutex taken again is not listed
// twice.
void rememberHeld(const std::shared_ptr<MutexObject>& m) {
    auto& held = heldByThread.held;
    held.erase(std::remove_if(held.begin(), held.end(), [](auto& w) { return w.expired(); }),
               held.end());
    for (auto& w : held)
        if (w.lock() == m) return;
    held.push_back(m);
}

// tryAcquire() uses shared_from_this(), so an instance must already be owned by a shared_ptr
// before it is first acquired.
class LocalMutex : public MutexObject, public std::enable_shared_from_this<LocalMutex> {
public:
    DWORD tryAcquire(DWORD tid) override {
        // The owner may take the mutex again; each acquisition needs its own release. Two acquires
        // leave count_ at 2, and only the second release frees the mutex.
        if (owner_ == tid) {
            ++count_;
            return WAIT_OBJECT_0;
        }
        if (owner_ != 0) return WAIT_TIMEOUT;
        owner_ = tid, count_ = 1;
        rememberHeld(shared_from_this());
        // Abandonment is reported once, to the first owner after it happened, and then cleared.
        bool was = abandoned_;
        abandoned_ = false;
        return was ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    void undoAcquire(DWORD tid, DWORD how) override {
        release(tid);
        // Taking the mutex cleared the flag, so a wait that backs out has to restore it, or the
        // next real owner would never learn of the abandonment.
        if (how == WAIT_ABANDONED) abandoned_ = true;
    }
    bool release(DWORD tid) override {
        if (owner_ != tid || count_ == 0) return false;
        if (--count_ == 0) owner_ = 0;
        return true;
    }
    void abandonBy(DWORD tid) override {
        if (owner_ != tid) return;
        owner_ = 0, count_ = 0, abandoned_ = true;
    }

private:
    // Zero means that nobody owns the mutex; otherwise it is the owner's thread id, and count_ is
    // at least 1.
    DWORD owner_ = 0;
    unsigned count_ = 0;
    bool abandoned_ = false;
};

// A named mutex is a file in the objects folder, locked with open-file-description locks:
// byte 0 is held exclusively by the owning process, byte 1 is held shared by every process that
// has the mutex open (so "already exists" and "not found" can be told), and the byte at
// kHeldMarker is 1 while an owner holds it: an owner that dies leaves it set, which the next
// owner reads as abandonment.
constexpr off_t kOwnerByte = 0, kReferenceByte = 1, kHeldMarker = 16;

// Locks or unlocks a single byte. Open-file-description locks belong to the open file, not the
// process, so closing some other descriptor of the same file does not drop them. They require
// l_pid to be 0, which the zeroed struct provides. A signal only restarts the call; without
// `wait`, a conflicting lock makes it return false.
bool fileLock(int fd, short type, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// A file too short to contain the marker reads as 0, so a newly created mutex is not taken for an
// abandoned one.
char readMarker(int fd) {
    char c = 0;
    return pread(fd, &c, 1, kHeldMarker) == 1 ? c : 0;
}

void writeMarker(int fd, char c) {
    if (pwrite(fd, &c, 1, kHeldMarker) != 1) { /* a lost marker only loses the abandonment report */
    }
}

// One per name in this process; the handles of the process share it.
class NamedMutexState : public MutexObject, public std::enable_shared_from_this<NamedMutexState> {
public:
    explicit NamedMutexState(int fd) : fd_(fd) {}
    // Closing the descriptor also gives up its locks on the owner and reference bytes, unless a
    // forked child still holds a copy of it.
    ~NamedMutexState() override { close(fd_); }

    DWORD tryAcquire(DWORD tid) override {
        if (owner_ == tid) {
            ++count_;
            return WAIT_OBJECT_0;
        }
        // owner_ must be checked before the file lock: all threads of this process use the same
        // descriptor, so a second thread's request would not conflict with the first one's and
        // would be granted.
        if (owner_ != 0 || !fileLock(fd_, F_WRLCK, kOwnerByte, false)) return WAIT_TIMEOUT;
        // Read after the lock is won and before the marker is set again. A 1 found here was left
        // by an owner that ended without releasing.
        bool abandoned = readMarker(fd_) != 0;
        writeMarker(fd_, 1);
        owner_ = tid, count_ = 1;
        rememberHeld(shared_from_this());
        return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    void undoAcquire(DWORD tid, DWORD how) override {
        if (owner_ != tid) return;
        // An inner level is given back by counting down alone; the file lock and the marker belong
        // to the outermost level.
        if (count_ > 1) {
            --count_;
            return;
        }
        // Puts back the marker that tryAcquire() found, so a wait that backs out does not swallow
        // the abandonment report.
        writeMarker(fd_, how == WAIT_ABANDONED ? 1 : 0);
        unlockOwner();
    }
    bool release(DWORD tid) override {
        if (owner_ != tid || count_ == 0) return false;
        if (--count_ == 0) {
            // The marker is cleared before the unlock. In the opposite order another process could
            // take the lock in between, read the old 1 as abandonment, or have its own 1
            // overwritten with 0.
            writeMarker(fd_, 0);
            unlockOwner();
        }
        return true;
    }
    void abandonBy(DWORD tid) override {
        if (owner_ == tid) unlockOwner();  // the marker stays set
    }
    // A release in another process cannot signal this process's condition variable, so returning
    // true makes waits look again at intervals.
    bool changesElsewhere() const override { return true; }

private:
    void unlockOwner() {
        fileLock(fd_, F_UNLCK, kOwnerByte, false);
        owner_ = 0, count_ = 0;
    }
    int fd_;
    DWORD owner_ = 0;
    unsigned count_ = 0;
};

// A handle on a named mutex: every handle of the process shares the name's state.
class NamedMutexHandle : public Waitable {
public:
    // Only the handle object is made per create or open; ownership and recursion count live in the
    // shared state, so a thread may acquire through one handle and release through another.
    explicit NamedMutexHandle(std::shared_ptr<NamedMutexState> state) : state_(std::move(state)) {}
    DWORD tryAcquire(DWORD tid) override { return state_->tryAcquire(tid); }
    void undoAcquire(DWORD tid, DWORD how) override { state_->undoAcquire(tid, how); }
    bool changesElsewhere() const override { return true; }
    MutexObject& mutex() { return *state_; }

private:
    std::shared_ptr<NamedMutexState> state_;
};

NameTable<NamedMutexState>& namedMutexes() {
    static auto* table = new NameTable<NamedMutexState>;
    return *table;
}

// File name of a named object in `folder`: letters, digits, "-", "_" and "." stand, anything
// else is escaped, so that no name can leave the folder.
std::string objectPath(const std::string& folder, const char* kind, const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    // The kind prefix keeps mutexes and sections of equal name apart, and also turns a name such
    // as ".." into an ordinary file name.
    std::string file = kind;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            file += static_cast<char>(c);
        } else {
            // "a/b" with kind "mutex." becomes "mutex.a%2Fb". The percent sign is itself escaped,
            // as "%25", so two different names cannot end up as the same file.
            file += '%';
            file += hex[c >> 4];
            file += hex[c & 15];
        }
    }
    return folder + "/" + file;
}

enum class OpenMode { kCreate, kOpenExisting };

// Opens the name's state in this process; `existed` tells whether any process had it open.
std::shared_ptr<NamedMutexState> openNamedMutex(const std::string& name, OpenMode mode,
                                                bool& existed) {
    // Must run with waitLock() held. Reusing the live state keeps one descriptor per name, on
    // which the owner check in tryAcquire() depends.
    if (auto state = namedMutexes().find(name)) {
        existed = true;
        return state;
    }
    // A name means an object of this user's, as Windows keeps names per session: another user
    // who names it gets an object of their own and can neither hold nor take this one.
    std::string folder = userObjectsFolder();
    if (folder.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string path = objectPath(folder, "mutex.", name);
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mode == OpenMode::kCreate ? O_CREAT : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : win32FromErrno(errno));
        return nullptr;
    }
    // The exclusive lock on the reference byte is granted only while no other open file holds it
    // shared, so success means that nobody has the mutex open, even if its file remains from
    // earlier.
    existed = !fileLock(fd, F_WRLCK, kReferenceByte, false);
    if (!existed) {
        // A leftover file without any user does not count as an existing mutex.
        if (mode == OpenMode::kOpenExisting) {
            close(fd);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        // Written while the reference byte is still locked exclusively. The shared lock below then
        // replaces the exclusive one on the same descriptor.
        writeMarker(fd, 0);  // a new object: what a dead owner left no longer counts
    }
    // Shared from here on; waits only while another creator briefly holds it exclusively.
    if (!fileLock(fd, F_RDLCK, kReferenceByte, true)) {
        setLastErrorFromErrno();
        close(fd);
        return nullptr;
    }
    auto state = std::make_shared<NamedMutexState>(fd);
    namedMutexes().add(name, state);
    return state;
}

std::shared_ptr<MutexObject> mutexFor(HANDLE handle) {
    auto object = lookupHandle(handle);
    // NamedMutexHandle is not a MutexObject itself. The returned pointer aims at the inner state
    // but shares ownership of the handle object, which in turn keeps the state alive while the
    // caller uses it.
    if (auto named = std::dynamic_pointer_cast<NamedMutexHandle>(object))
        return std::shared_ptr<MutexObject>(named, &named->mutex());
    return std::dynamic_pointer_cast<MutexObject>(object);
}

// ---- atoms -------------------------------------------------------------------------------------

constexpr ATOM kFirstStringAtom = 0xC000;
constexpr size_t kMaxAtomName = 255;

// An entry's position determines its atom, so entries are never erased or moved. One with refs at
// 0 is free, and AddAtomA() may fill it with another name. `name` keeps the spelling as added,
// `key` the folded form used for comparison.
struct AtomTable {
    std::mutex lock;
    struct Entry {
        std::string name;
        std::u16string key;
        unsigned refs = 0;
    };
    std::vector<Entry> entries;  // index + kFirstStringAtom is the atom

    // Integer atoms: "#123" or a MAKEINTATOM pointer; 0 when the name is not one.
    static ATOM integerAtom(LPCSTR name, bool& isInteger) {
        // isInteger tells the caller whether to stop here: a malformed "#" name sets it and
        // returns 0, so it is not looked up as a string. The pointer test comes first, because
        // such a value is a number and must not be dereferenced.
        isInteger = true;
        if (IS_INTRESOURCE(name)) return static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        if (name[0] == '#') {
            unsigned long v = 0;
            for (const char* p = name + 1; *p; ++p) {
                // Checking the limit after each digit keeps `v` small, so a long digit string
                // cannot overflow it. "#123" gives 123, while "#49152" reaches 0xC000 and is
                // refused.
                if (*p < '0' || *p > '9' || (v = v * 10 + (*p - '0')) >= kFirstStringAtom) return 0;
            }
            return name[1] ? static_cast<ATOM>(v) : 0;
        }
        isInteger = false;
        return 0;
    }
    int find(const std::u16string& key) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].refs && entries[i].key == key) return static_cast<int>(i);
        return -1;
    }
};

AtomTable& atoms() {
    static auto* table = new AtomTable;
    return *table;
}

}  // namespace

// The caller holds waitLock(). Everyone is woken because the sleepers may be waiting for different
// objects, and waking just one could pick a thread that the change does not help.
void notifyWaitersLocked() {
    waitSignal().notify_all();
}

}  // namespace winplat

using namespace winplat;

extern "C" {

// Has to run before any other call on the section, since the others dereference `impl`. The
// recursive mutex lets the owning thread enter again, with one leave needed per enter.
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    std::memset(section, 0, sizeof *section);
    section->impl = new std::recursive_mutex;
}

// No thread may own the section at this point, as destroying a locked mutex is undefined. Clearing
// `impl` makes a repeated call delete a null pointer, which does nothing.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    delete static_cast<std::recursive_mutex*>(section->impl);
    section->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    static_cast<std::recursive_mutex*>(section->impl)->lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return static_cast<std::recursive_mutex*>(section->impl)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    static_cast<std::recursive_mutex*>(section->impl)->unlock();
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    std::lock_guard guard(waitLock());
    if (name && *name) {
        // An existing event keeps its reset mode and state; both arguments are ignored. The caller
        // still gets a valid handle and learns of the sharing from the last error.
        if (auto existing = namedEvents().find(name)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return insertHandle(existing);
        }
    }
    auto event = std::make_shared<EventObject>(manualReset, initialState);
    if (name && *name) namedEvents().add(name, event);
    SetLastError(ERROR_SUCCESS);
    return insertHandle(event);
}

// Setting and notifying happen under one hold of the lock, so a waiter cannot check the event,
// miss the change and then go to sleep.
static BOOL setEventState(HANDLE handle, bool on) {
    auto event = lookupHandleAs<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard guard(waitLock());
    event->set(on);
    if (on) notifyWaitersLocked();
    return TRUE;
}

BOOL SetEvent(HANDLE event) {
    return setEventState(event, true);
}
BOOL ResetEvent(HANDLE event) {
    return setEventState(event, false);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    DWORD tid = GetCurrentThreadId();
    std::lock_guard guard(waitLock());
    if (!name || !*name) {
        auto mutex = std::make_shared<LocalMutex>();
        if (initialOwner) mutex->tryAcquire(tid);
        SetLastError(ERROR_SUCCESS);
        return insertHandle(mutex);
    }
    bool existed = false;
    auto state = openNamedMutex(name, OpenMode::kCreate, existed);
    if (!state) return nullptr;
    // As on Windows, initial ownership is granted only to the creator of the object.
    if (initialOwner && !existed) state->tryAcquire(tid);
    HANDLE h = insertHandle(std::make_shared<NamedMutexHandle>(state));
    // ERROR_ALREADY_EXISTS accompanies a valid handle. It also tells a caller who asked for
    // initial ownership that it was not granted.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard guard(waitLock());
    bool existed = false;
    auto state = openNamedMutex(name, OpenMode::kOpenExisting, existed);
    return state ? insertHandle(std::make_shared<NamedMutexHandle>(state)) : nullptr;
}

BOOL ReleaseMutex(HANDLE handle) {
    auto mutex = mutexFor(handle);
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard guard(waitLock());
    if (!mutex->release(GetCurrentThreadId())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    notifyWaitersLocked();
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Holding shared pointers keeps the objects alive through the wait, even if another thread
    // closes a handle meanwhile.
    std::vector<std::shared_ptr<Waitable>> objects;
    bool polled = false;
    for (DWORD i = 0; i < count; ++i) {
        auto object = lookupHandleAs<Waitable>(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // One object that can change in another process is enough to make the whole wait poll.
        polled |= object->changesElsewhere();
        objects.push_back(std::move(object));
    }
    DWORD tid = GetCurrentThreadId();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    auto pollSlice = std::chrono::milliseconds(1);
    std::unique_lock guard(waitLock());
    for (;;) {
        if (!waitAll) {
            // The lowest index that can be taken wins, and its position is added to the result: an
            // abandoned mutex at index 2 returns 0x80 + 2.
            for (DWORD i = 0; i < count; ++i) {
                DWORD r = objects[i]->tryAcquire(tid);
                if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
                if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + i;
            }
        } else {
            // Take every object or none: what was taken is given back when one is missing.
            std::vector<DWORD> how;
            bool abandoned = false;
            for (DWORD i = 0; i < count; ++i) {
                DWORD r = objects[i]->tryAcquire(tid);
                if (r == WAIT_TIMEOUT) break;
                abandoned |= r == WAIT_ABANDONED;
                how.push_back(r);
            }
            if (how.size() == count) return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
            // Undone in reverse because a mutex may be listed twice. If its first acquire reported
            // abandonment, that one has to be undone last: it is the outermost level, whose undo
            // restores the marker.
            for (size_t i = how.size(); i-- > 0;) objects[i]->undoAcquire(tid, how[i]);
        }
        // The objects are tried before time is checked, so a zero timeout still makes one attempt
        // and an expired wait gets a last look.
        if (milliseconds == 0) return WAIT_TIMEOUT;
        auto now = std::chrono::steady_clock::now();
        if (milliseconds != INFINITE && now >= deadline) return WAIT_TIMEOUT;
        auto until =
            milliseconds == INFINITE ? std::chrono::steady_clock::time_point::max() : deadline;
        if (polled) {
            // Wakes after 1, 2, 4, 8 and then every 10 ms, or at the deadline if that comes first.
            // Local changes still wake the wait at once.
            until = std::min(until, now + pollSlice);
            pollSlice = std::min<std::chrono::milliseconds>(pollSlice * 2, kCrossProcessPollMax);
        }
        // An unlimited wait uses wait(), as the largest time point can overflow when the library
        // converts it to another clock.
        if (until == std::chrono::steady_clock::time_point::max())
            waitSignal().wait(guard);
        else
            waitSignal().wait_until(guard, until);
    }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

ATOM AddAtomA(LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool isInteger;
    ATOM integer = AtomTable::integerAtom(name, isInteger);
    if (isInteger) {
        if (!integer) SetLastError(ERROR_INVALID_PARAMETER);
        return integer;
    }
    size_t length = std::strlen(name);
    if (length == 0 || length > kMaxAtomName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& t = atoms();
    std::lock_guard guard(t.lock);
    std::u16string key = foldCase(toWide(name));
    int index = t.find(key);
    if (index < 0) {
        // Reuses a released slot before growing the table. The table stops at 0x10000 - 0xC000 =
        // 16384 entries, beyond which an index would no longer fit a 16-bit atom.
        auto free =
            std::find_if(t.entries.begin(), t.entries.end(), [](auto& e) { return e.refs == 0; });
        if (free == t.entries.end()) {
            if (t.entries.size() >= 0x10000 - kFirstStringAtom) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return 0;
            }
            free = t.entries.insert(t.entries.end(), AtomTable::Entry{});
        }
        *free = AtomTable::Entry{name, key, 0};
        index = static_cast<int>(free - t.entries.begin());
    }
    // Adding a name already present only raises its count and keeps the first spelling; every add
    // needs its own DeleteAtom().
    ++t.entries[index].refs;
    return static_cast<ATOM>(kFirstStringAtom + index);
}

// Looks up without adding a reference, so the atom lasts only as long as those who added it keep
// it.
ATOM FindAtomA(LPCSTR name) {
    if (!name) return 0;
    bool isInteger;
    ATOM integer = AtomTable::integerAtom(name, isInteger);
    if (isInteger) return integer;
    auto& t = atoms();
    std::lock_guard guard(t.lock);
    int index = t.find(foldCase(toWide(name)));
    if (index < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return static_cast<ATOM>(kFirstStringAtom + index);
}

UINT GetAtomNameA(ATOM atom, LPSTR buffer, int size) {
    if (!buffer || size <= 0 || atom == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name;
    if (atom < kFirstStringAtom) {
        name = "#" + std::to_string(atom);
    } else {
        auto& t = atoms();
        std::lock_guard guard(t.lock);
        size_t index = atom - kFirstStringAtom;
        if (index >= t.entries.size() || t.entries[index].refs == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        name = t.entries[index].name;
    }
    // Truncates to fit and always terminates: "#123" in a buffer of 4 becomes "#12", and 3 is
    // returned.
    size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, name.data(), n);
    buffer[n] = 0;
    return static_cast<UINT>(n);
}

// Returns 0 on success and the atom itself on failure. Integer atoms have no entry or count, so
// deleting one succeeds without doing anything.
ATOM DeleteAtom(ATOM atom) {
    if (atom < kFirstStringAtom) return 0;
    auto& t = atoms();
    std::lock_guard guard(t.lock);
    size_t index = atom - kFirstStringAtom;
    if (index >= t.entries.size() || t.entries[index].refs == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return atom;
    }
    --t.entries[index].refs;
    return 0;
}

}  // extern "C"

namespace winplat {

// Maps one file per library into every process that asks. The mapping is cached by name for the
// life of the process, so later calls return the first address whatever size they pass. Failures
// are not cached, and the next call tries again.
void* sharedDataSection(const char* libraryName, size_t size) {
    static std::mutex lock;
    static std::map<std::string, void*> sections;
    if (!libraryName || size == 0) return nullptr;
    std::lock_guard guard(lock);
    auto found = sections.find(libraryName);
    if (found != sections.end()) return found->second;
    // The processes of one user share a library's section; another user's are apart, as named
    // objects are: nobody else can change its counters, nor shrink the file under a mapping
    // (which would end a process that touches it).
    std::string folder = userObjectsFolder();
    if (folder.empty()) return nullptr;
    std::string path = objectPath(folder, "section.", libraryName);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    void* base = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
        // The file is only ever extended here when it is too short, and the added bytes read as
        // zero. A larger file is left at its length.
        if (static_cast<size_t>(st.st_size) >= size || ftruncate(fd, static_cast<off_t>(size)) == 0)
            base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // The mapping stays valid without the descriptor.
    close(fd);
    if (base == MAP_FAILED) return nullptr;
    sections.emplace(libraryName, base);
    return base;
}

}  // namespace winplat
