// CRespWait, the wait-progress window, and the process-wide waits worker threads show over a
// dialog, each on a progress thread of its own.
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "portkit/dialog_frame.h"
#include "portkit/internal.h"
#include "win/windows.h"

namespace {

// Shows a progress window during a long operation and closes it once an event is signalled.
// StartWaitProgress appends a node to a list guarded by a lock and starts a thread, in which a
// CRespWait runs the modal dialog. The dialog's one-second timer polls the event and moves the
// bar. A stop function finds the first matching node, sets its event, joins the thread and frees
// the node. CRespWait can also be used directly, modal or modeless, with an event of the caller's.
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT kTickMs = 1000;
constexpr LONG kDefaultLimitMs = 10000;
constexpr DWORD kWaitTimeMs = 10000;  // the time a started wait shows its bar over

// One wait of StartWaitProgress, in the process-wide list.
struct WaitNode {
    // Both the window that StopWaitProgress looks for and the parent of the progress dialog.
    HWND key;
    // Owned by the node. It is manual-reset, so once set it stays signalled until the dialog's
    // next poll.
    HANDLE event;
    std::thread thread;
    DWORD timeMs = kWaitTimeMs;
    // The thread that called StartWaitProgress, not the progress thread.
    DWORD creator;
    WaitNode* next = nullptr;
};

// Guards the list; a stop holds it while it waits for a progress thread, which never takes it.
std::mutex waitLock;
WaitNode* waits = nullptr;

// Ends the oldest matching wait, since new nodes go to the tail. Two waits started for one window
// therefore need two stops. Without a match nothing happens.
template <typename Match>
void stopFirst(Match match) {
    std::lock_guard guard(waitLock);
    for (WaitNode** link = &waits; *link; link = &(*link)->next) {
        WaitNode* node = *link;
        if (!match(*node)) continue;
        SetEvent(node->event);
        // The join must come before the event is closed, because the progress thread still polls
        // that handle. It sees the signal at its next tick, so the caller may block for about a
        // second.
        if (node->thread.joinable()) node->thread.join();
        CloseHandle(node->event);
        *link = node->next;
        delete node;
        return;
    }
}

}  // namespace

CRespWait::CRespWait()
    : m_modeless(FALSE),
      m_attachedThread(0),
      m_parent(nullptr),
      m_hWnd(nullptr),
      m_timer(0),
      m_event(nullptr),
      m_maximum(0),
      m_count(0),
      m_timeLimit(0),
      m_elapsed(0) {}

// The input queues stay attached until the object goes, not just until the window closes.
// Detaching names the current thread, so the object must be destroyed on the thread that started
// it.
CRespWait::~CRespWait() {
    if (m_attachedThread) AttachThreadInput(GetCurrentThreadId(), m_attachedThread, FALSE);
}

void CRespWait::start(HWND parent, DWORD maximum, DWORD timeMs, HANDLE event, BOOL modeless) {
    m_maximum = maximum;
    m_modeless = modeless;
    m_parent = parent;
    m_event = event;
    // The time plus 999 ms, computed as the 32-bit original does (it wraps for huge times).
    uint32_t wrapped = static_cast<uint32_t>(timeMs) * 1000u + 999000u;
    // 10000 ms becomes 10999000 and then 10999, which later divides down to 10 whole seconds.
    // Above 2146484 ms the sum no longer fits a signed 32-bit value.
    m_timeLimit = static_cast<LONG>(static_cast<int32_t>(wrapped) / 1000);
    // A time of 0 does not get here as 0 but as 999; the default replaces only a sum that wrapped
    // to within 999 of zero.
    if (m_timeLimit == 0) m_timeLimit = kDefaultLimitMs;
    DWORD top = GetTopThreadID(parent);
    // The thread is recorded only when attaching worked, so the destructor never undoes an
    // attachment that was not made, and a reused object does not attach twice.
    if (top && top != GetCurrentThreadId() && !m_attachedThread &&
        AttachThreadInput(GetCurrentThreadId(), top, TRUE))
        m_attachedThread = top;
}

// Blocks until DestroyProgress ends the dialog, which makes the result 0; -1 means the dialog
// could not be made. The window keeps a pointer to this object.
int CRespWait::CreateModalProgress(HWND parent, DWORD maximum, DWORD timeMs, HANDLE event) {
    start(parent, maximum, timeMs, event, FALSE);
    return static_cast<int>(DialogBoxParamA(portkit::resourceModule(),
                                            MAKEINTRESOURCEA(IDD_RESPWAIT), parent,
                                            ProgressDlgProc, reinterpret_cast<LPARAM>(this)));
}

// Returns at once, so the calling thread must keep dispatching messages for the timer to tick, and
// this object must outlive the window.
HWND CRespWait::CreateModlessProgress(HWND parent, DWORD maximum, DWORD timeMs, HANDLE event) {
    start(parent, maximum, timeMs, event, TRUE);
    return CreateDialogParamA(portkit::resourceModule(), MAKEINTRESOURCEA(IDD_RESPWAIT), parent,
                              ProgressDlgProc, reinterpret_cast<LPARAM>(this));
}

void CRespWait::CountupProperty(DWORD n) {
    m_count += n;
    UpdateProgress();
}

void CRespWait::DestroyProgress() {
    if (!m_hWnd) return;
    // The parent is enabled before the dialog is hidden; otherwise Windows could not activate it
    // and might bring another program's window to the front.
    if (m_parent) EnableWindow(m_parent, TRUE);
    ShowWindow(m_hWnd, SW_HIDE);
    if (m_timer) KillTimer(m_hWnd, m_timer);
    m_timer = 0;
    // DestroyWindow sends WM_DESTROY before it returns, while EndDialog only marks the dialog for
    // closing. OnDestroy copes with both, as the timer is already 0 by then.
    if (m_modeless)
        DestroyWindow(m_hWnd);
    else
        EndDialog(m_hWnd, 0);
    m_hWnd = nullptr;
}

INT_PTR CRespWait::ProgressDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(window, GWLP_USERDATA, lParam);
        return reinterpret_cast<CRespWait*>(lParam)->OnInitDialog(window);
    }
    auto* self = reinterpret_cast<CRespWait*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Some messages arrive before WM_INITDIALOG has stored the object's pointer.
    if (!self) return FALSE;
    switch (message) {
        case WM_DESTROY:
            self->OnDestroy();
            return FALSE;
        case WM_NCDESTROY:
            self->OnNcDestroy();
            return FALSE;
        case WM_TIMER:
            self->OnTimeOut();
            return FALSE;
        // Static texts are drawn over the dialog's background: the renderers draw labels
        // transparently anyway, so there is no brush to hand back.
        default:
            return FALSE;
    }
}

BOOL CRespWait::OnInitDialog(HWND window) {
    m_hWnd = window;
    if (m_parent) EnableWindow(m_parent, FALSE);
    // A range of 0 to 100 lets UpdateProgress send percentages.
    SendDlgItemMessageA(window, IDC_RESPWAIT_PROGRESS, PBM_SETRANGE, 0, MAKELONG(0, 100));
    m_count = 0;
    m_elapsed = 0;
    m_timer = SetTimer(window, kTickTimer, kTickMs, nullptr);
    return TRUE;
}

void CRespWait::OnDestroy() {
    if (m_timer && m_hWnd) KillTimer(m_hWnd, m_timer);
    m_timer = 0;
    m_hWnd = nullptr;
}

void CRespWait::OnNcDestroy() {}

void CRespWait::OnTimeOut() {
    if (m_event && WaitForSingleObject(m_event, 0) != WAIT_TIMEOUT) {
        DestroyProgress();  // signalled, or the wait failed
        return;
    }
    ++m_elapsed;
    // Hidden at first: shown after the first second, and only over a parent that shows.
    if (m_elapsed >= 1 && m_hWnd && !IsWindowVisible(m_hWnd) && m_parent && IsWindowVisible(m_parent))
        ShowWindow(m_hWnd, SW_SHOW);
    UpdateProgress();
    if (m_elapsed > m_timeLimit / 1000) m_elapsed = -1;  // the bar starts again next tick
}

void CRespWait::UpdateProgress() {
    if (!m_hWnd) return;
    // The bar shows whichever share is further on. With a count of 30 out of 40 and 5 seconds of a
    // 10999 ms limit, the shares are 75 and 45, so it stands at 75. A maximum of 0, as
    // StartWaitProgress passes, leaves the time alone to move it.
    long long countShare = m_maximum ? static_cast<long long>(m_count) * 100 / m_maximum : 0;
    long long timeShare = m_timeLimit ? static_cast<long long>(m_elapsed) * 100000 / m_timeLimit : 0;
    SendDlgItemMessageA(m_hWnd, IDC_RESPWAIT_PROGRESS, PBM_SETPOS,
                        static_cast<WPARAM>(std::max(countShare, timeShare)), 0);
}

DWORD CRespWait::GetTopThreadID(HWND window) {
    if (!window) return 0;
    // GetParent also returns the owner of a popup, so the climb can go beyond the dialog that
    // holds the window.
    for (HWND up = GetParent(window); up; up = GetParent(window)) window = up;
    return GetWindowThreadProcessId(window, nullptr);
}

extern "C" {

// The result is a pointer to the list node in the guise of a handle: it must not be closed or
// waited on, and it goes stale once a stop function frees the node.
HANDLE StartWaitProgress(HWND window) {
    auto* node = new (std::nothrow) WaitNode{window, nullptr, {}, kWaitTimeMs, GetCurrentThreadId()};
    if (!node) return nullptr;
    node->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!node->event) {
        delete node;
        return nullptr;
    }
    // Held until the thread is stored in the node, so a stop cannot find a node whose thread is
    // still being made.
    std::lock_guard guard(waitLock);
    WaitNode** tail = &waits;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    try {
        // The values are copied, so the progress thread never touches the node or the list.
        node->thread = std::thread([key = node->key, time = node->timeMs, event = node->event] {
            CRespWait wait;
            wait.CreateModalProgress(key, 0, time, event);
        });
    } catch (const std::system_error&) {
        *tail = nullptr;
        CloseHandle(node->event);
        delete node;
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(node);
}

void StopWaitProgress(HWND window) {
    stopFirst([&](const WaitNode& node) { return node.key == window; });
}

void StopWaitProgressThreadID(DWORD threadId) {
    stopFirst([&](const WaitNode& node) { return node.creator == threadId; });
}

// Climbs only through child windows, so unlike GetTopThreadID it stops at a popup or dialog and
// does not go on to its owner.
HWND GetTrueParentWindow(HWND window) {
    while (window && (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD)) {
        HWND parent = GetParent(window);
        if (!parent) break;
        window = parent;
    }
    return window;
}

}  // extern "C"
