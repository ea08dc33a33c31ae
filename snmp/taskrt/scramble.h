// The substitution that turns profile text into the scrambled form and back. Scrambling hides
// nothing: a scrambled profile holds settings only, never a secret.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace taskrt {

using ByteTable = std::array<unsigned char, 256>;

// Letters map to letters of the same case and digits to digits, each by an affine permutation;
// every other byte stays as it is. So a scrambled name is still a valid profile name, and names
// that are equal but for case stay so.
constexpr ByteTable makeScrambleTable() {
    ByteTable table{};
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 26; ++i) {
        int to = (i * 7 + 11) % 26;
        table['A' + i] = static_cast<unsigned char>('A' + to);
        table['a' + i] = static_cast<unsigned char>('a' + to);
    }
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<unsigned char>('0' + (i * 3 + 7) % 10);
    return table;
}

constexpr ByteTable invertTable(const ByteTable& table) {
    ByteTable inverse{};
    for (int i = 0; i < 256; ++i) inverse[table[i]] = static_cast<unsigned char>(i);
    return inverse;
}

inline constexpr ByteTable kScrambleTable = makeScrambleTable();
inline constexpr ByteTable kUnscrambleTable = invertTable(kScrambleTable);
static_assert(invertTable(kUnscrambleTable) == kScrambleTable, "a permutation");
static_assert(kScrambleTable['\n'] == '\n' && kScrambleTable['='] == '=' &&
              kScrambleTable['['] == '[' && kScrambleTable[' '] == ' ');

inline std::string translate(std::string_view text, const ByteTable& table) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(table[static_cast<unsigned char>(c)]);
    return out;
}

}  // namespace taskrt
