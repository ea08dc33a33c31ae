// The Win32-shaped platform layer in one include.
#pragma once

#include "win/codepage.h"
#include "win/dpapi.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/ini.h"
#include "win/log.h"
#include "win/module.h"
#include "win/prompt.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/types.h"
#include "win/window.h"
