// The remembered credentials: a list under one lock, alive while the library is loaded.
#include "httpcli/credential_store.h"

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>

namespace httpcli {
namespace {

// User names and passwords are kept up to this many bytes.
constexpr size_t kCredentialMax = 256;

// Host, port and path together form the key, and no two entries share one, because keepCredentials
// overwrites a match before it would add.
struct Entry {
    std::string host;
    USHORT port;
    std::string path;
    std::string user;
    std::string password;
};

// Every walk or change of the list holds the lock.
struct Store {
    std::mutex lock;
    std::list<Entry> entries;
};

Store& store() {
    static Store instance;
    return instance;
}

std::atomic<bool> keepTyped{false};

// The length stops at N, so a field filled to its last byte without a terminator is not read past
// its end.
template <size_t N>
std::string text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Host and path compare exactly, the port as a number.
bool matches(const Entry& entry, const ServerInfo& key) {
    return entry.port == key.port && entry.host == text(key.host) && entry.path == text(key.path);
}

}  // namespace

// Port 0 and an empty path come from the zeroed key, and matches compares them too.
ServerInfo proxyKey() {
    ServerInfo key{};
    std::strcpy(key.host, "PROXY");
    return key;
}

void keepCredentials(const ServerInfo& key, const std::string& user, const std::string& password) {
    if (user.empty() && password.empty()) return;
    Store& s = store();
    std::lock_guard guard(s.lock);
    for (Entry& entry : s.entries) {
        if (!matches(entry, key)) continue;
        // A 300-byte name is cut to its first 256 bytes, and findCredentials returns it cut.
        entry.user = user.substr(0, kCredentialMax);
        entry.password = password.substr(0, kCredentialMax);
        return;
    }
    // Search and insertion share one lock hold, so two threads cannot both add the same key.
    s.entries.push_back({text(key.host), key.port, text(key.path), user.substr(0, kCredentialMax),
                         password.substr(0, kCredentialMax)});
}

// When nothing matches, both outputs keep their earlier values.
bool findCredentials(const ServerInfo& key, std::string& user, std::string& password) {
    Store& s = store();
    std::lock_guard guard(s.lock);
    for (const Entry& entry : s.entries) {
        if (!matches(entry, key)) continue;
        user = entry.user;
        password = entry.password;
        return true;
    }
    return false;
}

void forgetCredentials(const ServerInfo& key) {
    Store& s = store();
    std::lock_guard guard(s.lock);
    for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (!matches(*it, key)) continue;
        // Erasing invalidates the iterator, so the loop must end here.
        s.entries.erase(it);
        return;
    }
}

bool keepingTypedCredentials() {
    return keepTyped.load();
}

// Changes the flag alone; entries already kept stay.
void setKeepingTypedCredentials(bool keep) {
    keepTyped.store(keep);
}

}  // namespace httpcli
