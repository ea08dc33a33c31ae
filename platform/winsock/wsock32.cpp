// "wsock32.dll": Windows Sockets 1.1 for the suite (no event model), over the platform layer.
#include "win/module.h"
#include "win/winsock2.h"

extern "C" __attribute__((visibility("default"))) const winplat::ExportTable* portwise_exports() {
    return winplat::winsockExports(false);
}
