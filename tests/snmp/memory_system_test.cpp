// Memory blocks and the writable-memory check, critical sections, and the system functions:
// tick count, byte order, system version, registry values.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "snmp/taskrt/taskrt.h"
#include "test_home.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/system.h"

namespace {

// Filling the block with 0xAB before growing it makes a moved block that was not copied show up,
// since fresh memory would read as zero. The growth from 64 bytes to 1 MiB is large enough that
// the block will probably move. Only the first 64 bytes are checked afterwards; nothing is
// asserted about the added part.
TEST(Memory, BlocksAreZeroedResizeAndFreeOnce) {
    auto* block = static_cast<unsigned char*>(AuSrvcMemAlloc(0, 64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0);
    std::memset(block, 0xAB, 64);
    auto* grown = static_cast<unsigned char*>(AuSrvcMemReAlloc(block, 1 << 20));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(grown[i], 0xAB);
    EXPECT_EQ(AuSrvcMemFree(grown), 0);
    // Nothing is allocated between the two frees, so the address cannot have become a valid block
    // again.
    EXPECT_EQ(AuSrvcMemFree(grown), AUSRVC_FAILURE) << "freed twice";
}

TEST(Memory, ForeignPointersAreRefused) {
    void* ours = AuSrvcMemAlloc(0, 32);
    void* heap = std::malloc(32);
    int local = 0;
    // Null, a malloc block, a stack variable and an address 16 bytes inside a live block: only the
    // exact start of a live block may be accepted.
    void* foreign[] = {nullptr, heap, &local, static_cast<char*>(ours) + 16};
    for (void* p : foreign) {
        EXPECT_EQ(AuSrvcMemFree(p), AUSRVC_FAILURE) << p;
        EXPECT_EQ(AuSrvcMemReAlloc(p, 64), nullptr) << p;
    }
    // The refused calls must have left both blocks alone, so each is still released here by its
    // own allocator.
    std::free(heap);
    EXPECT_EQ(AuSrvcMemFree(ours), 0);
}

TEST(Memory, WritablePointersAreToldFromOthers) {
    long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // Two adjacent pages, the second made read-only, give a range that can cross the border. With
    // 4096-byte pages, `pages + 4095` for 2 bytes covers the last writable byte and the first
    // read-only one.
    ASSERT_EQ(mprotect(pages + page, page, PROT_READ), 0);
    struct Case {
        void* pointer;
        SIZE_T bytes;
        BOOL bad;
    } cases[] = {
        {nullptr, 1, TRUE},          {pages, static_cast<SIZE_T>(page), FALSE},
        {pages + page - 1, 2, TRUE},  // runs into the read-only page
        {pages + page, 1, TRUE},     {const_cast<char*>("literal"), 1, TRUE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AuSrvcIsBadWritePtr(c.pointer, c.bytes), c.bad) << c.pointer << " " << c.bytes;
    munmap(pages, 2 * page);
    EXPECT_TRUE(AuSrvcIsBadWritePtr(pages, 1)) << "unmapped";
}

TEST(CriticalSections, CreateEnterLeaveDeleteAndNullIsNothing) {
    LPCRITICAL_SECTION section = nullptr;
    // The new section is stored through the argument and the same argument is returned, so the
    // result is compared with `&section` and not with the section.
    ASSERT_EQ(AuSrvcCSCreate(&section), &section);
    ASSERT_NE(section, nullptr);
    AuSrvcCSEnter(section);
    AuSrvcCSEnter(section);  // recursive, as a Windows section
    AuSrvcCSLeave(section);
    AuSrvcCSLeave(section);
    AuSrvcCSDelete(section);
    AuSrvcCSEnter(nullptr);
    AuSrvcCSLeave(nullptr);
    AuSrvcCSDelete(nullptr);
    EXPECT_EQ(AuSrvcCSCreate(nullptr), nullptr);
}

TEST(SystemFunctions, TheTickCountIsNeverZero) {
    struct Case {
        uint64_t clock;
        // The low 32 bits of the clock, with 0 replaced by 1: 1 << 32 truncates to 0 and gives 1,
        // while (1 << 32) + 7 gives 7.
        DWORD expected;
    } cases[] = {{0, 1}, {1ull << 32, 1}, {5, 5}, {(1ull << 32) + 7, 7}};
    for (const Case& c : cases) {
        winplat::ManualTickSource clock(c.clock);
        winplat::setTickSource(&clock);
        EXPECT_EQ(AuSrvcGetTickCount(), c.expected) << c.clock;
    }
    // Each clock lives only for its loop pass, so the source must not keep pointing at the last
    // one.
    winplat::setTickSource(nullptr);
}

TEST(SystemFunctions, ByteOrderPutsTheHighByteFirst) {
    WORD word = AuSrvcChgWordH2N(0x1234);
    DWORD dword = AuSrvcChgDWordH2N(0x12345678);
    // Comparing the bytes in memory keeps the check independent of the host: a little-endian
    // machine holds the converted word as the value 0x3412.
    const unsigned char wordBytes[] = {0x12, 0x34}, dwordBytes[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(std::memcmp(&word, wordBytes, 2), 0);
    EXPECT_EQ(std::memcmp(&dword, dwordBytes, 4), 0);
    EXPECT_EQ(AuSrvcChgWordN2H(word), 0x1234);
    EXPECT_EQ(AuSrvcChgDWordN2H(dword), 0x12345678u);
}

TEST(SystemFunctions, OsVersionAsTheSystemReportsIt) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwPlatformId = VER_PLATFORM_WIN32_NT;
    info.dwMajorVersion = 5;
    info.dwMinorVersion = 1;
    winplat::setVersionInfo(&info);
    // The 9s differ from every expected value, so an output left unwritten is noticed.
    DWORD platform = 9, major = 9, minor = 9;
    ASSERT_EQ(AuSrvcGetOsVersion(&platform, &major, &minor), 0);
    EXPECT_EQ(platform, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 1u);
    winplat::setVersionInfo(nullptr);
    EXPECT_EQ(AuSrvcGetOsVersion(&platform, nullptr, &minor), AUSRVC_FAILURE);
}

TEST(SystemFunctions, RegistryValuesAreReadAndMissingOnesFail) {
    testing_support::TempHome home;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Snmp", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Four different bytes, so a swapped or partial copy cannot compare equal.
    DWORD written = 0x01020304;
    ASSERT_EQ(RegSetValueExA(key, "Window", 0, REG_DWORD, reinterpret_cast<BYTE*>(&written),
                             sizeof written),
              ERROR_SUCCESS);
    RegCloseKey(key);
    DWORD type = 0, value = 0, size = sizeof value;
    ASSERT_EQ(AuSrvcGetRegValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Snmp", "Window", &type,
                                reinterpret_cast<BYTE*>(&value), &size),
              0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, written);
    // First a missing value under an existing key, then a missing key asked for a value name that
    // exists elsewhere.
    EXPECT_EQ(AuSrvcGetRegValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Snmp", "Missing", &type,
                                reinterpret_cast<BYTE*>(&value), &size),
              AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcGetRegValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", "Window", &type,
                                reinterpret_cast<BYTE*>(&value), &size),
              AUSRVC_FAILURE);
}

}  // namespace
