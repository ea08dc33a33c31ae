// Prints what the common library shows in a fresh process: its message-box caption.
#include <cstdio>

#include "portkit/utility.h"

int main() {
    std::printf("%s\n", CmGetWindowCaption());
    return 0;
}
