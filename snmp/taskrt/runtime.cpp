// Contexts: the main context and worker threads, each a hidden "CMSERVICE" window with a message
// loop; start and stop, sends, posts and deferred calls between them.
//
// A post is accepted only while its target is in the context table, and under the same lock that
// a retiring context takes to leave the table; a context leaves the table before it handles its
// last messages, so an accepted post is always handled on its context and a context whose thread
// ended is never posted to.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "snmp/taskrt/internal.h"
#include "snmp/taskrt/tick_table.h"
#include "win/errors.h"
#include "win/log.h"
#include "win/module.h"
#include "win/system.h"

namespace taskrt {
namespace {

constexpr char kClassName[] = "CMSERVICE";
constexpr UINT kSendCall = WM_APP + 11;  // lParam: a SendCall from another thread
constexpr UINT kRetire = WM_APP + 12;    // to the main window: the last stop came from elsewhere
constexpr UINT_PTR kTickTimerId = 200;
// How long a new worker may take to create its window and report ready.
constexpr auto kReadyLimit = std::chrono::milliseconds(4900);
// How long AuSrvcThreadDestroy and the last stop wait for a context's thread to end.
constexpr auto kEndLimit = std::chrono::milliseconds(30000);
// How long AuSrvcSendMessage waits for the receiving context to handle the message.
constexpr auto kSendLimit = std::chrono::milliseconds(30000);
// How long a busy context looks for its next message before its thread sleeps.
constexpr auto kBusyLookLimit = std::chrono::microseconds(100);

struct DeferredCall {
    AUSRVC_DEFERREDPROC function;
    ULONG_PTR first;
    ULONG_PTR second;
};

// A send to another context's thread; freed by whichever side lets go of it last.
struct SendCall {
    SendCall(UINT message, WPARAM wParam, LPARAM lParam)
        : message(message), wParam(wParam), lParam(lParam) {}
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    std::atomic<int> holders{2};
    void release() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

enum class Kind { kCallerMain, kOwnMain, kWorker };

struct Context {
    explicit Context(Kind kind, AUSRVC_MSGHANDLER handler) : kind(kind), handler(handler) {}
    const Kind kind;
    const AUSRVC_MSGHANDLER handler;  // fixed before the window exists
    DWORD threadId = 0;
    HWND window = nullptr;
    std::shared_ptr<TickTable> ticks;  // the main context's
    // The thread's life, for the contexts that have a thread of their own.
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false, failed = false, abandoned = false, ended = false;
    std::thread thread;
};

struct Runtime {
    std::recursive_mutex startLock;  // start and stop, one at a time
    int startCount = -1;
    MainContextMode mode = MainContextMode::kCallerThread;
    MainContextMode runningMode = MainContextMode::kCallerThread;

    std::mutex lock;  // everything below
    std::shared_ptr<Context> main;
    std::map<DWORD, std::shared_ptr<Context>> contexts;  // context id -> context with a window
    std::map<DWORD, std::shared_ptr<Context>> threads;   // AuSrvcThreadCreate's, until destroyed
    std::map<ULONG_PTR, DWORD> instances;                // instance -> context id
};

Runtime& runtime() {
    static auto* r = new Runtime;  // outlives every thread that may still use it at exit
    return *r;
}

thread_local Context* currentContext = nullptr;

// Retires a caller-thread main context whose thread ends without the last stop.
struct ThreadExitGuard {
    std::shared_ptr<Context> context;
    ~ThreadExitGuard();
};
thread_local ThreadExitGuard exitGuard;

LRESULT CALLBACK serviceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void retire(const std::shared_ptr<Context>& context);

HINSTANCE& moduleInstance() {
    static HINSTANCE instance = nullptr;
    return instance;
}

HWND createServiceWindow() {
    // Message-only: the runtime's windows are never visible to other processes.
    return CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           moduleInstance(), nullptr);
}

void CALLBACK tickTimerProc(HWND window, UINT, UINT_PTR, DWORD time) {
    PostMessageA(window, AUSRVC_WM_TICK, 0, static_cast<LPARAM>(time));
}

// The context's window and, for a main context, its tick service, on the calling thread.
bool openContext(Context& context) {
    context.threadId = GetCurrentThreadId();
    currentContext = &context;
    context.window = createServiceWindow();
    if (!context.window) return false;
    if (context.kind != Kind::kWorker) {
        context.ticks = std::make_shared<TickTable>();
        if (!SetTimer(context.window, kTickTimerId, TickTable::kTickMs, tickTimerProc)) {
            DestroyWindow(context.window);
            return false;
        }
    }
    return true;
}

// The next message of the context's loop; false on WM_QUIT. A context that has just handled a
// message often gets the next one within microseconds (the answer to a request it sent, the
// next request of a caller it answered), sooner than a thread that sleeps is woken: so it looks
// again for up to kBusyLookLimit before it sleeps, while its recent waits were that short. A
// context whose waits are longer (ticks, a quiet agent) sleeps at once and costs nothing.
bool nextMessage(MSG& msg) {
    using Clock = std::chrono::steady_clock;
    thread_local bool waitsAreShort = true;
    if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return msg.message != WM_QUIT;
    auto start = Clock::now();
    if (waitsAreShort) {
        auto until = start + kBusyLookLimit;
        do {
            std::this_thread::yield();  // the thread we wait for may share this processor
            if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return msg.message != WM_QUIT;
        } while (Clock::now() < until);
    }
    BOOL more = GetMessageA(&msg, nullptr, 0, 0);
    waitsAreShort = Clock::now() - start < 2 * kBusyLookLimit;
    return more;
}

void runLoop() {
    MSG msg;
    while (nextMessage(msg)) {
        if (msg.hwnd == nullptr && msg.message == AUSRVC_WM_END_OF_THREAD) break;
        DispatchMessageA(&msg);
    }
}

// The thread of a worker or of an own-thread main context.
void contextThread(std::shared_ptr<Context> context) {
    bool opened = openContext(*context);
    bool run;
    {
        std::lock_guard guard(context->lock);
        context->ready = opened;
        context->failed = !opened;
        run = opened && !context->abandoned;
        context->changed.notify_all();
    }
    if (run) runLoop();
    if (opened) retire(context);
    std::lock_guard guard(context->lock);
    context->ended = true;
    context->changed.notify_all();
}

// Starts a context on a thread of its own; null when it did not report ready in time.
std::shared_ptr<Context> startContextThread(Kind kind, AUSRVC_MSGHANDLER handler) {
    auto context = std::make_shared<Context>(kind, handler);
    std::unique_lock guard(context->lock);
    try {
        context->thread = std::thread(contextThread, context);
    } catch (const std::system_error&) {
        return nullptr;
    }
    bool ready = context->changed.wait_for(guard, kReadyLimit,
                                           [&] { return context->ready || context->failed; });
    if (ready && context->ready) return context;
    // The thread keeps its own reference: it ends by itself whenever it gets that far.
    context->abandoned = true;
    context->thread.detach();
    return nullptr;
}

// Waits (bounded) for a context's thread to end and joins it; a thread that does not end in time
// is let go, and its record lives on with it until it ends.
void awaitThreadEnd(Context& context) {
    if (!context.thread.joinable()) return;
    if (context.thread.get_id() == std::this_thread::get_id()) {
        context.thread.detach();  // a context ending itself: its loop ends after this message
        return;
    }
    bool ended;
    {
        std::unique_lock guard(context.lock);
        ended = context.changed.wait_for(guard, kEndLimit, [&] { return context.ended; });
    }
    if (ended) {
        context.thread.join();
        return;
    }
    winplat::logLine("taskrt", "context " + std::to_string(context.threadId) +
                                   " did not end within 30 s; its record stays until it does");
    context.thread.detach();
}

// Takes the context out of the tables: from here on every post to it fails.
void unlist(Runtime& r, const Context& context) {
    auto it = r.contexts.find(context.threadId);
    if (it != r.contexts.end() && it->second.get() == &context) r.contexts.erase(it);
    for (auto b = r.instances.begin(); b != r.instances.end();)
        b = b->second == context.threadId ? r.instances.erase(b) : std::next(b);
    if (r.main.get() == &context) r.main.reset();
}

// On the context's own thread: leave the tables, handle what was accepted before, close.
void retire(const std::shared_ptr<Context>& context) {
    auto& r = runtime();
    {
        std::lock_guard guard(r.lock);
        unlist(r, *context);
    }
    if (context->ticks) KillTimer(context->window, kTickTimerId);
    MSG msg;
    bool quit = false;
    WPARAM quitCode = 0;
    while (PeekMessageA(&msg, context->window, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {  // the thread's own, kept for its loop
            quit = true;
            quitCode = msg.wParam;
            continue;
        }
        if (msg.hwnd == nullptr && msg.message == AUSRVC_WM_END_OF_THREAD) continue;
        DispatchMessageA(&msg);
    }
    if (quit) PostQuitMessage(static_cast<int>(quitCode));
    dropThreadTimers(context->threadId);
    DestroyWindow(context->window);
    if (currentContext == context.get()) currentContext = nullptr;
    if (exitGuard.context == context) exitGuard.context.reset();
}

ThreadExitGuard::~ThreadExitGuard() {
    if (!context) return;
    auto keep = context;
    retire(keep);
}

void answerSend(HWND window, SendCall* call) {
    serviceWindowProc(window, call->message, call->wParam, call->lParam);
    {
        std::lock_guard guard(call->lock);
        call->done = true;
        call->answered.notify_all();
    }
    call->release();
}

LRESULT CALLBACK serviceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    AuSrvcTimerMessageProc(message, wParam, lParam);
    switch (message) {
        case WM_DESTROY:
            return 0;
        case AUSRVC_WM_DEFERRED_CALL: {
            auto* call = reinterpret_cast<DeferredCall*>(lParam);
            if (!call) return 0;
            DeferredCall c = *call;
            delete call;
            c.function(c.first, c.second);
            return 0;
        }
        case kSendCall:
            answerSend(window, reinterpret_cast<SendCall*>(lParam));
            return 0;
        case kRetire:
            if (currentContext && currentContext->window == window &&
                currentContext->kind == Kind::kCallerMain) {
                auto keep = exitGuard.context;
                if (keep) retire(keep);
            }
            return 0;
        default:
            break;
    }
    Context* context = currentContext;
    if (context && context->window == window && context->handler)
        if (LRESULT result = context->handler(window, message, wParam, lParam)) return result;
    return DefWindowProcA(window, message, wParam, lParam);
}

// Posts under the runtime lock, so that the target cannot retire between lookup and post.
LONG postLocked(const std::shared_ptr<Context>& target, UINT message, WPARAM wParam,
                LPARAM lParam) {
    if (!target) return AUSRVC_FAILURE;
    return PostMessageA(target->window, message, wParam, lParam) ? 0 : AUSRVC_FAILURE;
}

std::shared_ptr<Context> findLocked(Runtime& r, DWORD contextId) {
    auto it = r.contexts.find(contextId);
    return it == r.contexts.end() ? nullptr : it->second;
}

LONG postDeferred(const std::shared_ptr<Context>& target, AUSRVC_DEFERREDPROC function, ULONG_PTR a,
                  ULONG_PTR b) {
    if (!target || !function) return AUSRVC_FAILURE;
    auto* call = new (std::nothrow) DeferredCall{function, a, b};
    if (!call) return AUSRVC_FAILURE;
    LONG result = postLocked(target, AUSRVC_WM_DEFERRED_CALL, 0, reinterpret_cast<LPARAM>(call));
    if (result != 0) delete call;
    return result;
}

// The first start's work; false leaves nothing behind.
bool startMain(Runtime& r) {
    std::shared_ptr<Context> main;
    if (r.mode == MainContextMode::kOwnThread) {
        main = startContextThread(Kind::kOwnMain, nullptr);
        if (!main) return false;
    } else {
        // A main context of an earlier start still waiting on this thread for its retirement.
        if (auto earlier = exitGuard.context) retire(earlier);
        main = std::make_shared<Context>(Kind::kCallerMain, nullptr);
        if (!openContext(*main)) {
            currentContext = nullptr;
            return false;
        }
        exitGuard.context = main;
    }
    {
        std::lock_guard guard(r.lock);
        r.main = main;
        r.contexts[main->threadId] = main;
    }
    r.runningMode = r.mode;
    return true;
}

void stopMain(Runtime& r) {
    std::shared_ptr<Context> main;
    {
        std::lock_guard guard(r.lock);
        main = r.main;
        if (main) unlist(r, *main);
    }
    if (!main) return;  // its thread ended before the last stop
    if (main->kind == Kind::kOwnMain) {
        if (!main->ended) PostThreadMessageA(main->threadId, AUSRVC_WM_END_OF_THREAD, 0, 0);
        awaitThreadEnd(*main);
    } else if (main->threadId == GetCurrentThreadId()) {
        retire(main);
    } else {
        // Only the main context's thread can close its window and timer: it does so when it
        // next handles a message, or when it ends.
        PostMessageA(main->window, kRetire, 0, 0);
    }
}

}  // namespace

std::shared_ptr<TickTable> mainTickTable() {
    auto& r = runtime();
    std::lock_guard guard(r.lock);
    return r.main ? r.main->ticks : nullptr;
}

bool onMainContext() {
    auto& r = runtime();
    std::lock_guard guard(r.lock);
    return r.main && r.main->threadId == GetCurrentThreadId();
}

bool setMainContextMode(MainContextMode mode) {
    auto& r = runtime();
    std::lock_guard guard(r.startLock);
    if (r.startCount >= 0 && r.runningMode != mode) return false;
    r.mode = mode;
    return true;
}

MainContextMode mainContextMode() {
    auto& r = runtime();
    std::lock_guard guard(r.startLock);
    return r.mode;
}

}  // namespace taskrt

using namespace taskrt;

namespace {

void moduleEntry(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance() = instance;
        WNDCLASSA wc{};
        wc.lpfnWndProc = serviceWindowProc;
        wc.cbWndExtra = sizeof(void*);
        wc.hInstance = instance;
        wc.lpszClassName = kClassName;
        RegisterClassA(&wc);
    } else if (reason == DLL_PROCESS_DETACH) {
        UnregisterClassA(kClassName, instance);
    }
}

}  // namespace

PORTWISE_MODULE_ENTRY(moduleEntry)

extern "C" {

LONG AuSrvcStartup() {
    auto& r = runtime();
    std::lock_guard guard(r.startLock);
    if (++r.startCount != 0) return 0;
    if (!startMain(r)) {
        r.startCount = -1;  // a failed first start leaves the runtime not started
        return AUSRVC_FAILURE;
    }
    freeAllPlugIns();
    startProfiles();
    return 0;
}

LONG AuSrvcShutdown() {
    auto& r = runtime();
    std::lock_guard guard(r.startLock);
    if (r.startCount < 0) return 0;  // more stops than starts
    if (r.startCount-- != 0) return 0;
    freeAllPlugIns();
    stopMain(r);
    return 0;
}

LONG AuSrvcThreadCreate(DWORD* threadId, HWND* window, AUSRVC_MSGHANDLER handler) {
    if (threadId) *threadId = 0;
    auto context = startContextThread(Kind::kWorker, handler);
    if (!context) return AUSRVC_FAILURE;
    {
        auto& r = runtime();
        std::lock_guard guard(r.lock);
        r.threads[context->threadId] = context;
        r.contexts[context->threadId] = context;
    }
    if (threadId) *threadId = context->threadId;
    if (window) *window = context->window;
    return 0;
}

LONG AuSrvcThreadDestroy(DWORD threadId) {
    auto& r = runtime();
    std::shared_ptr<Context> context;
    {
        std::lock_guard guard(r.lock);
        auto it = r.threads.find(threadId);
        if (it == r.threads.end()) return 0;
        context = it->second;
        r.threads.erase(it);
        unlist(r, *context);
    }
    bool ended;
    {
        std::lock_guard guard(context->lock);
        ended = context->ended;
    }
    if (!ended) PostThreadMessageA(threadId, AUSRVC_WM_END_OF_THREAD, 0, 0);
    awaitThreadEnd(*context);
    return 0;
}

LONG AuSrvcGetContext(DWORD* contextId) {
    if (!contextId) return AUSRVC_FAILURE;
    *contextId = GetCurrentThreadId();
    return 0;
}

LONG AuSrvcBindInstanceToContext(ULONG_PTR instance, DWORD contextId) {
    if (instance == 0) return AUSRVC_FAILURE;
    auto& r = runtime();
    std::lock_guard guard(r.lock);
    return r.instances.emplace(instance, contextId ? contextId : GetCurrentThreadId()).second
               ? 0
               : AUSRVC_FAILURE;
}

LONG AuSrvcSendMessage(DWORD contextId, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& r = runtime();
    SendCall* call = nullptr;
    HWND window;
    {
        std::lock_guard guard(r.lock);
        auto target = findLocked(r, contextId);
        if (!target) return AUSRVC_FAILURE;
        window = target->window;
        if (target->threadId != GetCurrentThreadId()) {
            call = new (std::nothrow) SendCall(message, wParam, lParam);
            if (!call) return AUSRVC_FAILURE;
            if (postLocked(target, kSendCall, 0, reinterpret_cast<LPARAM>(call)) != 0) {
                delete call;
                return AUSRVC_FAILURE;
            }
        }
    }
    if (!call) {  // to the calling thread's own context: handled at once
        serviceWindowProc(window, message, wParam, lParam);
        return 0;
    }
    bool answered;
    {
        std::unique_lock guard(call->lock);
        answered = call->answered.wait_for(guard, kSendLimit, [&] { return call->done; });
    }
    call->release();
    return answered ? 0 : AUSRVC_FAILURE;
}

LONG AuSrvcPostMessage(DWORD contextId, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& r = runtime();
    std::lock_guard guard(r.lock);
    return postLocked(findLocked(r, contextId), message, wParam, lParam);
}

LONG AuSrvcChangeContext(DWORD contextId, AUSRVC_DEFERREDPROC function, ULONG_PTR a, ULONG_PTR b) {
    auto& r = runtime();
    std::lock_guard guard(r.lock);
    return postDeferred(findLocked(r, contextId), function, a, b);
}

LONG AuSrvcChangeContextByInstance(ULONG_PTR instance, AUSRVC_DEFERREDPROC function, ULONG_PTR a,
                                   ULONG_PTR b) {
    auto& r = runtime();
    std::lock_guard guard(r.lock);
    auto it = r.instances.find(instance);
    if (it == r.instances.end()) return AUSRVC_FAILURE;
    return postDeferred(findLocked(r, it->second), function, a, b);
}

LONG AuSrvcYield(AUSRVC_DEFERREDPROC function, ULONG_PTR a, ULONG_PTR b) {
    auto& r = runtime();
    std::lock_guard guard(r.lock);
    return postDeferred(findLocked(r, GetCurrentThreadId()), function, a, b);
}

LONG AuSrvcYieldToMain(AUSRVC_DEFERREDPROC function, ULONG_PTR a, ULONG_PTR b) {
    auto& r = runtime();
    std::lock_guard guard(r.lock);
    return postDeferred(r.main, function, a, b);
}

}  // extern "C"
