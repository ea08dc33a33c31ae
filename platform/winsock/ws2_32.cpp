// "ws2_32.dll": Windows Sockets 2 for the suite, over the platform layer's sockets.
#include "win/module.h"
#include "win/winsock2.h"

extern "C" __attribute__((visibility("default"))) const winplat::ExportTable* portwise_exports() {
    return winplat::winsockExports(true);
}
