// Loading modules, their attach/detach hooks, exports and resources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::readFile;
using testing_support::TempHome;

// Loads a test plugin, follows its attach and detach through a log file, and reads its exports,
// path, strings and version data. The first test depends on order: each load adds a reference that
// a later free has to give back. The second test reads the version block straight from the file,
// without loading the module.
TEST(Modules, LoadFindAndFreeWithHooks) {
    TempHome home;
    std::string log = home.path() + "/hooks.log";
    // Both variables are set before the first load, because the attach line is expected in this
    // log right after it.
    setenv("TESTMOD_LOG", log.c_str(), 1);
    setenv("PORTWISE_INSTALL_DIR", (testing_support::binFolder() + "/testplugins").c_str(), 1);

    HMODULE module =
        LoadLibraryA("TESTMOD.MON");  // file names ignore case on Windows; ours match exactly
    if (!module) module = LoadLibraryA("testmod.mon");
    ASSERT_NE(module, nullptr);
    // A second load returns the same handle and does not run the attach hook again, but it does
    // add a reference, so two frees are needed below.
    EXPECT_EQ(LoadLibraryA("testmod.mon"), module);
    EXPECT_EQ(readFile(log), "attach\n");

    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "testmodAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "RegOpenKeyExA"), nullptr);  // a dependency's, not its own
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    ASSERT_GT(n, 0u);
    std::string windowsPath(path, n);
    EXPECT_EQ(windowsPath.substr(windowsPath.rfind('\\') + 1), "testmod.mon");
    // A buffer that is too small gives its own size as the result: 5, with four characters and a
    // terminator stored.
    EXPECT_EQ(GetModuleFileNameA(module, path, 5), 5u);  // cut and terminated
    EXPECT_EQ(std::strlen(path), 4u);
    EXPECT_EQ(GetModuleHandleA("TESTMOD.MON"), module);

    char text[32];
    // The count leaves out the terminator: 5 for "seven", and 2 when only three bytes are
    // available. An unknown id gives 0.
    EXPECT_EQ(LoadStringA(module, 7, text, sizeof text), 5);
    EXPECT_STREQ(text, "seven");
    EXPECT_EQ(LoadStringA(module, 7, text, 3), 2);
    EXPECT_STREQ(text, "se");
    EXPECT_EQ(LoadStringA(module, 999, text, sizeof text), 0);
    WCHAR wide[8];
    EXPECT_EQ(LoadStringW(module, 402, wide, 8), 3);
    EXPECT_EQ(std::u16string(wide), u"日本語");

    // The first free only drops the count from two to one, so no detach is logged until the
    // second. By the third the handle is no longer valid.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(readFile(log), "attach\n");
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(readFile(log), "attach\ndetach\n");
    EXPECT_FALSE(FreeLibrary(module));

    EXPECT_EQ(LoadLibraryA("nothing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    unsetenv("PORTWISE_INSTALL_DIR");
    unsetenv("TESTMOD_LOG");
}

TEST(Modules, VersionInformation) {
    std::string path = testing_support::binFolder() + "/testplugins/testmod.mon";
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));

    void* p = nullptr;
    UINT len = 0;
    // The returned pointer points into the block, so the block must outlive its use.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &p, &len));
    auto* fixed = static_cast<VS_FIXEDFILEINFO*>(p);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each half packs two 16-bit numbers, so the two values together read as version 2.0.5.1.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00050001u);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &p, &len));
    EXPECT_EQ(len, 4u);
    WORD translation[2];
    std::memcpy(translation, p, 4);
    // These two numbers name the string table used below: 0x0409 and 1200, which is 0x04b0, form
    // "040904b0".
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);
    ASSERT_TRUE(
        VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileDescription", &p, &len));
    EXPECT_STREQ(static_cast<char*>(p), "Test module");
    // The hexadecimal table name is also matched in upper case.
    ASSERT_TRUE(
        VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\ProductVersion", &p, &len));
    EXPECT_STREQ(static_cast<char*>(p), "2.0.0.0");
    EXPECT_FALSE(
        VerQueryValueA(block.data(), "\\StringFileInfo\\041104b0\\FileDescription", &p, &len));
    EXPECT_EQ(GetFileVersionInfoSizeA("/nonexistent.dll", nullptr), 0u);
}

}  // namespace
