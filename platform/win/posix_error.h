// Translation of POSIX errno values into Win32 error numbers. For the platform layer's own
// libraries.
#pragma once

#include "win/types.h"

namespace winplat {

WINPLAT_API DWORD win32FromErrno(int error);
// Sets the thread's last error from errno and returns it.
WINPLAT_API DWORD setLastErrorFromErrno();
// TRUE when `ok`, else FALSE with the last error taken from errno.
WINPLAT_API BOOL succeeded(bool ok);

}  // namespace winplat
