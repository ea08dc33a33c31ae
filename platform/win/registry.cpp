// The registry over SQLite: keys and values in one database file in the state folder, written in
// short transactions so that every process of the instance sees one consistent store.
#include "win/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/codepage.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/handles.h"
#include "win/system.h"

namespace winplat {
namespace {

// How long a call waits for another process's write transaction before it gives up.
constexpr int kBusyTimeoutMs = 10000;
// Both limits count UTF-16 units without a terminator. The key limit applies to each part of a
// path, not to the path as a whole.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// These ids must match the rows that kSchema inserts. SQLite numbers further keys upwards from the
// largest id, so an id of 3 or less is a root, which deleteKey relies on, and 0 is free to mean
// "no such key".
constexpr int64_t kMachineRootId = 1, kUsersRootId = 2, kClassesRootId = 3;

// Each key points to its parent's id, and the roots have parent 0. `name` keeps the spelling
// given, while `fold` is what lookups compare and what must be unique, so "Abc" and "ABC" under
// one parent are the same key. Nothing links vals to keys in the schema, so deleting a key must
// remove its values explicitly. The statements change nothing when the tables and roots already
// exist, so they can run at every open.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  written INTEGER NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
INSERT OR IGNORE INTO keys(id, parent, name, fold, written) VALUES
  (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', 0),
  (2, 0, 'HKEY_USERS', 'HKEY_USERS', 0),
  (3, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT', 0);
)";

int64_t nowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The two halves become one count of 100-nanosecond units: high 1 and low 5 give 4294967301.
    // enumKey and RegQueryInfoKeyW split it again in the same way.
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
}

// Every insert and every lookup by name has to build its `fold` text here; a name folded in
// another way would not be found again and could be stored twice.
std::string foldKey(std::u16string_view name) {
    return wideToUtf8(foldCase(name));
}

// Owns one prepared statement from construction to destruction. If preparing fails, stmt_ stays
// null and both row() and run() answer false, so callers need no separate check. Parameters are
// numbered from 1, columns from 0.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement& bind(int i, int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text during the call. Callers pass temporaries
        // such as foldKey(name), which are gone before the statement is stepped.
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(int i, const void* data, size_t size) {
        // A null pointer would bind SQL NULL, which the NOT NULL column `data` refuses. The empty
        // literal makes a value without data a blob of length zero instead.
        sqlite3_bind_blob(stmt_, i, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
        return *this;
    }
    // False means no further row, whether the result is at its end or the step failed.
    bool row() { return stmt_ && (status_ = sqlite3_step(stmt_)) == SQLITE_ROW; }
    bool run() {
        if (!stmt_) return false;
        // One step is enough to carry out an INSERT, UPDATE or DELETE, which gives no rows and
        // ends with SQLITE_DONE.
        status_ = sqlite3_step(stmt_);
        return status_ == SQLITE_DONE || status_ == SQLITE_ROW;
    }
    bool failed() const {
        return !stmt_ || (status_ != SQLITE_ROW && status_ != SQLITE_DONE && status_ != 0);
    }
    int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        // The length is asked for after the text was fetched, because fetching can convert the
        // column and so change its byte count. Taking the length also keeps embedded zero
        // characters.
        return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
    }
    std::vector<BYTE> blob(int col) {
        auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, col));
        // SQLite returns a null pointer for a blob of length zero as well as for NULL; both become
        // an empty vector.
        return p ? std::vector<BYTE>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<BYTE>();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int status_ = 0;
};

// A value as it is stored: for the string types `data` holds UTF-16 bytes, low byte first,
// whichever of the A and W calls wrote it.
struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// The process's connection to the store; every call holds its lock for the whole call.
class Store {
public:
    static Store& instance() {
        // The store is allocated once and not deleted, so registry calls made while static objects
        // are being destroyed still find it.
        static auto* store = new Store;
        return *store;
    }
    std::mutex& lock() { return lock_; }

    // Opens (or reopens, when the instance folder changed) the database; false on failure, with
    // the reason kept for failure(). An existing file that is empty lost its content: it is not
    // taken for a new store.
    bool open() {
        std::string path = stateFolder() + "/registry.db";
        // The usual case: the connection is already open on the right file. After a failed open
        // db_ is null, so the next call tries again from the start.
        if (db_ && path == path_) return true;
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        openErrno_ = 0;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size == 0) {
            openError_ = SQLITE_NOTADB;
            return false;
        }
        protectFiles(path);  // a store of an older instance may still be open to everyone
        if (sqlite3_open_v2(path.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            // SQLite can hand out a connection even when opening fails, so that the reason can be
            // read from it. The reason is therefore saved first, and the connection must then
            // still be closed.
            openError_ = db_ ? sqlite3_errcode(db_) : SQLITE_CANTOPEN;
            openErrno_ = db_ ? sqlite3_system_errno(db_) : 0;
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        // With a write-ahead log, readers in other processes can go on reading the last committed
        // state while one process writes.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        // An administrator who may only read the store finds its tables made.
        bool readOnly = sqlite3_db_readonly(db_, "main") == 1;
        // Creating the tables needs write access, so a read-only store is only probed with a query
        // that fails when the keys table is missing.
        if (!readOnly ? !exec(kSchema) : !exec("SELECT count(*) FROM keys")) {
            // Both codes belong to the connection and are lost when it closes, so they are copied
            // first for failure() to use.
            openError_ = sqlite3_errcode(db_);
            openErrno_ = sqlite3_system_errno(db_);
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
        if (!readOnly) protectFiles(path);  // the files this open made
        // The path is recorded only after everything succeeded, so the shortcut at the top matches
        // a fully opened store only.
        path_ = path;
        return true;
    }

    // The store and its write-ahead log are root's and the administrators' to read; readers of
    // a store in WAL mode write its shared-memory index, so that one is theirs to write too.
    static void protectFiles(const std::string& path) {
        protectStatePath(path);
        protectStatePath(path + "-wal");
        protectStatePath(path + "-shm", true);
    }

    // Why the store refused the last call, as a Win32 error: a full disk, a store that cannot
    // be written, a damaged file, or any other failure to read or write it.
    LSTATUS failure() const {
        // While a connection is open the codes describe its most recent call. failure() must
        // therefore be asked directly after the refusal; in `return s.store.failure()` it is
        // evaluated before a pending Transaction rolls back and replaces them.
        int error = db_ ? sqlite3_errcode(db_) : openError_;
        int system = db_ ? sqlite3_system_errno(db_) : openErrno_;
        // A store of root and the administrators, opened by another user.
        if ((error & 0xFF) == SQLITE_CANTOPEN && (system == EACCES || system == EPERM))
            return ERROR_ACCESS_DENIED;
        // The low byte is the primary result code; the bits above it only refine it. For example
        // 1032 is 8 + 4 * 256, and its low byte 8 is SQLITE_READONLY.
        switch (error & 0xFF) {
            case SQLITE_FULL:
                return ERROR_DISK_FULL;
            case SQLITE_READONLY:
            case SQLITE_PERM:
                return ERROR_WRITE_PROTECT;
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
                return ERROR_REGISTRY_CORRUPT;
            default:
                return ERROR_REGISTRY_IO_FAILED;
        }
    }

    // Whether the open store passes SQLite's own check; its first complaint otherwise.
    bool sound(std::string& complaint) {
        sqlite3_stmt* stmt = nullptr;
        // quick_check yields a single row "ok" for a healthy file and otherwise one row for each
        // problem, of which only the first is read.
        bool ok = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &stmt, nullptr) == SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_ROW;
        const char* first = ok ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
        complaint = first ? first : "";
        ok = ok && complaint == "ok";
        // No text means that the check itself could not run, so the connection's error message is
        // reported. This has to come before the statement is finalized.
        if (!ok && complaint.empty()) complaint = sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        return ok;
    }
    const std::string& path() const { return path_; }

    bool exec(const char* sql) {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3* db() { return db_; }

    bool keyExists(int64_t id) {
        return Statement(db_, "SELECT 1 FROM keys WHERE id=?").bind(1, id).row();
    }

    // Compares folded names, so the lookup ignores case. It returns 0 when there is no such child,
    // which no stored key has as its id.
    int64_t findChild(int64_t parent, std::u16string_view name) {
        Statement s(db_, "SELECT id FROM keys WHERE parent=? AND fold=?");
        s.bind(1, parent).bind(2, foldKey(name));
        return s.row() ? s.integer(0) : 0;
    }

    // Adds the key and marks the parent as changed. Callers look for the child first, inside the
    // same transaction; inserting a name that exists already breaks UNIQUE(parent, fold) and
    // returns 0.
    int64_t createChild(int64_t parent, std::u16string_view name) {
        Statement s(db_, "INSERT INTO keys(parent, name, fold, written) VALUES(?,?,?,?)");
        s.bind(1, parent).bind(2, wideToUtf8(name)).bind(3, foldKey(name)).bind(4, nowFileTime());
        if (!s.run()) return 0;
        touch(parent);
        // The UPDATE in touch does not alter the last inserted row id, so this is still the id of
        // the new key.
        return sqlite3_last_insert_rowid(db_);
    }

    void touch(int64_t id) {
        Statement(db_, "UPDATE keys SET written=? WHERE id=?")
            .bind(1, nowFileTime())
            .bind(2, id)
            .run();
    }

    // Reads the complete list before returning, so a caller such as deleteTree can change the
    // table while it walks the result.
    std::vector<std::pair<int64_t, std::u16string>> children(int64_t id) {
        std::vector<std::pair<int64_t, std::u16string>> out;
        Statement s(db_, "SELECT id, name FROM keys WHERE parent=? ORDER BY fold");
        s.bind(1, id);
        while (s.row()) out.emplace_back(s.integer(0), utf8ToWide(s.text(1)));
        return out;
    }

    // The index is a position in the current folded-name order, counted afresh on each call. With
    // keys A, B and C, deleting A after reading index 0 moves B to 0, so index 1 then gives C and
    // B is skipped.
    std::optional<std::pair<std::u16string, int64_t>> childAt(int64_t id, DWORD index) {
        Statement s(db_,
                    "SELECT name, written FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
        s.bind(1, id).bind(2, index);
        if (!s.row()) return std::nullopt;
        return std::make_pair(utf8ToWide(s.text(0)), s.integer(1));
    }

    std::optional<Value> value(int64_t key, std::u16string_view name) {
        Statement s(db_, "SELECT name, type, data FROM vals WHERE key=? AND fold=?");
        s.bind(1, key).bind(2, foldKey(name));
        if (!s.row()) return std::nullopt;
        return Value{utf8ToWide(s.text(0)), static_cast<DWORD>(s.integer(1)), s.blob(2)};
    }

    // Values are listed by rowid, which is the order in which they were first set. A value that is
    // deleted and set again moves to the end.
    std::optional<Value> valueAt(int64_t key, DWORD index) {
        Statement s(
            db_, "SELECT name, type, data FROM vals WHERE key=? ORDER BY rowid LIMIT 1 OFFSET ?");
        s.bind(1, key).bind(2, index);
        if (!s.row()) return std::nullopt;
        return Value{utf8ToWide(s.text(0)), static_cast<DWORD>(s.integer(1)), s.blob(2)};
    }

    bool setValue(int64_t key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
        // An update keeps the value's place in the enumeration order.
        Statement s(db_,
                    "INSERT INTO vals(key, name, fold, type, data) VALUES(?,?,?,?,?) "
                    "ON CONFLICT(key, fold) DO UPDATE SET name=excluded.name, type=excluded.type, "
                    "data=excluded.data");
        // The conflict is on the folded name, so setting "path" where "Path" exists replaces the
        // type and data and also takes over the new spelling.
        s.bind(1, key)
            .bind(2, wideToUtf8(name))
            .bind(3, foldKey(name))
            .bind(4, type)
            .bindBlob(5, data, size);
        if (!s.run()) return false;
        touch(key);
        return true;
    }

    bool deleteValue(int64_t key, std::u16string_view name) {
        Statement s(db_, "DELETE FROM vals WHERE key=? AND fold=?");
        s.bind(1, key).bind(2, foldKey(name)).run();
        // The count belongs to the latest change on the connection, so it must be read before
        // touch runs its own UPDATE.
        if (sqlite3_changes(db_) == 0) return false;
        touch(key);
        return true;
    }

    // Removes the subkeys first, then the key's own values, then the key itself unless `keepSelf`
    // is set. It opens no transaction: the caller must hold one, or each DELETE would commit
    // separately and an interruption could leave half a tree.
    void deleteTree(int64_t id, bool keepSelf) {
        for (auto& [child, name] : children(id)) deleteTree(child, false);
        Statement(db_, "DELETE FROM vals WHERE key=?").bind(1, id).run();
        if (!keepSelf) Statement(db_, "DELETE FROM keys WHERE id=?").bind(1, id).run();
    }

    struct Info {
        DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
        int64_t written = 0;
    };
    // Gathers the figures for RegQueryInfoKeyW. Name lengths are counted in UTF-16 units without a
    // terminator, so the UTF-8 text is converted before it is measured: "é" is two bytes in the
    // table but counts as 1. maxValueLen counts stored bytes.
    Info info(int64_t id) {
        Info i;
        for (auto& [child, name] : children(id)) {
            ++i.subKeys;
            i.maxSubKeyLen = std::max<DWORD>(i.maxSubKeyLen, static_cast<DWORD>(name.size()));
        }
        Statement s(db_, "SELECT name, length(data) FROM vals WHERE key=?");
        s.bind(1, id);
        while (s.row()) {
            ++i.values;
            i.maxValueNameLen = std::max<DWORD>(i.maxValueNameLen,
                                                static_cast<DWORD>(utf8ToWide(s.text(0)).size()));
            i.maxValueLen = std::max<DWORD>(i.maxValueLen, static_cast<DWORD>(s.integer(1)));
        }
        Statement w(db_, "SELECT written FROM keys WHERE id=?");
        w.bind(1, id);
        if (w.row()) i.written = w.integer(0);
        return i;
    }

private:
    std::mutex lock_;
    sqlite3* db_ = nullptr;
    int openError_ = SQLITE_OK;
    int openErrno_ = 0;
    std::string path_;
};

// A write transaction that rolls back unless committed.
class Transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at once, waiting up to kBusyTimeoutMs for it. What is
    // read inside the transaction can then not be changed by another process before the write.
    // SQLite does not nest transactions, so only one may exist at a time; check ok() before
    // writing.
    explicit Transaction(Store& store) : store_(store), open_(store.exec("BEGIN IMMEDIATE")) {}
    ~Transaction() {
        if (open_) store_.exec("ROLLBACK");
    }
    bool ok() const { return open_; }
    bool commit() {
        if (!open_) return false;
        open_ = false;
        return store_.exec("COMMIT");
    }

private:
    Store& store_;
    bool open_;
};

// What an open key handle stands for. It holds just the row id and does not keep the key from
// being deleted, so resolve looks for the row on every use.
class KeyObject : public KernelObject {
public:
    explicit KeyObject(int64_t id) : id(id) {}
    int64_t id;
};

std::u16string currentUserKeyName() {
    char name[UNLEN + 1];
    DWORD size = sizeof name;
    // When the user's name cannot be had, the key "default" under HKEY_USERS serves as the current
    // user's key.
    return GetUserNameA(name, &size) ? toWide(name) : u"default";
}

// Resolves a key handle to its row; `status` tells why when it gives 0. Called with the lock held.
int64_t resolve(Store& store, HKEY key, LSTATUS& status) {
    status = ERROR_SUCCESS;
    if (key == HKEY_LOCAL_MACHINE) return kMachineRootId;
    if (key == HKEY_USERS) return kUsersRootId;
    if (key == HKEY_CLASSES_ROOT) return kClassesRootId;
    if (key == HKEY_CURRENT_USER) {
        std::u16string user = currentUserKeyName();
        // The first lookup runs without a transaction, so the common case, where the user's key
        // exists, takes no write lock.
        if (int64_t id = store.findChild(kUsersRootId, user)) return id;
        Transaction tx(store);
        // Another process may have created the key between the first lookup and the start of this
        // transaction, so it is looked for again before it is created. Since this branch opens its
        // own transaction, callers must resolve a key before they begin theirs.
        int64_t id = store.findChild(kUsersRootId, user);
        if (!id) id = store.createChild(kUsersRootId, user);
        if (!id || !tx.commit()) {
            status = store.failure();
            return 0;
        }
        return id;
    }
    auto object = lookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key));
    if (!object) {
        status = ERROR_INVALID_HANDLE;
        return 0;
    }
    if (!store.keyExists(object->id)) {
        status = ERROR_KEY_DELETED;
        return 0;
    }
    return object->id;
}

// Splits "a\b\c" into its parts; a leading "\" or an empty part is a bad path, a trailing "\" is
// ignored, and "/" is an ordinary character of a key name.
bool splitPath(LPCWSTR subKey, std::vector<std::u16string>& parts, LSTATUS& status) {
    std::u16string_view path = subKey ? subKey : u"";
    // Only one trailing "\" is dropped. "a\b\" gives "a" and "b", whereas "a\\" with two of them
    // leaves "a\", whose second part is empty and so a bad path.
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    // An empty or null path yields no parts, which the callers take to mean the key itself.
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        // For "a\b" the first pass finds the separator at 1 and takes "a"; the second starts at 2,
        // finds none and takes the rest, "b".
        std::u16string_view part =
            path.substr(start, end == std::u16string_view::npos ? path.npos : end - start);
        if (part.empty()) {
            status = ERROR_BAD_PATHNAME;
            return false;
        }
        if (part.size() > kMaxKeyNameChars) {
            status = ERROR_INVALID_PARAMETER;
            return false;
        }
        parts.emplace_back(part);
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

// Copies a UTF-16 name into a caller's buffer of *cch characters (terminator included); on
// success *cch is the length without terminator.
LSTATUS copyName(const std::u16string& name, LPWSTR buffer, LPDWORD cch) {
    if (!cch) return ERROR_INVALID_PARAMETER;
    // The buffer needs room for the terminator too: "abc" requires *cch to be at least 4 and gives
    // back 3. When it is too small, *cch is left as it was.
    if (!buffer || *cch <= name.size()) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Hands out value data with the size rules of the query calls. Without a buffer it reports the
// size and succeeds. With 10 bytes stored and *cbData 4 it copies nothing, sets *cbData to 10 and
// returns ERROR_MORE_DATA. Having no size pointer is accepted only when there is no buffer either.
LSTATUS copyData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD cbData) {
    if (!cbData) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD size = static_cast<DWORD>(bytes.size());
    if (data && *cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    if (data && size) std::memcpy(data, bytes.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

bool isStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::vector<BYTE> wideBytes(std::u16string_view text) {
    // The bytes are written low byte first whatever the machine's own order, so that bytesToWide
    // can reverse it: u"A" becomes 0x41, 0x00.
    std::vector<BYTE> out(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i)
        out[2 * i] = text[i] & 0xFF, out[2 * i + 1] = text[i] >> 8;
    return out;
}

std::u16string bytesToWide(const std::vector<BYTE>& bytes) {
    // Works in pairs, so an odd last byte is dropped: 5 bytes give 2 characters.
    std::u16string out(bytes.size() / 2, 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// Stored string data in the ANSI code page, for the A calls.
std::vector<BYTE> ansiData(const Value& v) {
    // Other types pass through unchanged. For strings the size changes with the conversion: "Hi"
    // with its terminator is 6 bytes in the store and 3 for the caller.
    if (!isStringType(v.type)) return v.data;
    std::string text = fromWide(bytesToWide(v.data));
    return std::vector<BYTE>(text.begin(), text.end());
}

// Null turns into an empty string, which means the unnamed value when used as a value name and the
// key itself when used as a path.
std::u16string wideArg(LPCSTR s) {
    return s ? toWide(s) : std::u16string();
}

// What a call holds while it works with the store. The members are initialised in the order
// written, so the lock is taken before open() touches the shared connection, and it is released
// when the object goes out of scope. The mutex is not recursive: code that holds a Locked must not
// call another Reg function.
struct Locked {
    Store& store = Store::instance();
    std::lock_guard<std::mutex> guard{store.lock()};
    bool ok = store.open();
};

}  // namespace
}  // namespace winplat

namespace winplat {

bool checkRegistryStore(std::string& problem) {
    Locked s;
    std::string file = stateFolder() + "/registry.db";
    if (!s.ok) {
        struct stat st;
        // An empty file and a damaged one give the same error code, so the file is examined again
        // here to name the lost content in the message.
        bool empty = stat(file.c_str(), &st) == 0 && st.st_size == 0;
        problem = "the registry store " + file + " cannot be used: " +
                  (empty ? std::string("the file is empty, its content was lost")
                         : describeError(static_cast<DWORD>(s.store.failure())));
        return false;
    }
    std::string complaint;
    if (s.store.sound(complaint)) return true;
    problem = "the registry store " + file + " is damaged: " + complaint;
    return false;
}

}  // namespace winplat

using namespace winplat;

extern "C" {

namespace {

// Opens (or with `create`, creates what is missing of) the path below `key`.
LSTATUS openPath(HKEY key, LPCWSTR subKey, bool create, PHKEY result, LPDWORD disposition) {
    // The path is checked before the lock is taken, so a malformed one costs no access to the
    // store. From here on *result is null unless the call succeeds.
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> parts;
    LSTATUS status = ERROR_SUCCESS;
    if (!splitPath(subKey, parts, status)) return status;
    Locked s;
    if (!s.ok) return s.store.failure();
    // Resolving comes before the transaction below, because for HKEY_CURRENT_USER it may run a
    // transaction of its own.
    int64_t id = resolve(s.store, key, status);
    if (!id) return status;
    // Declared after the lock so that it is destroyed first: an early return rolls back all keys
    // made so far while the connection is still held.
    std::optional<Transaction> tx;
    if (create) {
        tx.emplace(s.store);
        if (!tx->ok()) return s.store.failure();
    }
    bool created = false;
    // Walks down one part at a time. When creating, missing parts are added on the way: for
    // "a\b\c" with only "a" present, "b" and "c" are made and the disposition becomes
    // REG_CREATED_NEW_KEY.
    for (auto& part : parts) {
        int64_t child = s.store.findChild(id, part);
        if (!child && !create) return ERROR_FILE_NOT_FOUND;
        if (!child) {
            child = s.store.createChild(id, part);
            if (!child) return s.store.failure();
            created = true;
        }
        id = child;
    }
    // The commit comes before the handle is made, so a failed commit leaves no handle to a key
    // that was not stored.
    if (tx && !tx->commit()) return s.store.failure();
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = reinterpret_cast<HKEY>(insertHandle(std::make_shared<KeyObject>(id)));
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    // The unnamed parameters have no effect: the store keeps no class, options or access mask for
    // a key.
    return openPath(key, subKey, true, result, disposition);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM sam,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
    std::u16string wide = wideArg(subKey);
    return RegCreateKeyExW(key, wide.c_str(), reserved, nullptr, options, sam, security, result,
                           disposition);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    return openPath(key, subKey, false, result, nullptr);
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result) {
    std::u16string wide = wideArg(subKey);
    return RegOpenKeyExW(key, wide.c_str(), options, sam, result);
}

LSTATUS RegCloseKey(HKEY key) {
    // The predefined keys are constants without an object behind them, so closing them succeeds
    // and changes nothing.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_USERS ||
        key == HKEY_CLASSES_ROOT)
        return ERROR_SUCCESS;
    auto handle = reinterpret_cast<HANDLE>(key);
    // The type is checked first, so a handle to another kind of object is refused here and stays
    // open.
    if (!lookupHandleAs<KeyObject>(handle) || !removeHandle(handle)) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

// Shared by the delete calls. Without `tree` the key must have no subkeys. With `tree` and an
// empty path the key stays, but its subkeys and values go.
static LSTATUS deleteKey(HKEY key, LPCWSTR subKey, bool tree) {
    std::vector<std::u16string> parts;
    LSTATUS status = ERROR_SUCCESS;
    if (!splitPath(subKey, parts, status)) return status;
    if (parts.empty() && !tree) return ERROR_ACCESS_DENIED;  // a key cannot delete itself
    Locked s;
    if (!s.ok) return s.store.failure();
    int64_t parent = resolve(s.store, key, status);
    if (!parent) return status;
    int64_t id = parent;
    for (auto& part : parts) {
        // `parent` follows one step behind `id`, so after "a\b" it names "a", whose write time is
        // updated once "b" is gone.
        parent = id;
        id = s.store.findChild(id, part);
        if (!id) return ERROR_FILE_NOT_FOUND;
    }
    // The ids up to kClassesRootId are the fixed roots. They can neither be deleted nor emptied as
    // a whole.
    if (id <= kClassesRootId) return ERROR_ACCESS_DENIED;
    Transaction tx(s.store);
    if (!tx.ok()) return s.store.failure();
    // Checked under the write lock, so no other process can add a subkey between this test and the
    // deletion.
    if (!tree && !s.store.children(id).empty()) return ERROR_ACCESS_DENIED;
    s.store.deleteTree(id, parts.empty());
    if (!parts.empty()) s.store.touch(parent);
    return tx.commit() ? ERROR_SUCCESS : s.store.failure();
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey || !*subKey) return ERROR_ACCESS_DENIED;
    return deleteKey(key, subKey, false);
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    std::u16string wide = wideArg(subKey);
    return RegDeleteKeyW(key, wide.c_str());
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    return deleteKey(key, subKey, true);
}

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) {
    if (!subKey) return deleteKey(key, nullptr, true);
    std::u16string wide = wideArg(subKey);
    return deleteKey(key, wide.c_str(), true);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD cbData) {
    if (!data && cbData) return ERROR_INVALID_PARAMETER;
    std::u16string_view name = valueName ? valueName : u"";
    if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    // A REG_DWORD must be exactly four bytes; for the other types any size is accepted as given.
    if (type == REG_DWORD && cbData != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
    Locked s;
    if (!s.ok) return s.store.failure();
    LSTATUS status;
    int64_t id = resolve(s.store, key, status);
    if (!id) return status;
    Transaction tx(s.store);
    // The chain stops at the first step that fails, and the transaction's destructor then undoes a
    // value that was written but not committed.
    if (!tx.ok() || !s.store.setValue(id, name, type, data, cbData) || !tx.commit())
        return s.store.failure();
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData) {
    std::u16string name = wideArg(valueName);
    if (isStringType(type) && data) {
        // cbData alone decides how much is converted, so the terminator is stored only if the
        // caller counted it: "Hi" passed with 3 bytes is stored as 6, with 2 bytes as 4.
        std::vector<BYTE> wide = wideBytes(toWide({reinterpret_cast<const char*>(data), cbData}));
        return RegSetValueExW(key, name.c_str(), reserved, type, wide.data(),
                              static_cast<DWORD>(wide.size()));
    }
    return RegSetValueExW(key, name.c_str(), reserved, type, data, cbData);
}

static LSTATUS queryValue(HKEY key, std::u16string_view name, bool ansi, LPDWORD type, LPBYTE data,
                          LPDWORD cbData) {
    if (data && !cbData) return ERROR_INVALID_PARAMETER;
    Locked s;
    if (!s.ok) return s.store.failure();
    LSTATUS status;
    int64_t id = resolve(s.store, key, status);
    if (!id) return status;
    auto value = s.store.value(id, name);
    if (!value) return ERROR_FILE_NOT_FOUND;
    // Set before the size is checked, so a caller that only asks for the size, or gets
    // ERROR_MORE_DATA, still learns the type.
    if (type) *type = value->type;
    // The conversion happens before the size is compared, so the A call reports and checks ANSI
    // byte counts, not stored ones.
    return copyData(ansi ? ansiData(*value) : value->data, data, cbData);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD cbData) {
    return queryValue(key, valueName ? valueName : u"", false, type, data, cbData);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD cbData) {
    return queryValue(key, wideArg(valueName), true, type, data, cbData);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    Locked s;
    if (!s.ok) return s.store.failure();
    LSTATUS status;
    int64_t id = resolve(s.store, key, status);
    if (!id) return status;
    // One transaction covers both the removal and the key's new write time.
    Transaction tx(s.store);
    if (!tx.ok()) return s.store.failure();
    if (!s.store.deleteValue(id, valueName ? valueName : u"")) return ERROR_FILE_NOT_FOUND;
    return tx.commit() ? ERROR_SUCCESS : s.store.failure();
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    std::u16string wide = wideArg(valueName);
    return RegDeleteValueW(key, wide.c_str());
}

// Fetches one subkey as a copy, and the lock is released on return, so the callers convert and
// copy the name without holding up other threads. An index past the last key gives
// ERROR_NO_MORE_ITEMS, which ends a caller's loop.
static LSTATUS enumKey(HKEY key, DWORD index, std::u16string& name, PFILETIME lastWrite) {
    Locked s;
    if (!s.ok) return s.store.failure();
    LSTATUS status;
    int64_t id = resolve(s.store, key, status);
    if (!id) return status;
    auto child = s.store.childAt(id, index);
    if (!child) return ERROR_NO_MORE_ITEMS;
    name = child->first;
    if (lastWrite) {
        auto v = static_cast<uint64_t>(child->second);
        *lastWrite = FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    }
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPWSTR keyClass,
                      LPDWORD cchClass, PFILETIME lastWriteTime) {
    std::u16string found;
    LSTATUS status = enumKey(key, index, found, lastWriteTime);
    if (status != ERROR_SUCCESS) return status;
    // Keys have no class, so the caller gets an empty string of length 0. The terminator is
    // written only if the buffer has room for at least one character.
    if (keyClass && cchClass && *cchClass) keyClass[0] = 0;
    if (cchClass) *cchClass = 0;
    return copyName(found, name, cchName);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD, LPSTR keyClass,
                      LPDWORD cchClass, PFILETIME lastWriteTime) {
    std::u16string found;
    LSTATUS status = enumKey(key, index, found, lastWriteTime);
    if (status != ERROR_SUCCESS) return status;
    if (keyClass && cchClass && *cchClass) keyClass[0] = 0;
    if (cchClass) *cchClass = 0;
    if (!cchName) return ERROR_INVALID_PARAMETER;
    std::string ansi = fromWide(found);
    // The length compared is that of the converted name, which in a multi-byte code page can
    // exceed its count of UTF-16 units.
    if (!name || *cchName <= ansi.size()) return ERROR_MORE_DATA;
    std::memcpy(name, ansi.c_str(), ansi.size() + 1);
    *cchName = static_cast<DWORD>(ansi.size());
    return ERROR_SUCCESS;
}

static LSTATUS enumValue(HKEY key, DWORD index, Value& out) {
    Locked s;
    if (!s.ok) return s.store.failure();
    LSTATUS status;
    int64_t id = resolve(s.store, key, status);
    if (!id) return status;
    auto value = s.store.valueAt(id, index);
    if (!value) return ERROR_NO_MORE_ITEMS;
    out = std::move(*value);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD,
                      LPDWORD type, LPBYTE data, LPDWORD cbData) {
    Value v;
    LSTATUS status = enumValue(key, index, v);
    if (status != ERROR_SUCCESS) return status;
    // The name is copied first. If its buffer is too small, type and data stay untouched; if only
    // the data buffer is too small, the name and type have already been delivered.
    if ((status = copyName(v.name, valueName, cchValueName)) != ERROR_SUCCESS) return status;
    if (type) *type = v.type;
    return copyData(v.data, data, cbData);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD cchValueName, LPDWORD,
                      LPDWORD type, LPBYTE data, LPDWORD cbData) {
    Value v;
    LSTATUS status = enumValue(key, index, v);
    if (status != ERROR_SUCCESS) return status;
    if (!cchValueName) return ERROR_INVALID_PARAMETER;
    std::string name = fromWide(v.name);
    if (!valueName || *cchValueName <= name.size()) return ERROR_MORE_DATA;
    std::memcpy(valueName, name.c_str(), name.size() + 1);
    *cchValueName = static_cast<DWORD>(name.size());
    if (type) *type = v.type;
    // As in queryValue, the converted bytes are measured, so *cbData refers to the ANSI form of a
    // string value.
    return copyData(ansiData(v), data, cbData);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                         LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD cbSecurityDescriptor,
                         PFILETIME lastWriteTime) {
    Locked s;
    if (!s.ok) return s.store.failure();
    LSTATUS status;
    int64_t id = resolve(s.store, key, status);
    if (!id) return status;
    // The maxima leave out the terminator, so a caller sizing a name buffer from them must add one
    // character. Each output pointer may be null.
    auto i = s.store.info(id);
    if (keyClass && cchClass && *cchClass) keyClass[0] = 0;
    if (cchClass) *cchClass = 0;
    if (subKeys) *subKeys = i.subKeys;
    if (maxSubKeyLen) *maxSubKeyLen = i.maxSubKeyLen;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = i.values;
    if (maxValueNameLen) *maxValueNameLen = i.maxValueNameLen;
    if (maxValueLen) *maxValueLen = i.maxValueLen;
    if (cbSecurityDescriptor) *cbSecurityDescriptor = 0;
    if (lastWriteTime) {
        auto v = static_cast<uint64_t>(i.written);
        *lastWriteTime = FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    }
    return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY) {
    // There is nothing left to write: each call that changes the registry commits its transaction
    // before it returns.
    return ERROR_SUCCESS;
}

}  // extern "C"

namespace winplat {
namespace {

// The callbacks below receive keys as plain HANDLEs, while the Reg functions take HKEYs; only the
// type differs. The callbacks leave their last parameter unused.
HKEY asKey(HANDLE h) {
    return reinterpret_cast<HKEY>(h);
}

LONG cbCreateKey(HANDLE key, LPCWSTR subKey, DWORD options, REGSAM sam, PSECURITY_ATTRIBUTES sa,
                 PHANDLE result, PDWORD disposition, HANDLE) {
    // Starts as null, so a caller that passed `result` gets null rather than a stale handle when
    // the call fails.
    HKEY out = nullptr;
    LONG status =
        RegCreateKeyExW(asKey(key), subKey, 0, nullptr, options, sam, sa, &out, disposition);
    if (result) *result = reinterpret_cast<HANDLE>(out);
    return status;
}
LONG cbOpenKey(HANDLE key, LPCWSTR subKey, REGSAM sam, PHANDLE result, HANDLE) {
    HKEY out = nullptr;
    LONG status = RegOpenKeyExW(asKey(key), subKey, 0, sam, &out);
    if (result) *result = reinterpret_cast<HANDLE>(out);
    return status;
}
LONG cbCloseKey(HANDLE key, HANDLE) {
    return RegCloseKey(asKey(key));
}
LONG cbDeleteKey(HANDLE key, LPCWSTR subKey, HANDLE) {
    return RegDeleteKeyW(asKey(key), subKey);
}
LONG cbEnumKey(HANDLE key, DWORD index, LPWSTR name, PDWORD cchName, PFILETIME lastWrite, HANDLE) {
    return RegEnumKeyExW(asKey(key), index, name, cchName, nullptr, nullptr, nullptr, lastWrite);
}
LONG cbQueryInfoKey(HANDLE key, PDWORD subKeys, PDWORD cbKey, PDWORD values, PDWORD cbValue,
                    PDWORD cbData, PDWORD cbSecurity, PFILETIME lastWrite, HANDLE) {
    // `cbKey` and `cbValue` receive the longest name lengths in characters, and `cbData` the
    // longest value in bytes.
    return RegQueryInfoKeyW(asKey(key), nullptr, nullptr, nullptr, subKeys, cbKey, nullptr, values,
                            cbValue, cbData, cbSecurity, lastWrite);
}
LONG cbSetValue(HANDLE key, LPCWSTR name, DWORD type, const BYTE* data, DWORD cbData, HANDLE) {
    return RegSetValueExW(asKey(key), name, 0, type, data, cbData);
}
LONG cbDeleteValue(HANDLE key, LPCWSTR name, HANDLE) {
    return RegDeleteValueW(asKey(key), name);
}
LONG cbEnumValue(HANDLE key, DWORD index, LPWSTR name, PDWORD cchName, PDWORD type, PBYTE data,
                 PDWORD cbData, HANDLE) {
    return RegEnumValueW(asKey(key), index, name, cchName, nullptr, type, data, cbData);
}
LONG cbQueryValue(HANDLE key, LPCWSTR name, PDWORD type, PBYTE data, PDWORD cbData, HANDLE) {
    return RegQueryValueExW(asKey(key), name, nullptr, type, data, cbData);
}

}  // namespace

const MONITORREG* monitorRegistryCallbacks() {
    // The entries are matched to the members of MONITORREG by position, so their order must follow
    // that structure. The table is static, so the returned pointer stays valid and the caller must
    // not free it.
    static const MONITORREG table = {sizeof(MONITORREG), cbCreateKey, cbOpenKey,      cbCloseKey,
                                     cbDeleteKey,        cbEnumKey,   cbQueryInfoKey, cbSetValue,
                                     cbDeleteValue,      cbEnumValue, cbQueryValue};
    return &table;
}

}  // namespace winplat
