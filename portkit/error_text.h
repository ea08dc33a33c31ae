// The text of a failure for people: the printer's own error state, asked over SNMP, or else the
// text of the error code.
#pragma once

#include "portkit/utility.h"

extern "C" {
// Puts the text for `code` into `buffer` (`size` bytes, always terminated when size > 0) and
// returns the length written. With `address` (a dotted IPv4 address) the printer is asked for
// its detected error state first (one read, at most about 3 s); when it reports a condition, its
// text is used. Else the code's own text, cut at a whole character when it does not fit. 0 when
// there is no text.
PORTKIT_API int CmErrorCnvToString(DWORD code, LPCSTR address, LPSTR buffer, DWORD size);
}
