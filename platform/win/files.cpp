// Instance folders, path mapping and the file and find calls over POSIX.
#include "win/files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "win/errors.h"
#include "win/handles.h"
#include "win/posix_error.h"
#include "win/system.h"

namespace winplat {

// Gives Win32 style file, folder and search calls over POSIX, and decides where the instance's
// folders lie and who may enter them. Paths come in with backslashes, are turned to slashes for
// the system call, and go out with backslashes again. Open files and searches are objects in the
// handle table; each call looks its object up and holds a reference while it works. A failed
// system call leaves its reason in errno, which this mapping turns into the last error; numbers it
// does not list become ERROR_GEN_FAILURE. The folder functions make what is missing when asked, so
// no separate set-up call comes first.
DWORD win32FromErrno(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EBUSY:
            return ERROR_BUSY;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Must directly follow the system call whose result it is given, since it reads errno on failure.
// Callers write the call inside the argument, so temporary path strings are destroyed only after
// errno has been read. On success the last error is left as it was.
BOOL succeeded(bool ok) {
    if (!ok) setLastErrorFromErrno();
    return ok ? TRUE : FALSE;
}

DWORD setLastErrorFromErrno() {
    DWORD e = win32FromErrno(errno);
    SetLastError(e);
    return e;
}

namespace {

constexpr const char* kDefaultHome = "/var/lib/portwise";
constexpr const char* kDefaultAdminGroup = "lpadmin";

// Makes each level of an absolute path in turn: "/a/b" gives "/a" at pos 2 and "/a/b" at pos 4.
// Starting at 1 skips the leading slash, which would otherwise give an empty name. Failures are
// not reported, as levels that exist already fail too; callers notice when they use the path.
void makeFolders(const std::string& path, mode_t mode) {
    std::string partial;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            partial = path.substr(0, pos);
            // mkdir's mode is cut by the umask, so 01777 under umask 022 would come out as 01755;
            // chmod restores it. Only a folder made just now is changed, and only for modes with
            // special bits.
            if (mkdir(partial.c_str(), mode) == 0 && (mode & 07000)) chmod(partial.c_str(), mode);
        }
    }
}

// The mode counts only for folders made here; an existing one keeps its own. The path comes back
// even if making it failed.
std::string ensured(std::string path, mode_t mode = 0755) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) makeFolders(path, mode);
    return path;
}

}  // namespace

// An empty variable counts as unset. Trailing slashes go because callers append "/state" and the
// like and compare prefixes: "/srv/pw//" becomes "/srv/pw", while "/" alone stays.
std::string homeFolder() {
    const char* env = std::getenv("PORTWISE_HOME");
    std::string home = (env && *env) ? env : kDefaultHome;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

// Only a root process shares state with an administrators' group; others get the empty answer
// before any lookup.
StateAccess stateAccess() {
    if (geteuid() != 0) return {};
    const char* env = std::getenv("PORTWISE_ADMIN_GROUP");
    std::string name = env && *env ? env : kDefaultAdminGroup;
    // Looked up once per name: every registry and log call asks.
    static std::mutex lock;
    static std::map<std::string, StateAccess> known;
    std::lock_guard guard(lock);
    auto found = known.find(name);
    if (found != known.end()) return found->second;
    StateAccess access;
    struct group gr, *result = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &result) == 0 && result)
        access = StateAccess{true, result->gr_gid};
    // A failed lookup is remembered too, so a group created later is noticed only by a new
    // process.
    known.emplace(name, access);
    return access;
}

// Without an administrators' group the file is the owner's alone, whatever groupWrites says; with
// one, the group may read, and may write only when asked for.
mode_t stateFileMode(bool groupWrites) {
    if (!stateAccess().group) return 0600;
    return groupWrites ? 0660 : 0640;
}

namespace {

// Who must own the file of `st`: its owner stays (an instance may belong to the spooler's own
// user, whose files root must not take away from it), its group becomes the administrators' when
// there is one. False when this process may not change the file (another user's, and this
// process is not root).
bool wantedOwner(const struct stat& st, uid_t& uid, gid_t& gid) {
    StateAccess access = stateAccess();
    if (st.st_uid != geteuid() && geteuid() != 0) return false;
    uid = st.st_uid;
    gid = access.group ? access.gid : st.st_gid;
    return true;
}

// The steps shared by files and folders; the three callables bind them to a descriptor. Owner and
// mode are changed only where they differ from the wanted ones, so repeated calls on a settled
// file make no changes.
template <typename Stat, typename Chown, typename Chmod>
bool protect(mode_t mode, Stat statIt, Chown chownIt, Chmod chmodIt) {
    struct stat st;
    if (!statIt(st)) return false;
    uid_t uid;
    gid_t gid;
    if (!wantedOwner(st, uid, gid)) return false;
    bool ok = true;
    // The owner first: a change of owner may clear the mode's set-id bits, never widen it.
    if (st.st_uid != uid || st.st_gid != gid) ok = chownIt(uid, gid);
    // chmodIt stands before ok so that the mode is still set when the change of owner failed; the
    // result is false all the same.
    if ((st.st_mode & 07777) != mode) ok = chmodIt(mode) && ok;
    return ok;
}

}  // namespace

bool protectStateFile(int fd, bool groupWrites) {
    return protect(
        stateFileMode(groupWrites), [&](struct stat& st) { return fstat(fd, &st) == 0; },
        [&](uid_t u, gid_t g) { return fchown(fd, u, g) == 0; },
        [&](mode_t m) { return fchmod(fd, m) == 0; });
}

// O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the regular
// file test then turns away. Test and changes go through one descriptor, so they concern the same
// file even if the path is renamed meanwhile.
bool protectStatePath(const std::string& path, bool groupWrites) {
    // Never through a link: the file itself, or nothing.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && protectStateFile(fd, groupWrites);
    close(fd);
    return ok;
}

bool protectStateFolder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Folders need the execute bit to be entered, hence 0750 and 0700 where the files have 0640
    // and 0600.
    mode_t mode = stateAccess().group ? 0750 : 0700;
    bool ok = protect(
        mode, [&](struct stat& st) { return fstat(fd, &st) == 0; },
        [&](uid_t u, gid_t g) { return fchown(fd, u, g) == 0; },
        [&](mode_t m) { return fchmod(fd, m) == 0; });
    close(fd);
    return ok;
}

std::string stateFolder() {
    // The registry, the log and the INI files the system writes: root's and the administrators'.
    std::string path = homeFolder() + "/state";
    struct stat st;
    bool made = stat(path.c_str(), &st) != 0;
    if (made) makeFolders(path, 0700);
    // Every registry and log call asks for the folder: it is protected once per process and
    // instance (and again when it had to be made anew).
    static std::mutex lock;
    static std::set<std::string> protectedFolders;
    std::lock_guard guard(lock);
    // A folder made anew skips the insert, as the test stops at made; if its path was not in the
    // set yet, the next call protects it once more, which does no harm.
    if (made || protectedFolders.insert(path).second) protectStateFolder(path);
    return path;
}
std::string systemFolder() {
    // Open to all: beside the INI files (each protected as it is written) it holds the help
    // file every user's program shows.
    return ensured(homeFolder() + "/system");
}
std::string objectsFolder() {
    // Every user's processes make their own folder here (sticky: none can take another's) for
    // their named objects and data sections.
    return ensured(homeFolder() + "/objects", 01777);
}

// Empty when the folder cannot be had, so callers must test the result before adding a name to it.
std::string userObjectsFolder() {
    std::string path = objectsFolder() + "/u" + std::to_string(geteuid());
    // The result is ignored because the folder usually exists; the lstat below decides. It is
    // lstat, not stat, so a link placed under this name is seen as a link and refused.
    mkdir(path.c_str(), 0700);
    struct stat st;
    // Another user's folder is never used: its objects would be theirs to hold or take away.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return {};
    return path;
}

// The prefixes end in a slash, so "state-old/x" does not pass for "state/". The text is compared
// as it stands: the path must use forward slashes and spell the home as homeFolder does.
bool inStateFolders(const std::string& path) {
    for (const std::string& folder : {homeFolder() + "/state/", homeFolder() + "/system/"})
        if (path.compare(0, folder.size(), folder) == 0) return true;
    return false;
}

std::string tempFolder() {
    std::string path = homeFolder() + "/tmp-" + std::to_string(getuid());
    // The mkdir after this makes one level only, so the home must be there first.
    makeFolders(homeFolder(), 0755);
    mkdir(path.c_str(), 0700);
    struct stat st;
    // Someone else's folder, or one others can enter, is never used for our spool files.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
    if ((st.st_mode & 077) != 0) chmod(path.c_str(), 0700);
    return path;
}

// The environment variable wins; otherwise dladdr names the module this very function was loaded
// from, and that module's folder is the answer. realpath makes it absolute and free of links; if
// that fails, the folder is returned as the loader gave it.
std::string installFolder() {
    const char* env = std::getenv("PORTWISE_INSTALL_DIR");
    if (env && *env) return env;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&installFolder), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            char resolved[PATH_MAX];
            std::string folder = path.substr(0, slash);
            if (realpath(folder.c_str(), resolved)) return resolved;
            return folder;
        }
    }
    return ".";
}

// Only the separators change: a drive letter would stay in the path as an ordinary name.
std::string toNativePath(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string toWindowsPath(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

namespace {

// Folds ASCII letters only, whatever the locale, so the bytes of multi-byte characters compare
// exactly.
char foldAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Matches in one pass, remembering only the last star. "*ab" against "aab": the star first takes
// nothing, 'a' fits, then 'b' meets the second 'a' and fails; the star takes one character, and
// "ab" fits the rest.
bool matchFrom(std::string_view p, std::string_view n) {
    size_t pi = 0, ni = 0, starP = std::string_view::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || foldAscii(p[pi]) == foldAscii(n[ni]))) {
            ++pi, ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            starP = pi++, starN = ni;
        } else if (starP != std::string_view::npos) {
            // On a mismatch after a star, that star takes one more character of the name and
            // matching resumes just behind it.
            pi = starP + 1, ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace

// "*.*" is singled out because the matcher would demand a real dot and so miss a name like
// "README".
bool matchWildcard(std::string_view pattern, std::string_view name) {
    if (pattern == "*.*") return true;  // every name, with or without an extension
    return matchFrom(pattern, name);
}

// The result tells both outcomes apart: on success the length without the terminator, otherwise
// the size needed with it, and the buffer is untouched. "abc" with size 4 is copied and gives 3;
// with size 3 it gives 4.
DWORD copyOut(std::string_view text, LPSTR buffer, DWORD size) {
    if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

namespace {

// Owns its descriptor and closes it when the last reference goes. As calls hold a reference while
// they work, closing the handle on another thread does not pull the descriptor from under a
// running read or write.
class FileObject : public KernelObject {
public:
    FileObject(int fd, std::string path, bool deleteOnClose)
        : fd_(fd), path_(std::move(path)), deleteOnClose_(deleteOnClose) {}
    ~FileObject() override {
        // The name can go before the close: POSIX keeps the data until the last descriptor is
        // closed.
        if (deleteOnClose_) unlink(path_.c_str());
        close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string path_;
    bool deleteOnClose_;
};

// A finished listing taken when the search began, with the index of the entry to hand out next;
// files made later do not appear in it.
class FindObject : public KernelObject {
public:
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

bool underTemp(const std::string& path) {
    // The test for empty matters: without it the prefix would be "/" and every absolute path would
    // count as temporary.
    std::string temp = tempFolder();
    return !temp.empty() && path.compare(0, temp.size() + 1, temp + "/") == 0;
}

std::shared_ptr<FileObject> fileFor(HANDLE h) {
    auto f = lookupHandleAs<FileObject>(h);
    if (!f) SetLastError(ERROR_INVALID_HANDLE);
    return f;
}

void fillFindData(const std::string& name, const struct stat& st, WIN32_FIND_DATAA& d) {
    std::memset(&d, 0, sizeof d);
    d.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Reflects the owner's write bit, not whether the calling process may write.
    if (!(st.st_mode & S_IWUSR)) d.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    // A size of 5 GiB, 0x140000000, is split into high 1 and low 0x40000000.
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size);
    d.ftLastWriteTime = unixTimeToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // stat offers no creation time, so the last write stands in for it.
    d.ftCreationTime = d.ftLastWriteTime;
    d.ftLastAccessTime = unixTimeToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    // Copies no terminator; the memset above has supplied it. The name must therefore be shorter
    // than MAX_PATH, which FindFirstFileA checks before calling.
    std::memcpy(d.cFileName, name.data(), name.size());
}

}  // namespace

off_t overlappedOffset(const OVERLAPPED& overlapped) {
    // Widened before the shift, which a 32-bit value could not take: OffsetHigh 1 and Offset 16
    // give 0x100000010.
    return static_cast<off_t>((static_cast<uint64_t>(overlapped.OffsetHigh) << 32) |
                              overlapped.Offset);
}

// The number is only borrowed: the file object still owns it, so it is good only while the handle
// stays open, and the caller must not close it.
int fileDescriptor(HANDLE file) {
    auto f = fileFor(file);
    return f ? f->fd() : -1;
}

// The handle gets a duplicate, so the caller still has to close its own descriptor. Both share one
// file position, so reading through one moves the other. Failure gives null here, not
// INVALID_HANDLE_VALUE.
HANDLE fileHandleForDescriptor(int fd) {
    int own = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return insertHandle(std::make_shared<FileObject>(own, std::string(), false));
}

}  // namespace winplat

using namespace winplat;

extern "C" {

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
    std::string temp = tempFolder();
    if (temp.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return copyOut(toWindowsPath(temp) + "\\", buffer, bufferLength);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
    return copyOut(toWindowsPath(systemFolder()), buffer, size);
}

// Programs that ask for the Windows directory get the state folder, made and protected on the way
// if need be.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    return copyOut(toWindowsPath(stateFolder()), buffer, size);
}

// With unique given, the name is only composed and no file is made or looked for. With 0, numbers
// are tried from the tick count on until one can be created, and the empty file is left there to
// hold the name. tempFileName needs room for MAX_PATH characters.
UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
    std::string base = toWindowsPath(pathName ? pathName : "");
    if (!base.empty() && base.back() != '\\') base += '\\';
    std::string pre = std::string(prefix ? prefix : "").substr(0, 3);
    UINT value = unique ? unique : static_cast<UINT>(GetTickCount() & 0xFFFF);
    for (int attempt = 0; attempt < 0x10000; ++attempt, value = (value + 1) & 0xFFFF) {
        // 0 is the failure result, so it cannot serve as a number; it turns up when the count
        // wraps from 0xFFFF.
        if (value == 0) continue;
        char name[32];
        std::snprintf(name, sizeof name, "%s%X.TMP", pre.c_str(), value);
        std::string full = base + name;
        if (full.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        if (unique) {
            std::memcpy(tempFileName, full.c_str(), full.size() + 1);
            return unique;
        }
        // O_EXCL makes the test and the creation one step, so two processes cannot both get the
        // same name; the loser sees EEXIST and tries the next number.
        int fd = open(toNativePath(full).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            std::memcpy(tempFileName, full.c_str(), full.size() + 1);
            return value;
        }
        if (errno != EEXIST) {
            setLastErrorFromErrno();
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = toNativePath(fileName);
    int flags = O_CLOEXEC;
    bool read = desiredAccess & GENERIC_READ, write = desiredAccess & GENERIC_WRITE;
    // Append mode applies only when general write access was not asked for as well; GENERIC_WRITE
    // lets the caller write at a chosen position.
    bool append = !write && (desiredAccess & FILE_APPEND_DATA);  // every write lands at the end
    flags |= (read && (write || append)) ? O_RDWR : ((write || append) ? O_WRONLY : O_RDONLY);
    if (append) flags |= O_APPEND;
    struct stat st;
    bool existed = stat(path.c_str(), &st) == 0;
    // POSIX would open a folder for reading, so it is refused here, whatever the disposition.
    if (existed && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    switch (creationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    // Files in the private temporary folder (spool files) are the owner's alone.
    mode_t mode = underTemp(path) ? 0600 : 0644;
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) {
        setLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    bool deleteOnClose = flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
    HANDLE h = insertHandle(std::make_shared<FileObject>(fd, path, deleteOnClose));
    bool reportsExisting =
        creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    // Set on success too: with these two dispositions it is how a caller learns whether the file
    // was there before.
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Reads until the request is filled or the file ends, so a short count means the end was reached:
// asking for 10 with 7 left gives TRUE and 7. After an error the reported count stays 0, even if
// some bytes had arrived.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    auto f = fileFor(file);
    if (read) *read = 0;
    if (!f) return FALSE;
    off_t at = overlapped ? overlappedOffset(*overlapped) : -1;
    DWORD total = 0;
    while (total < toRead) {
        char* into = static_cast<char*>(buffer) + total;
        ssize_t n = at < 0 ? ::read(f->fd(), into, toRead - total)
                           : ::pread(f->fd(), into, toRead - total, at + total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            setLastErrorFromErrno();
            return FALSE;
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
    }
    // pread does not move the file position, so it is moved here; after 7 bytes read at offset
    // 100, a call without an offset goes on at 107.
    if (at >= 0) lseek(f->fd(), at + total, SEEK_SET);
    if (read) *read = total;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped) {
    auto f = fileFor(file);
    if (written) *written = 0;
    if (!f) return FALSE;
    off_t at = overlapped ? overlappedOffset(*overlapped) : -1;
    DWORD total = 0;
    while (total < toWrite) {
        const char* from = static_cast<const char*>(buffer) + total;
        ssize_t n = at < 0 ? ::write(f->fd(), from, toWrite - total)
                           : ::pwrite(f->fd(), from, toWrite - total, at + total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Unlike ReadFile, a failed write reports how much got out before the error.
            if (written) *written = total;
            setLastErrorFromErrno();
            return FALSE;
        }
        total += static_cast<DWORD>(n);
    }
    if (at >= 0) lseek(f->fd(), at + total, SEEK_SET);
    if (written) *written = total;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD method) {
    auto f = fileFor(file);
    if (!f) return FALSE;
    // Any method other than the first two counts from the end of the file.
    int whence = method == FILE_BEGIN ? SEEK_SET : (method == FILE_CURRENT ? SEEK_CUR : SEEK_END);
    off_t pos = lseek(f->fd(), distance.QuadPart, whence);
    if (pos < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    if (newPosition) newPosition->QuadPart = pos;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    LARGE_INTEGER d, result;
    // The low half goes in unsigned, or a set top bit would overwrite the high half: high 1 and
    // low -1 give 0x1FFFFFFFF. Without a high half, distance keeps its sign, so -1 moves one byte
    // back.
    d.QuadPart = distanceHigh
                     ? ((static_cast<LONGLONG>(*distanceHigh) << 32) | static_cast<DWORD>(distance))
                     : distance;
    if (!SetFilePointerEx(file, d, &result, method)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = result.u.HighPart;
    // A valid low half can equal INVALID_SET_FILE_POINTER; callers tell the two apart by the last
    // error, so it is cleared.
    SetLastError(ERROR_SUCCESS);
    return result.u.LowPart;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    auto f = fileFor(file);
    if (!f) return FALSE;
    struct stat st;
    if (fstat(f->fd(), &st) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    size->QuadPart = st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.u.HighPart);
    // Cleared for the same reason: a size of 0xFFFFFFFF looks like INVALID_FILE_SIZE.
    SetLastError(ERROR_SUCCESS);
    return size.u.LowPart;
}

// The current position becomes the size: at 100 a file of 300 bytes is cut to 100, at 500 it grows
// with zero bytes.
BOOL SetEndOfFile(HANDLE file) {
    auto f = fileFor(file);
    if (!f) return FALSE;
    off_t pos = lseek(f->fd(), 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->fd(), pos) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = fileFor(file);
    if (!f) return FALSE;
    return succeeded(fsync(f->fd()) == 0 || errno == EINVAL);  // EINVAL: nothing to sync
}

BOOL DeleteFileA(LPCSTR fileName) {
    return succeeded(unlink(toNativePath(fileName).c_str()) == 0);
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
    std::string from = toNativePath(existing), to = toNativePath(target);
    // rename replaces an existing target without asking, so the target has to be looked for first
    // when that was not allowed.
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
        struct stat st;
        if (stat(to.c_str(), &st) == 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
    }
    // Moving to another file system is not done by copying: rename fails with EXDEV, which is
    // reported as ERROR_GEN_FAILURE.
    return succeeded(rename(from.c_str(), to.c_str()) == 0);
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
    if (mkdir(toNativePath(path).c_str(), 0755) != 0) {
        // Two codes differ from the general mapping: an existing name gives ERROR_ALREADY_EXISTS,
        // and ENOENT here means a missing parent, since only the last level is made.
        SetLastError(errno == EEXIST
                         ? ERROR_ALREADY_EXISTS
                         : (errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno)));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path) {
    return succeeded(rmdir(toNativePath(path).c_str()) == 0);
}

DWORD GetFileAttributesA(LPCSTR fileName) {
    struct stat st;
    if (stat(toNativePath(fileName).c_str(), &st) != 0) {
        setLastErrorFromErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attrs = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
    return attrs;
}

// Wildcards work in the last part of the path only: "/x*" searches "/" for "x*", and a pattern
// without a slash searches the current folder. The whole folder is read now, and FindNextFileA
// hands out the rest from memory.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    std::string path = toNativePath(pattern ? pattern : "");
    auto slash = path.rfind('/');
    std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string namePattern = slash == std::string::npos ? path : path.substr(slash + 1);
    if (namePattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<FindObject>();
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() >= MAX_PATH || !matchWildcard(namePattern, name)) continue;
        struct stat st;
        // Links are followed, so attributes are those of the target; a link to nothing, or a file
        // deleted since it was listed, is left out.
        if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) continue;
        search->entries.emplace_back();
        fillFindData(name, st, search->entries.back());
    }
    closedir(dir);
    if (search->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // readdir gives no particular order; sorting without regard to case makes the listing steady.
    std::sort(search->entries.begin(), search->entries.end(),
              [](const WIN32_FIND_DATAA& a, const WIN32_FIND_DATAA& b) {
                  return strcasecmp(a.cFileName, b.cFileName) < 0;
              });
    *data = search->entries[0];
    search->next = 1;
    return insertHandle(search);
}

BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA data) {
    auto search = lookupHandleAs<FindObject>(handle);
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The index stays at the end, so further calls give the same answer until the search is
    // closed.
    if (search->next >= search->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = search->entries[search->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // The type is checked before removal, so a file's handle passed by mistake is not closed.
    if (!lookupHandleAs<FindObject>(handle) || !removeHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
