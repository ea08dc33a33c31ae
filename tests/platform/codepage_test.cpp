// Code-page conversions, character boundaries and case-insensitive comparison.
#include <gtest/gtest.h>

#include <string>

#include "win/windows.h"

namespace {

// Checks the Windows-style text functions under UTF-8 and Shift-JIS. Tests choose the page behind
// CP_ACP and the A functions with setAnsiCodePage, and that choice outlives the call, so TearDown
// puts UTF-8 back. Tests that set no page, such as the comparison of accented letters, depend on
// this.
class CodePage : public ::testing::Test {
protected:
    void TearDown() override { winplat::setAnsiCodePage(CP_UTF8); }
};

TEST_F(CodePage, RoundTripsBothPagesThroughUtf16) {
    // Some literals are split because a \x escape takes in every hex digit after it: "\x9F"
    // followed directly by "e" would read as one escape, \x9Fe.
    struct Case {
        UINT page;
        std::string ansi;
        std::u16string wide;
    } cases[] = {
        {CP_UTF8, "plain", u"plain"},
        {CP_UTF8,
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         u"Grüße"},
        {CP_UTF8, "\xF0\x9F\x96\xA8", u"\U0001F5A8"},  // outside the BMP: a surrogate pair
        {CP_SHIFT_JIS, "\x82\xA0", u"あ"},
        {CP_SHIFT_JIS,
         "a\xB1"
         "b",
         u"aｱb"},  // half-width katakana is one byte
        {CP_SHIFT_JIS, "\x88\x9F\x8E\x9A", u"亜字"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(winplat::setAnsiCodePage(c.page));
        EXPECT_EQ(winplat::toWide(c.ansi), c.wide) << c.ansi;
        EXPECT_EQ(winplat::fromWide(c.wide), c.ansi) << c.ansi;
    }
}

TEST_F(CodePage, MultiByteToWideCharSizesAndErrors) {
    const char* text = "abc";
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 4);  // terminator counted
    WCHAR out[4];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, out, 4), 4);
    EXPECT_EQ(std::u16string(out), u"abc");

    SetLastError(0);
    // Three units hold "abc" but not its terminator, so the call fails instead of cutting the
    // text.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, out, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    const char bad[] =
        "a\xFF"
        "b";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Without the strict flag the bad byte becomes one U+FFFD: 'a', the replacement, 'b' and the
    // terminator make 4.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bad, -1, out, 4), 4);  // replaced, not dropped
    EXPECT_EQ(out[1], u'\xFFFD');
}

TEST_F(CodePage, WideCharToMultiByteUsesTheDefaultCharacterWhereThePageHasNone) {
    winplat::setAnsiCodePage(CP_SHIFT_JIS);
    char out[16] = {};
    BOOL usedDefault = FALSE;
    // Shift-JIS has no é, so '?' stands in and usedDefault is set; three characters and the
    // terminator make 4.
    int n = WideCharToMultiByte(CP_ACP, 0, u"a\u00E9b", -1, out, sizeof out, nullptr, &usedDefault);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(out, "a?b");
    EXPECT_TRUE(usedDefault);
    // Two bytes for あ plus the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"あ", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST_F(CodePage, CharacterBoundaries) {
    struct Case {
        UINT page;
        std::string text;
        std::vector<size_t> lengths;  // of each character in turn
    } cases[] = {
        {CP_UTF8, "a\xC3\xBC\xE3\x81\x82\xF0\x9F\x96\xA8", {1, 2, 3, 4}},
        {CP_UTF8, "\xE3\x81", {1, 1}},  // a cut sequence is single bytes
        {CP_SHIFT_JIS, "a\x82\xA0\xB1", {1, 2, 1}},
        {CP_SHIFT_JIS, "\x82", {1}},  // a lead byte at the end stands alone
    };
    for (auto& c : cases) {
        winplat::setAnsiCodePage(c.page);
        std::vector<size_t> seen;
        for (const char* p = c.text.c_str(); *p;) {
            const char* next = CharNextA(p);
            seen.push_back(next - p);
            // Stepping back from the end of a character must land on its start. CharPrevA also
            // gets the start of the text, since in Shift-JIS a byte alone does not tell whether it
            // is a trail byte.
            EXPECT_EQ(CharPrevA(c.text.c_str(), next), p);
            p = next;
        }
        EXPECT_EQ(seen, c.lengths) << c.text;
    }
    // The same bytes change meaning with the page: in Shift-JIS 0x82 opens a two-byte character
    // and 0xB1 is a whole katakana letter, while in UTF-8 neither stands for a character by
    // itself.
    winplat::setAnsiCodePage(CP_SHIFT_JIS);
    EXPECT_TRUE(IsDBCSLeadByte(0x82));
    EXPECT_FALSE(IsDBCSLeadByte(0xB1));
    EXPECT_TRUE(IsCharAlphaA(static_cast<CHAR>(0xB1)));
    winplat::setAnsiCodePage(CP_UTF8);
    EXPECT_FALSE(IsDBCSLeadByte(0x82));
    EXPECT_FALSE(IsCharAlphaA(static_cast<CHAR>(0xB1)));
}

TEST_F(CodePage, CaseInsensitiveCompare) {
    EXPECT_EQ(lstrcmpiA("LPR_Port", "lpr_port"), 0);
    // The letters differ only in their second byte, 0x84 against 0xA4, so folding must work on
    // decoded characters, not on ASCII bytes.
    EXPECT_EQ(lstrcmpiA("\xC3\x84rger", "\xC3\xA4RGER"), 0);  // Ärger / äRGER
    // Case is folded before ordering: by raw bytes 'a' (0x61) would sort after 'A' (0x41) and
    // reverse the result.
    EXPECT_LT(lstrcmpiA("abc", "ABD"), 0);
    EXPECT_GT(lstrcmpiA("abcd", "ABC"), 0);
    EXPECT_NE(lstrcmpA("abc", "ABC"), 0);
    EXPECT_EQ(lstrcmpiW(u"Ports", u"PORTS"), 0);
}

TEST_F(CodePage, CopyIsBoundedAndTerminated) {
    char out[4];
    // The size includes the terminator, so a buffer of 4 takes three characters.
    lstrcpynA(out, "abcdef", sizeof out);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(lstrlenA(nullptr), 0);
}

}  // namespace
