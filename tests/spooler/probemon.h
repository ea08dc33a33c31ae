// What the probe port monitor records, shared with the tests that load it in-process.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "win/types.h"

struct ProbeState {
    std::mutex lock;
    std::condition_variable changed;
    std::string data;                 // bytes of the current attempt (from StartDocPort on)
    // The same bytes read back from where the spooler said each block lies in its spool file
    // (winspool::spoolFileOfBlock), and the blocks for which it named a wider stretch too.
    std::string fromSpoolFile;
    int widerBlocksNamed = 0;
    std::vector<std::string> events;  // "open", "start <job>", "end", "close"
    std::vector<DWORD> seenStatus;  // job status read through GetJobA at the end of each WritePort
    int writesEntered = 0;
    bool hold = false;  // WritePort waits while set
    // EndDocPort: the job's status bits when it came, and, when `failWith` is set, the job is
    // removed as failed with that status text instead of being reported sent.
    DWORD endStatus = 0;
    std::string failWith;
    HANDLE printer = nullptr;
    DWORD job = 0;
};
