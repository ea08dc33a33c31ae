// The window table and message queues that the window files of the layer share (not installed).
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/window.h"

namespace winplat::wnd {

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT elapse;
    TIMERPROC proc;
    uint64_t due;
};

// A descriptor the queue's thread waits on together with its messages.
struct Watch {
    uint64_t id;
    int fd;
    short events;
    MSG message;
    bool oneShot;
    bool queued;  // its message waits in the queue: not polled until taken
};

struct Queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<MSG> messages;
    std::vector<Timer> timers;
    std::vector<Watch> watches;
    uint64_t nextWatch = 1;
    int wake = -1;         // an eventfd that ends the thread's poll() when something changes
    bool polling = false;  // the thread is in poll() rather than on the condition variable
    ~Queue() {
        if (wake >= 0) close(wake);
    }
};

struct Window {
    std::string className;
    std::string title;
    WNDPROC proc;
    DWORD thread;
    bool topLevel;
    HWND parent = nullptr;  // the parent of a child window, the owner of a popup
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;  // a child's control identifier
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    std::vector<BYTE> extra;  // the class's window extra bytes
    std::map<std::string, HANDLE> props;  // by upper-cased name
    RECT rect{};  // in the parent's client coordinates for a child
};

struct State {
    std::mutex lock;
    std::map<std::u16string, WNDCLASSA> classes;  // by folded name
    std::map<std::u16string, std::string> classNames;
    std::map<HWND, Window> windows;  // this process's windows, in creation order
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    uint32_t nextIndex = 1;
    int channel = -1;
    std::string channelFolder;
};

State& state();
std::shared_ptr<Queue> queueOf(DWORD tid);
void postTo(DWORD tid, const MSG& msg);
// Tells the queue's thread that something changed, however it waits (the queue's lock held).
void wakeQueue(Queue& q);
// Whether a timer of the queue is due (the queue's lock held).
bool timerDue(const Queue& q);

}  // namespace winplat::wnd
