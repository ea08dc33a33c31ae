// The registry store: shared across processes, case-insensitive, with the Win32 results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::runProgram;
using testing_support::TempHome;

// Exercises the registry calls on a store kept in a fresh home for each test. Keys are created
// through the fixture or by a helper program, then reached again by other spellings, other
// processes or the print monitor callbacks, which must all see the same data. Statuses are
// compared exactly, since callers branch on them. Size arguments work in both directions: they
// carry the buffer's capacity in and the stored length out, so they are set again before reuse.
class Registry : public ::testing::Test {
protected:
    // Uses EXPECT because ASSERT cannot return from a function that has a result, so a failed
    // create still returns to the caller. The caller has to close the key.
    HKEY create(const char* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }
    // A failed ASSERT leaves only this helper, and the calling test goes on. The value is a
    // by-value parameter, so its address is good for the length of the call.
    static void setDword(HKEY key, const char* name, DWORD v) {
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                  ERROR_SUCCESS);
    }
    TempHome home;
};

TEST_F(Registry, ValuesWrittenByAnotherProcessReadBackUnderOtherCase) {
    auto run = runProgram("winplat_probe", {"reg-write"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "created\n");

    HKEY key;
    // Only backslashes separate keys. The last part, with its colon and forward slashes, is one
    // key name and is found here in a different case from the one it was written in.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\PROBE\\HTTP://HOST:631/IPP/PRINT", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    char text[32];
    DWORD type = 0, size = sizeof text;
    ASSERT_EQ(RegQueryValueExA(key, "name", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(text, "Grüße");
    // The size is in bytes with the terminator: five letters, two of which take two bytes in
    // UTF-8, make 7 + 1 = 8.
    EXPECT_EQ(size, sizeof("Grüße"));

    WCHAR wide[16];
    // The previous query overwrote size with 8, so it must be set back to the full capacity of
    // this buffer.
    size = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(key, u"NAME", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"Grüße");
    EXPECT_EQ(size, 2u * 5 + 2);  // stored as UTF-16 with its terminator

    DWORD count = 0;
    size = sizeof count;
    ASSERT_EQ(
        RegQueryValueExA(key, "COUNT", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(count, 42u);

    BYTE blob[8];
    size = sizeof blob;
    ASSERT_EQ(RegQueryValueExA(key, "blob", nullptr, &type, blob, &size), ERROR_SUCCESS);
    // The data contains a zero byte, so its length can come only from size, not from a terminator.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::vector<BYTE>(blob, blob + 5), (std::vector<BYTE>{1, 2, 3, 0, 255}));

    char name[64];
    // Goes in as the room including the terminator and comes out as the length without it.
    DWORD cch = sizeof name;
    HKEY probe;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Probe", 0, KEY_READ, &probe),
              ERROR_SUCCESS);
    ASSERT_EQ(RegEnumKeyExA(probe, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "http://host:631/ipp/print");  // the slashes belong to the name
    EXPECT_EQ(cch, std::strlen(name));
    RegCloseKey(probe);
    RegCloseKey(key);

    // The key now exists, so the same program reports that it opened the key rather than created
    // it.
    run = runProgram("winplat_probe", {"reg-write"});
    EXPECT_EQ(run.out, "opened\n");
}

TEST_F(Registry, QueryResultsFollowWin32) {
    HKEY key = create("SOFTWARE\\Test");
    const char text[] = "0123456789";
    ASSERT_EQ(
        RegSetValueExA(key, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
        ERROR_SUCCESS);

    DWORD size = 0;
    // A null buffer asks only for the size and succeeds: ten digits and the terminator make 11.
    EXPECT_EQ(RegQueryValueExA(key, "Text", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof text);
    char small[4];
    // With room for 4 bytes the call fails but still stores the full 11, so a caller can allocate
    // that much and try again.
    size = sizeof small;
    EXPECT_EQ(
        RegQueryValueExA(key, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    HKEY missing;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    // A leading backslash, like the doubled one below, makes an empty path component. That counts
    // as a malformed path and not as a missing key.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, KEY_READ, &missing),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Test", 0, KEY_READ, &missing),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "x", 0, KEY_READ, &missing),
              ERROR_INVALID_HANDLE);
    // A REG_DWORD is four bytes long, so a length of 2 is refused.
    DWORD bad = 1;
    EXPECT_EQ(RegSetValueExA(key, "Short", 0, REG_DWORD, reinterpret_cast<BYTE*>(&bad), 2),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(Registry, EnumerationOrderAndSizes) {
    HKEY ports = create("SOFTWARE\\Ports");
    for (const char* name : {"beta", "Alpha", "gamma"})
        RegCloseKey(create((std::string("SOFTWARE\\Ports\\") + name).c_str()));
    std::vector<std::string> keys;
    char name[16];
    for (DWORD i = 0;; ++i) {
        // Set again on each round, because the call replaces it with the length of the name found.
        // Left alone, a short name would shrink the room for the next one.
        DWORD cch = sizeof name;
        LSTATUS s = RegEnumKeyExA(ports, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        // This is the only normal way out. Any other failure stops the test at the assertion, so
        // the loop cannot run forever.
        if (s == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(s, ERROR_SUCCESS);
        keys.push_back(name);
    }
    // Subkeys come back sorted by name, although beta was created first.
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // "Alpha" needs six characters with its terminator, so room for three is too little.
    DWORD cch = 3;
    EXPECT_EQ(RegEnumKeyExA(ports, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);

    // Values keep the order they were first written in, also after an update.
    setDword(ports, "Second", 2);
    setDword(ports, "First", 1);
    // Matches the existing value despite the case. It keeps its first place in the order but takes
    // the new data and the new spelling, as the list below shows.
    setDword(ports, "SECOND", 3);
    std::vector<std::string> values;
    for (DWORD i = 0;; ++i) {
        DWORD nameCch = sizeof name, data = 0, dataSize = sizeof data, type = 0;
        LSTATUS s = RegEnumValueA(ports, i, name, &nameCch, nullptr, &type,
                                  reinterpret_cast<BYTE*>(&data), &dataSize);
        if (s == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(s, ERROR_SUCCESS);
        values.push_back(std::string(name) + "=" + std::to_string(data));
    }
    EXPECT_EQ(values, (std::vector<std::string>{"SECOND=3", "First=1"}));

    DWORD subKeys = 0, maxSubKey = 0, valueCount = 0;
    ASSERT_EQ(RegQueryInfoKeyW(ports, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &valueCount, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    // The longest name is counted without a terminator: 5, for "Alpha" and "gamma".
    EXPECT_EQ(maxSubKey, 5u);
    EXPECT_EQ(valueCount, 2u);
    RegCloseKey(ports);
}

TEST_F(Registry, DeletingKeys) {
    DWORD disposition = 0;
    // This handle stays open through the deletions below, so that the test can see what it does
    // once its key is gone.
    HKEY port = create("SOFTWARE\\Ports\\lp1", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(create("SOFTWARE\\Ports\\lp1\\Timeouts"));
    setDword(port, "Protocol", 1);

    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ports\\lp1"),
              ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ports\\LP1\\timeouts"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(port, "protocol"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(port, "protocol"), ERROR_FILE_NOT_FOUND);
    // Creates two levels in one call, so the tree delete has to go deeper than the direct subkeys.
    // The plain delete above was refused because of a single one.
    RegCloseKey(create("SOFTWARE\\Ports\\lp1\\ErrorEnv\\Deep"));
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ports\\lp1"), ERROR_SUCCESS);

    DWORD v = 0, size = 4;
    // The handle outlives its key. Queries through it report the deletion, yet it must still be
    // closed, and only the second close finds it invalid.
    EXPECT_EQ(RegQueryValueExA(port, "x", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(port), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(port), ERROR_INVALID_HANDLE);
}

// A print monitor reaches its settings through a table of callbacks instead of the registry calls.
// The test writes through one and reads through the other to show that both work on the same keys.
TEST_F(Registry, MonitorCallbacksWorkOnTheSameStore) {
    const MONITORREG* reg = winplat::monitorRegistryCallbacks();
    ASSERT_EQ(reg->cbSize, sizeof(MONITORREG));
    HKEY rootKey = create("SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Test Monitor");
    // The callbacks take plain handles, and a key opened by the ordinary calls is passed as one.
    // The spooler handle is a made-up value that the test only hands on.
    auto root = reinterpret_cast<HANDLE>(rootKey);
    HANDLE spooler = reinterpret_cast<HANDLE>(0x5);
    HANDLE port = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(reg->fpCreateKey(root, u"Ports\\lpr_1", 0, KEY_ALL_ACCESS, nullptr, &port,
                               &disposition, spooler),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    const char16_t server[] = u"printer.example";
    // The length is in bytes: 15 characters and a terminator at two bytes each make 32.
    ASSERT_EQ(reg->fpSetValue(port, u"Server Name", REG_SZ, reinterpret_cast<const BYTE*>(server),
                              sizeof server, spooler),
              ERROR_SUCCESS);
    reg->fpCloseKey(port, spooler);

    HKEY viaApi;
    // The key made by the callback is found under the same root by the narrow call, again in
    // another case.
    ASSERT_EQ(RegOpenKeyExA(rootKey, "PORTS\\LPR_1", 0, KEY_READ, &viaApi), ERROR_SUCCESS);
    char text[32];
    DWORD size = sizeof text;
    ASSERT_EQ(RegQueryValueExA(viaApi, "server name", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "printer.example");
    RegCloseKey(viaApi);

    HANDLE ports = nullptr;
    ASSERT_EQ(reg->fpOpenKey(root, u"Ports", KEY_READ, &ports, spooler), ERROR_SUCCESS);
    WCHAR name[16];
    // Counts characters and not bytes, so it is 16 although the buffer takes 32 bytes.
    DWORD cch = 16;
    ASSERT_EQ(reg->fpEnumKey(ports, 0, name, &cch, nullptr, spooler), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"lpr_1");
    // Index 1 is past the only subkey, which ends the enumeration in the same way as in the
    // ordinary calls.
    EXPECT_EQ(reg->fpEnumKey(ports, 1, name, &cch, nullptr, spooler), ERROR_NO_MORE_ITEMS);
    // The key is named relative to its open parent, so ports must stay open until this call is
    // done.
    EXPECT_EQ(reg->fpDeleteKey(ports, u"lpr_1", spooler), ERROR_SUCCESS);
    reg->fpCloseKey(ports, spooler);
    RegCloseKey(rootKey);
}

}  // namespace
