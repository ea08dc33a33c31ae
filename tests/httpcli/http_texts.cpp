// Prints the length HttpErrorToString gives for each id on the command line, one per line: the
// texts test runs it in a process of its own with another install folder.
#include <cstdio>
#include <cstdlib>

#include "httpcli/httpcli.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char text[256];
        std::printf("%d\n", HttpErrorToString(std::atoi(argv[i]), text, sizeof text));
    }
    return 0;
}
