// Memory blocks shared by the SNMP side, critical sections, and the writable-memory check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "snmp/taskrt/internal.h"

namespace taskrt {
namespace {

// Every block starts with this header; the user's bytes follow it, 16-byte aligned.
struct alignas(16) BlockHeader {
    uint64_t magic;
    uint64_t bytes;
};
constexpr uint64_t kBlockMagic = 0x7461736B72744D31ull;  // "taskrtM1"

// The blocks handed out and not yet freed: a pointer is looked up here before its header is
// read, so a foreign pointer is refused without touching the memory in front of it.
struct Blocks {
    std::mutex lock;
    std::unordered_set<const void*> live;
};

Blocks& blocks() {
    static auto* b = new Blocks;
    return *b;
}

BlockHeader* headerOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

// The header of one of our live blocks, else null; with `forget` the block leaves the set.
BlockHeader* ownBlock(void* block, bool forget) {
    if (!block) return nullptr;
    auto& b = blocks();
    std::lock_guard guard(b.lock);
    auto it = b.live.find(block);
    if (it == b.live.end() || headerOf(block)->magic != kBlockMagic) return nullptr;
    if (forget) b.live.erase(it);
    return headerOf(block);
}

void* remember(BlockHeader* header, SIZE_T bytes) {
    header->magic = kBlockMagic;
    header->bytes = bytes;
    void* block = header + 1;
    auto& b = blocks();
    std::lock_guard guard(b.lock);
    b.live.insert(block);
    return block;
}

// Whether [begin, end) lies in writable mappings of this process, as the kernel lists them.
bool writableRange(uintptr_t begin, uintptr_t end) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t covered = begin;
    while (std::getline(maps, line) && covered < end) {
        unsigned long long low, high;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &low, &high, perms) != 3) continue;
        if (high <= covered) continue;
        if (low > covered || perms[1] != 'w') return false;  // a gap or a read-only mapping
        covered = static_cast<uintptr_t>(high);
    }
    return covered >= end;
}

}  // namespace
}  // namespace taskrt

using namespace taskrt;

extern "C" {

LPCRITICAL_SECTION* AuSrvcCSCreate(LPCRITICAL_SECTION* section) {
    if (!section) return nullptr;
    *section = new (std::nothrow) CRITICAL_SECTION;
    if (!*section) return nullptr;
    InitializeCriticalSection(*section);
    return section;
}

void AuSrvcCSDelete(LPCRITICAL_SECTION section) {
    if (!section) return;
    DeleteCriticalSection(section);
    delete section;
}

void AuSrvcCSEnter(LPCRITICAL_SECTION section) {
    if (section) EnterCriticalSection(section);
}

void AuSrvcCSLeave(LPCRITICAL_SECTION section) {
    if (section) LeaveCriticalSection(section);
}

LPVOID AuSrvcMemAlloc(UINT, SIZE_T bytes) {
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* header = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + bytes));
    return header ? remember(header, bytes) : nullptr;
}

LPVOID AuSrvcMemReAlloc(LPVOID block, SIZE_T bytes) {
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* header = ownBlock(block, true);
    if (!header) return nullptr;
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + bytes));
    if (!moved) {  // the old block stays valid
        remember(header, header->bytes);
        return nullptr;
    }
    return remember(moved, bytes);
}

LONG AuSrvcMemFree(LPVOID block) {
    BlockHeader* header = ownBlock(block, true);
    if (!header) return AUSRVC_FAILURE;
    header->magic = 0;
    std::free(header);
    return 0;
}

BOOL AuSrvcIsBadWritePtr(LPVOID pointer, SIZE_T bytes) {
    if (!pointer) return TRUE;
    auto begin = reinterpret_cast<uintptr_t>(pointer);
    if (bytes == 0) return FALSE;
    if (bytes > UINTPTR_MAX - begin) return TRUE;
    return writableRange(begin, begin + bytes) ? FALSE : TRUE;
}

}  // extern "C"
