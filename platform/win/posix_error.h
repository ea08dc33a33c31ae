// Translation of POSIX errno values into Win32 error numbers. Internal to the platform layer.
#pragma once

#include "win/types.h"

namespace winplat {

DWORD win32FromErrno(int error);
// Sets the thread's last error from errno and returns it.
DWORD setLastErrorFromErrno();
// TRUE when `ok`, else FALSE with the last error taken from errno.
BOOL succeeded(bool ok);

}  // namespace winplat
