// A spooled IPP job's document: its blocks kept where the spooler's spool file has them, or
// written to the port's own file, always whole and in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugins/ipp/ipp_spool.h"
#include "test_home.h"
#include "win/files.h"
#include "win/windows.h"

namespace {

// The handle stays open for the caller, who has to close it. Its failures are reported with EXPECT
// because ASSERT can't be used in a function that returns a value.
HANDLE spoolerFile(const std::string& path, const std::string& text) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr));
    return file;
}

// The 64-bit offset is split into the two halves of OVERLAPPED, so the read starts at the range
// and not at the handle's file pointer. A failed read gives an empty string and a short one a
// shorter string, so either shows up when compared.
std::string readRange(const ipp::Block& range) {
    std::string out(range.length, '\0');
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(range.at);
    at.OffsetHigh = static_cast<DWORD>(range.at >> 32);
    DWORD got = 0;
    if (!ReadFile(range.file, out.data(), static_cast<DWORD>(out.size()), &got, &at)) return {};
    out.resize(got);
    return out;
}

size_t portFilesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".IPP") ++n;
    return n;
}

TEST(IppSpool, TheDocumentIsWholeAndInOrderWhereverItsBlocksLay) {
    testing_support::TempHome home;
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Index 0 is a null handle: a piece with file 0 becomes a block that exists only in memory.
    HANDLE files[] = {nullptr, spoolerFile(home.path() + "/a.spl", text),
                      spoolerFile(home.path() + "/b.spl", text)};
    // A block is its piece of `text` in memory and, with a file (1 or 2), at the same offset in
    // that spooler's file.
    struct Piece {
        size_t from, length;
        int file;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        bool leftInTheSpoolersFile;
    };
    // The document can stay where it is only if each block begins where the one before ended, in
    // the same file. Starting at 5 is fine, as 5 + 10 = 15 is where the next block begins; with
    // the gap, the first block ends at 10 and the second begins at 12.
    const Case cases[] = {
        {"one after the other in one file", {{0, 10, 1}, {10, 10, 1}, {20, 16, 1}}, true},
        {"from the middle of the file on", {{5, 10, 1}, {15, 21, 1}}, true},
        {"from the file, then from memory", {{0, 10, 1}, {10, 10, 1}, {20, 16, 0}}, false},
        {"from memory, then from the file", {{0, 10, 0}, {10, 26, 1}}, false},
        {"with a gap in the file", {{0, 10, 1}, {12, 10, 1}}, false},
        {"from two files", {{0, 10, 1}, {10, 26, 2}}, false},
        {"back in the file after memory", {{0, 10, 1}, {10, 5, 0}, {15, 21, 1}}, false},
    };
    std::string temp = winplat::tempFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ipp::JobSpool spool;
        ASSERT_TRUE(spool.create());
        std::string expected;
        for (const Piece& p : c.pieces) {
            ipp::Block block{text.data() + p.from, p.length, files[p.file], p.from};
            ASSERT_TRUE(spool.take(block));
            expected += text.substr(p.from, p.length);
        }
        ipp::Block whole{};
        ASSERT_TRUE(spool.document(whole));
        EXPECT_EQ(whole.data, nullptr);
        // The range names a spooler's file only when nothing had to be copied; otherwise it lies
        // in the port's own file.
        EXPECT_EQ(whole.file == files[1] || whole.file == files[2], c.leftInTheSpoolersFile);
        EXPECT_EQ(readRange(whole), expected);
        // One port file is there in every case, even when the document was left in the spooler's
        // file, so discard() has to be called either way.
        EXPECT_EQ(portFilesIn(temp), 1u);
        spool.discard();
        EXPECT_EQ(portFilesIn(temp), 0u);
    }
    // The cases share these handles, so they are closed only after the last one.
    CloseHandle(files[1]);
    CloseHandle(files[2]);
}

}  // namespace
