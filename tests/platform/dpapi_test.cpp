// Secrets at rest: sealed with the instance's machine key, opened only by it, and the key file
// kept from everyone else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::TempHome;

std::string seal(const std::string& clear, DATA_BLOB* entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(clear.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE,
                          &out))
        return "<failed " + std::to_string(GetLastError()) + ">";
    std::string sealed(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
}

// The clear text, or "<failed N>".
std::string open(const std::string& sealed, DATA_BLOB* entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, entropy, nullptr, nullptr, 0, &out))
        return "<failed " + std::to_string(GetLastError()) + ">";
    std::string clear(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return clear;
}

TEST(DataProtection, SealsWithAFreshNonceAndOpensOnlyWhatItSealed) {
    TempHome home;
    const std::string secret = "s3cret passw\xC3\xB6rd";
    std::string a = seal(secret), b = seal(secret);
    ASSERT_EQ(a.size(), 4 + 24 + secret.size() + 16) << a;
    EXPECT_NE(a, b);  // a fresh nonce each time
    EXPECT_EQ(a.find(secret), std::string::npos);
    EXPECT_EQ(open(a), secret);
    EXPECT_EQ(open(b), secret);
    EXPECT_EQ(open(seal("")), "");

    // The key file: made on first use, the owner's alone.
    struct stat st{};
    ASSERT_EQ(stat(winplat::machineKeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, 32);

    // What was changed, cut short, or not sealed here does not open.
    std::string changed = a;
    changed.back() ^= 1;
    std::string flipped = a;
    flipped[30] ^= 0x20;
    for (const std::string& bad : {changed, flipped, a.substr(0, a.size() - 1), std::string("PWS1"),
                                   secret, std::string()})
        EXPECT_EQ(open(bad), "<failed 13>") << bad.size();

    // Entropy must come back as it went in.
    std::string salt = "port A";
    DATA_BLOB entropy{static_cast<DWORD>(salt.size()), reinterpret_cast<BYTE*>(salt.data())};
    std::string other = "port B";
    DATA_BLOB wrong{static_cast<DWORD>(other.size()), reinterpret_cast<BYTE*>(other.data())};
    std::string bound = seal(secret, &entropy);
    EXPECT_EQ(open(bound, &entropy), secret);
    EXPECT_EQ(open(bound, &wrong), "<failed 13>");
    EXPECT_EQ(open(bound), "<failed 13>");
}

TEST(DataProtection, AnotherInstanceKeyOpensNothingAndAnExposedKeyIsRefused) {
    std::string sealed;
    {
        TempHome first;
        sealed = seal("pw");
        ASSERT_EQ(open(sealed), "pw");
    }
    TempHome second;
    EXPECT_EQ(open(sealed), "<failed 13>");  // its own key was made, and it is another
    ASSERT_EQ(chmod(winplat::machineKeyFile().c_str(), 0644), 0);
    EXPECT_EQ(seal("pw"), "<failed 5>");
    ASSERT_EQ(chmod(winplat::machineKeyFile().c_str(), 0600), 0);
    EXPECT_EQ(open(seal("pw")), "pw");
    // Only the machine scope is kept.
    std::string clear = "pw";
    DATA_BLOB in{2, reinterpret_cast<BYTE*>(clear.data())}, out{};
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
