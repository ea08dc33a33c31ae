// What the test plug-in records, shared with the monitor tests that run it in-process.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "win/types.h"

struct TestPlugLog {
    std::mutex lock;
    std::vector<std::string> calls;  // "open lp_1", "start lp_1 printer=P atom=A job=J", ...
    std::string data;                // what WritePort received
    DWORD endStatus = 0;             // what EndDocPort reports to the accounting hook
    bool hold = false;               // WritePort waits while set
    int writesEntered = 0;
    bool holdDelete = false;  // DeletePort waits while set
    int deletesEntered = 0;
    std::condition_variable changed;
};
