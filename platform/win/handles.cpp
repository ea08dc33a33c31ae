// Handle table and the last-error slot of each thread.
#include "win/handles.h"

#include <mutex>
#include <unordered_map>

#include "win/errors.h"
#include "win/sync.h"

namespace winplat {
namespace {

// Maps opaque handle values to shared kernel objects for the whole process, and keeps one error
// code per thread. insertHandle draws a number from a counter under the table's mutex, and
// lookupHandle returns a shared_ptr, so an object in use outlives a concurrent close. CloseHandle
// drops the table's reference through removeHandle and sets the calling thread's error when the
// value is unknown.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x100;
};

HandleTable& table() {
    static auto* t = new HandleTable;  // outlives static destructors that still close handles
    return *t;
}

}  // namespace

HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
    auto& t = table();
    std::lock_guard guard(t.lock);
    uintptr_t value = t.next;
    // Values step by 4 from 0x100 (0x100, 0x104, 0x108), so zero is never handed out.
    t.next += 4;
    if (t.next >= 0x7FFFFFF0) t.next = 0x100;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
    auto& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

bool removeHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> doomed;  // destroyed outside the table lock
    auto& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return false;
    // Declared before the guard, `doomed` dies after the unlock, so a destructor that closes
    // another handle does not deadlock on this mutex.
    doomed = std::move(it->second);
    t.objects.erase(it);
    return true;
}

}  // namespace winplat

namespace {
thread_local DWORD lastError = 0;
}

extern "C" {

DWORD GetLastError() {
    return lastError;
}
void SetLastError(DWORD error) {
    lastError = error;
}

BOOL CloseHandle(HANDLE handle) {
    if (!winplat::removeHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
