// Private instance folders for tests.
#include "test_home.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempHome::TempHome() {
    const char* root = std::getenv("PORTWISE_TEST_ROOT");
    std::string base = root && *root ? root : "/tmp";
    std::filesystem::create_directories(base);
    std::string pattern = base + "/home.XXXXXX";
    // mkdtemp replaces the six X in place, so `pattern` then holds the real folder name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // The flag tells an unset variable from an empty one, so that the destructor restores what was
    // there.
    if (const char* old = std::getenv("PORTWISE_HOME")) hadPrevious_ = true, previous_ = old;
    setenv("PORTWISE_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    std::error_code ignored;
    // The overload with an error code reports instead of throwing; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ignored);
    if (hadPrevious_)
        setenv("PORTWISE_HOME", previous_.c_str(), 1);
    else
        unsetenv("PORTWISE_HOME");
}

std::string binFolder() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink writes no terminator, so its count sets the length; a failure gives an empty
    // string.
    std::string path(exe, n > 0 ? n : 0);
    return path.substr(0, path.rfind('/'));
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testing_support
