// Profiles in clear and scrambled form: round trips, numbered sections and keys, struct values,
// the default profile in the library's folder, and trace lines into the process's log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "snmp/taskrt/taskrt.h"
#include "test_home.h"
#include "win/log.h"

namespace {

using testing_support::readFile;
using testing_support::writeFile;

// An instance of its own whose install folder (the library's folder) is a temporary one.
class Profiles : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the form: true prepares a scrambled file, false leaves the file to be
    // created by the first write. The environment variable holds for the whole process, so
    // TearDown has to remove it again.
    void SetUp() override {
        setenv("PORTWISE_INSTALL_DIR", home.path().c_str(), 1);
        file = home.path() + "/settings.ini";
        if (GetParam()) {
            ASSERT_TRUE(taskrt::makeScrambledProfile(file.c_str()));
        }
    }
    void TearDown() override { unsetenv("PORTWISE_INSTALL_DIR"); }
    std::string read(const char* section, const char* key, const char* fallback = "none") {
        char buffer[128];
        AuSrvcGetPrivateProfileString(section, key, fallback, buffer, sizeof buffer, file.c_str());
        return buffer;
    }
    testing_support::TempHome home;
    std::string file;
};

TEST_P(Profiles, WhatIsWrittenIsReadBackWithoutRegardToCase) {
    const char* f = file.c_str();
    ASSERT_TRUE(AuSrvcWritePrivateProfileString("Snmp", "Community", "public 2", f));
    ASSERT_TRUE(AuSrvcWritePrivateProfileInt("Snmp", "Retry", -3, f));
    EXPECT_EQ(read("SNMP", "community"), "public 2");
    // The getter returns an unsigned number, so a stored -3 has to be cast back to INT before it
    // compares equal.
    EXPECT_EQ(static_cast<INT>(AuSrvcGetPrivateProfileInt("snmp", "RETRY", 7, f)), -3);
    EXPECT_EQ(AuSrvcGetPrivateProfileInt("Snmp", "Missing", 7, f), 7u);
    EXPECT_EQ(read("Snmp", "Missing", "fallback"), "fallback");

    ASSERT_TRUE(AuSrvcWritePrivateProfileString("Dev", "Port03", "9100", f));
    // The numbered form builds the key from its base and a two-digit number: "Port" with 3 finds
    // "Port03".
    EXPECT_EQ(AuSrvcGetPrivateProfileIntCf("Dev", "Port", 3, 0, f), 9100u);
    char buffer[16];
    AuSrvcGetPrivateProfileStringCf("Dev", "Port", 3, "", buffer, sizeof buffer, f);
    EXPECT_STREQ(buffer, "9100");

    // The bytes include a zero and values above 0x7F, so the round trip fails if the data is
    // handled as a C string or sign-extended on its way through the text form.
    const unsigned char record[] = {0x00, 0x7F, 0x80, 0xFF, 0x12};
    unsigned char back[sizeof record] = {};
    ASSERT_TRUE(AuSrvcWritePrivateProfileStruct("Snmp", "Record", record, sizeof record, f));
    ASSERT_TRUE(AuSrvcGetPrivateProfileStruct("Snmp", "Record", back, sizeof back, f));
    EXPECT_EQ(0, std::memcmp(record, back, sizeof record));
    EXPECT_FALSE(AuSrvcGetPrivateProfileStruct("Snmp", "Record", back, sizeof back - 1, f))
        << "a size that does not match";
    // Three hex pairs: data 00 and FF, then the checksum 00. The size fits the two bytes asked
    // for, but the bytes add up to FF, so it is the checksum alone that makes the read fail.
    ASSERT_TRUE(AuSrvcWritePrivateProfileString("Snmp", "Record", "00FF00", f));
    EXPECT_FALSE(AuSrvcGetPrivateProfileStruct("Snmp", "Record", back, 2, f)) << "bad checksum";

    // A null value deletes the key, after which the getter falls back to its default of 7.
    ASSERT_TRUE(AuSrvcWritePrivateProfileString("Snmp", "Retry", nullptr, f));
    EXPECT_EQ(AuSrvcGetPrivateProfileInt("Snmp", "Retry", 7, f), 7u) << "removed";
}

TEST_P(Profiles, WritesWithoutSectionKeyOrFileLeaveTheFileAlone) {
    // Taken before the refused writes and compared byte for byte after them. In the scrambled run
    // it holds what makeScrambledProfile wrote, so damage to that would show as well.
    std::string before = readFile(file);
    const char* f = file.c_str();
    const unsigned char data[] = {1};
    EXPECT_FALSE(AuSrvcWritePrivateProfileString("Snmp", "", "x", f));
    EXPECT_FALSE(AuSrvcWritePrivateProfileString("", "Key", "x", f));
    EXPECT_FALSE(AuSrvcWritePrivateProfileString("Snmp", "Key", "x", ""));
    EXPECT_FALSE(AuSrvcWritePrivateProfileInt("Snmp", nullptr, 1, f));
    EXPECT_FALSE(AuSrvcWritePrivateProfileStruct(nullptr, "Key", data, 1, f));
    EXPECT_EQ(readFile(file), before);
}

INSTANTIATE_TEST_SUITE_P(ClearAndScrambled, Profiles, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Scrambled" : "Clear"; });

TEST(ScrambledProfiles, NamesAndValuesAreStoredScrambledAndReadInClear) {
    testing_support::TempHome home;
    std::string file = home.path() + "/settings.dat";
    ASSERT_TRUE(taskrt::makeScrambledProfile(file.c_str()));
    ASSERT_TRUE(AuSrvcWritePrivateProfileString("System", "SNMPWindowSize", "12", file.c_str()));
    std::string stored = readFile(file);
    EXPECT_EQ(stored.find("System"), std::string::npos);
    EXPECT_EQ(stored.find("SNMPWindowSize"), std::string::npos);
    // Key and value are scrambled separately and joined by a clear "=". The search works because
    // the same text gives the same scrambled form each time.
    EXPECT_NE(stored.find(taskrt::scrambleProfileText("SNMPWindowSize") + "=" +
                          taskrt::scrambleProfileText("12")),
              std::string::npos);

    // A file prepared by hand in the scrambled form.
    std::string byHand = home.path() + "/byhand.dat";
    // The SSDATA section with its VERSION key is the marker that makes the reader treat the file
    // as scrambled. Brackets, equals signs and line ends stay clear; just the names and values
    // between them are scrambled.
    writeFile(byHand, "[" + taskrt::scrambleProfileText("SSDATA") + "]\n" +
                          taskrt::scrambleProfileText("VERSION") + "=" +
                          taskrt::scrambleProfileText("0x0200") + "\n[" +
                          taskrt::scrambleProfileText("Snmp") + "]\n" +
                          taskrt::scrambleProfileText("Logging") + "=" +
                          taskrt::scrambleProfileText("-15") + "\n");
    EXPECT_EQ(static_cast<INT>(AuSrvcGetPrivateProfileInt("Snmp", "Logging", 0, byHand.c_str())),
              -15);
    // The same text without the marker is a clear file with other names.
    std::string unmarked = home.path() + "/unmarked.dat";
    // Without the marker the names are compared as they stand, so "Logging" matches nothing and
    // the default 0 comes back instead of the stored 1.
    writeFile(unmarked, "[" + taskrt::scrambleProfileText("Snmp") + "]\n" +
                            taskrt::scrambleProfileText("Logging") + "=1\n");
    EXPECT_EQ(AuSrvcGetPrivateProfileInt("Snmp", "Logging", 0, unmarked.c_str()), 0u);
}

TEST(DefaultProfile, LivesInTheLibrarysFolderWithNumberedSections) {
    testing_support::TempHome home;
    // Set before AuSrvcStartup, so that the library works in the temporary folder from its start.
    setenv("PORTWISE_INSTALL_DIR", home.path().c_str(), 1);
    ASSERT_EQ(AuSrvcStartup(), 0);
    ASSERT_TRUE(AuSrvcWriteProfileString("Dev03", "ProductName", "Laser 5"));
    ASSERT_TRUE(AuSrvcWriteProfileInt("System", "SNMPWindowSize", 4));
    EXPECT_NE(readFile(home.path() + "/auvdc.dat").find("ProductName=Laser 5"), std::string::npos);
    char buffer[32];
    // Section "Dev" with number 3 leads to the "Dev03" written above, and the key is found
    // although its case differs.
    AuSrvcGetProfileStringEx("Dev", 3, "productname", "", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Laser 5");
    EXPECT_EQ(AuSrvcGetProfileIntEx("Dev", 3, "Missing", 9), 9u);
    EXPECT_EQ(AuSrvcGetProfileInt("System", "SNMPWindowSize", 0), 4u);

    char path[MAX_PATH];
    ASSERT_TRUE(AuSrvcPrivateIntializeProfile("prophub.ini", path, 0));
    EXPECT_EQ(std::string(path), home.path() + "/prophub.ini");
    // A name has to be a plain file name, so that the resulting path stays directly in the
    // library's folder. Separators of both kinds, a parent reference, a drive prefix and an empty
    // name are refused.
    for (const char* outside : {"../prophub.ini", "sub/x.ini", "a\\b.ini", "..", "", "c:x.ini"})
        EXPECT_FALSE(AuSrvcPrivateIntializeProfile(outside, path, 0)) << outside;
    AuSrvcShutdown();
    unsetenv("PORTWISE_INSTALL_DIR");
}

TEST(Trace, LinesGoToTheLogWhileTheLevelIsOnAndNeverToStandardOutput) {
    testing_support::TempHome home;
    setenv("PORTWISE_INSTALL_DIR", home.path().c_str(), 1);
    ASSERT_EQ(AuSrvcStartup(), 0);
    // The fresh folder has no auvdc.dat, so there is no TraceLevel to find and the level is 0; the
    // message below must then leave no trace in the log.
    EXPECT_EQ(AuSrvcGetDebugLevel(), 0u);
    AuDbgMsg("quiet %d\n", 1);
    AuSrvcShutdown();
    EXPECT_EQ(readFile(winplat::logFile()).find("quiet"), std::string::npos);

    // Written between the shutdown and the next startup, so the second run begins with level 2 in
    // its default profile.
    writeFile(home.path() + "/auvdc.dat", "[Debug]\nTraceLevel=2\n");
    ASSERT_EQ(AuSrvcStartup(), 0);
    EXPECT_EQ(AuSrvcGetDebugLevel(), 2u);
    AuSrvcDebugSetModuleName("devfind");
    ::testing::internal::CaptureStdout();
    // Three ways to trace, two with a format and one with plain text. Standard output is captured
    // around all of them and must stay empty, while each line reaches the log behind the module
    // name set above.
    AuDbgMsg("OvDiscvrStart(%d)\n", 7);
    XDbgMsg("x %s", "y");
    AuSrvcDebugTraceX("z");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    AuSrvcShutdown();
    std::string log = readFile(winplat::logFile());
    EXPECT_NE(log.find("devfind: OvDiscvrStart(7)"), std::string::npos) << log;
    EXPECT_NE(log.find("devfind: x y"), std::string::npos);
    EXPECT_NE(log.find("devfind: z"), std::string::npos);
    unsetenv("PORTWISE_INSTALL_DIR");
}

}  // namespace
