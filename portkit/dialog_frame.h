// The dialog framework of the common library: CCmDlg, the base of every dialog and property
// page of the plug-ins; CRespWait, the wait-progress window; the process-wide waits that worker
// threads show over a dialog; and GetTrueParentWindow.
#pragma once

#include "portkit/utility.h"
#include "ui/commctrl.h"

// The progress window's template and bar in the library's language resources.
#define IDD_RESPWAIT 102
#define IDC_RESPWAIT_PROGRESS 1000

class PORTKIT_API CCmDlg {
public:
    CCmDlg();
    CCmDlg(const CCmDlg& other);
    CCmDlg& operator=(const CCmDlg& other);
    virtual ~CCmDlg();

    // The dialog procedure of every CCmDlg dialog: WM_INITDIALOG's lParam is the object.
    static INT_PTR TrueDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    virtual BOOL OnDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // A message box with string `stringId` of the object's instance as a printf format (0: the
    // text "EROOR"), the library's caption; `focus` gets the keyboard focus afterwards.
    virtual int MessageBoxA(HWND owner, HWND focus, UINT stringId, UINT type, ...);
    virtual BOOL OnInitDialog(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCmdUser(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void OnDestroy();
    virtual void OnNcDestroy();
    virtual void OnCmdOK();
    virtual void OnCmdCancel();
    virtual void OnDrawItem(WPARAM controlId, LPARAM drawItem);
    virtual BOOL OnPsnKillActivate();
    virtual BOOL OnPsnApply();
    virtual BOOL OnPsnQueryCancel();
    virtual BOOL OnPsnReset();
    virtual void OnPsnHelp();

    int DoModal(HINSTANCE instance, HWND parent, LPCSTR templateName);
    HWND GetSafeHwnd() const { return m_hWnd; }

protected:
    // The same for a property-sheet page: WM_INITDIALOG's lParam is its PROPSHEETPAGEA, whose
    // lParam is the object.
    static INT_PTR TruePropPageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd;
    HINSTANCE m_hInstance;
};

class PORTKIT_API CRespWait {
public:
    CRespWait();
    ~CRespWait();
    CRespWait(const CRespWait&) = delete;
    CRespWait& operator=(const CRespWait&) = delete;

    // Modal on the calling thread until it ends: the dialog's result.
    int CreateModalProgress(HWND parent, DWORD maximum, DWORD timeMs, HANDLE event);
    // Modeless; the caller's message loop drives it. Null on failure.
    HWND CreateModlessProgress(HWND parent, DWORD maximum, DWORD timeMs, HANDLE event);
    void CountupProperty(DWORD n);
    void DestroyProgress();
    HWND GetSafeHwnd() const { return m_hWnd; }

protected:
    static INT_PTR ProgressDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog(HWND window);
    void OnDestroy();
    void OnNcDestroy();
    void OnTimeOut();

private:
    void start(HWND parent, DWORD maximum, DWORD timeMs, HANDLE event, BOOL modeless);
    void UpdateProgress();
    static DWORD GetTopThreadID(HWND window);

    BOOL m_modeless;
    DWORD m_attachedThread;
    HWND m_parent;
    HWND m_hWnd;
    UINT_PTR m_timer;
    HANDLE m_event;
    DWORD m_maximum;
    DWORD m_count;
    LONG m_timeLimit;
    int m_elapsed;
};

extern "C" {
// A wait-progress window on a thread of its own over `window`; the wait, or null.
PORTKIT_API HANDLE StartWaitProgress(HWND window);
// Ends the oldest wait over `window`, respectively started by `threadId`; waits for its thread.
PORTKIT_API void StopWaitProgress(HWND window);
PORTKIT_API void StopWaitProgressThreadID(DWORD threadId);
// The first window up the parent chain that is not a child window.
PORTKIT_API HWND GetTrueParentWindow(HWND window);
}
