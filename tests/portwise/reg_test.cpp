// "portwise reg" as a person uses it: a separate process on the instance's registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;

// The registry test below spells this path out twice more, in mixed case and without the root for
// RegOpenKeyExA, so a change here must be made there too.
const std::string kMonitor =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";

// googletest builds a new fixture for each test, so each starts with its own TempHome. Within a
// test, every reg call is a new process, so a value set by one call and read by the next must have
// been stored outside the process.
class Reg : public ::testing::Test {
protected:
    // The vector is taken by value, so putting "reg" in front leaves the caller's list as it was.
    RunResult reg(std::vector<std::string> args) {
        args.insert(args.begin(), "reg");
        return runProgram("portwise", args);
    }
    TempHome home;
};

TEST_F(Reg, SetGetListExportDelete) {
    // Only backslashes separate keys: the whole URL, slashes included, is one key below Ports, as
    // the export further down shows.
    const std::string port = kMonitor + "\\Ports\\http://host:631/ipp/print";
    // The order matters, since the list check expects Viewer before JobsInterval. The inputs
    // differ from what is printed back: 0x0a returns as 10, and "01 ff,2a", with its mixed
    // separators, as the three bytes 01,ff,2a.
    for (auto& args : std::vector<std::vector<std::string>>{
             {"set", kMonitor, "Viewer", "sz", "jobwatch.exe"},
             {"set", kMonitor, "JobsInterval", "dword", "0x0a"},
             {"set", port, "Server Name", "sz", "Grüße \"q\""},
             {"set", port, "Blob", "binary", "01 ff,2a"},
         }) {
        auto r = reg(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    EXPECT_EQ(reg({"get", kMonitor, "jobsinterval"}).out, "10\n");
    EXPECT_EQ(reg({"get",
                   "hkey_local_machine\\system\\CURRENTCONTROLSET\\control\\print\\monitors\\tarel "
                   "portwise 2.0",
                   "VIEWER"})
                  .out,
              "jobwatch.exe\n");
    // Subkeys come first, each with a trailing backslash, then the values as name, type and data
    // split by tabs.
    EXPECT_EQ(reg({"list", kMonitor}).out,
              "Ports\\\nViewer\tREG_SZ\tjobwatch.exe\nJobsInterval\tREG_DWORD\t10\n");
    // Ports has no values of its own but still gets its header line. Quotes inside a string come
    // out escaped.
    EXPECT_EQ(reg({"export", kMonitor + "\\Ports"}).out, "[" + kMonitor +
                                                             "\\Ports]\n\n"
                                                             "[" +
                                                             kMonitor +
                                                             "\\Ports\\http://host:631/ipp/print]\n"
                                                             "\"Server Name\"=\"Grüße \\\"q\\\"\"\n"
                                                             "\"Blob\"=hex:01,ff,2a\n\n");

    // What the tool wrote is what the suite reads.
    HKEY key;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0", 0,
                      KEY_READ, &key),
        ERROR_SUCCESS);
    // The size goes in as the room available, four bytes for a DWORD. Starting interval at 0 makes
    // a failed query show up as a mismatch with 10.
    DWORD interval = 0, size = 4;
    RegQueryValueExA(key, "JobsInterval", nullptr, nullptr, reinterpret_cast<BYTE*>(&interval),
                     &size);
    EXPECT_EQ(interval, 10u);
    RegCloseKey(key);

    EXPECT_EQ(reg({"delete", port, "Blob"}).exitCode, 0);
    EXPECT_EQ(reg({"get", port, "Blob"}).exitCode, 1);
    EXPECT_EQ(reg({"delete", kMonitor + "\\Ports"}).exitCode, 0);  // with everything below it
    // The recursive delete stops at Ports: the values on its parent key remain.
    EXPECT_EQ(reg({"list", kMonitor}).out,
              "Viewer\tREG_SZ\tjobwatch.exe\nJobsInterval\tREG_DWORD\t10\n");
}

TEST_F(Reg, ClearErrorsAndExitCodes) {
    // Code 1 means a well-formed request whose key is missing, 2 a request refused as malformed or
    // not allowed. The error is the whole text of stderr, compared exactly.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string error;
    } cases[] = {
        {{"get", "HKLM\\Missing", "x"}, 1, "portwise: cannot open HKLM\\Missing: not found\n"},
        {{"list", "SOFTWARE\\x"},
         2,
         "portwise: bad key path 'SOFTWARE\\x': it must start with HKLM\\, HKCU\\, HKU\\ or "
         "HKCR\\\n"},
        {{"list", "HKLM\\a\\\\b"}, 2, "portwise: bad key path 'HKLM\\a\\\\b': empty key name\n"},
        {{"set", "HKLM\\a", "v", "qword", "1"},
         2,
         "portwise: bad value type 'qword': use sz, dword or binary\n"},
        {{"set", "HKLM\\a", "v", "dword", "-1"},
         2,
         "portwise: bad dword '-1': give a number from 0 to 4294967295 (decimal or 0x hex)\n"},
        {{"set", "HKLM\\a", "v", "dword", "4294967296"},
         2,
         "portwise: bad dword '4294967296': give a number from 0 to 4294967295 (decimal or 0x "
         "hex)\n"},
        {{"set", "HKLM\\a", "v", "binary", "0g"},
         2,
         "portwise: bad binary '0g': give hex bytes such as 01ff or \"01 ff\"\n"},
        {{"delete", "HKLM"}, 2, "portwise: a root key cannot be deleted\n"},
    };
    for (auto& c : cases) {
        auto r = reg(c.args);
        // The label reads two arguments, so every row needs at least two.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.error);
    }
    // The largest DWORD, one below the 4294967296 refused above; it must print back as unsigned,
    // not as -1.
    EXPECT_EQ(reg({"set", "HKLM\\a", "v", "dword", "4294967295"}).exitCode, 0);
    EXPECT_EQ(reg({"get", "HKLM\\a", "v"}).out, "4294967295\n");
    EXPECT_EQ(reg({"frobnicate"}).exitCode, 2);
    // Called directly because reg() would put "reg" in front of the empty list.
    EXPECT_EQ(runProgram("portwise", {}).exitCode, 2);
}

}  // namespace
