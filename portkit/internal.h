// What the parts of the common library share among themselves.
#pragma once

#include "win/types.h"

namespace portkit {

// The language library found at load, or the library's own module.
HMODULE resourceModule();

}  // namespace portkit
