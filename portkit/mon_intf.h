// CMonIntf: a port's channel to the status monitor. It fills the shared job map under the
// monitor mutex and posts the job-monitor messages to the status monitor's window.
#pragma once

#include "portkit/job_map.h"
#include "portkit/utility.h"
#include "win/system.h"
#include "win/window.h"

extern "C" {
// Raises the process-wide disable counter; while it is nonzero no interface can be set up.
PORTKIT_API int CmDisablePrintMonitor();
}

class PORTKIT_API CMonIntf {
public:
    CMonIntf();
    CMonIntf(const CMonIntf&) = delete;
    CMonIntf& operator=(const CMonIntf&) = delete;

    // With the product's registry key, from which the viewer path is read.
    virtual BOOL InitInterface(LPCSTR productKey);
    // With the viewer's path directly.
    virtual BOOL InitInterfaceEx(LPCSTR viewerPath);
    // `view`, when given, receives the address the record was mapped at during the call.
    virtual BOOL SetJobInfoToMap(HANDLE printer, DWORD printerId, DWORD jobId, ULONG_PTR* view);
    virtual BOOL RunningCheckOnNT();
    virtual BOOL RunningCheckOn9x();
    // Virtual (after the operations, which keep their slots), so that a derived interface is
    // destroyed whole through a pointer to this class.
    virtual ~CMonIntf();

    BOOL ExecuteViewer(int start);
    BOOL SetPrinterInfoToMap(LPCSTR portName);
    BOOL MessagePost(UINT message, WPARAM wParam, LPARAM lParam);
    BOOL HandleMessagePost(UINT message, WPARAM wParam);
    BOOL IsRunningJobMonitor();
    HWND GetMonitorHwnd() const { return window_; }
    void SetMonitorHwnd(HWND window) { window_ = window; }

protected:
    virtual BOOL SetPrinterInfo(HANDLE printer, DWORD printerId, DWORD jobId, _tagComMap* record);
    virtual BOOL SetJobInfo(HANDLE printer, DWORD jobId, _tagComMap* record);
    int GetPopupMonitorPath(LPSTR buffer, int size);
    HANDLE CreateMonitorProcess(LPCSTR path, DWORD* processId);
    BOOL SetPrinterNameInfo(LPCSTR portName, _tagComMap* record);
    BOOL GetDevModeOnJob(HANDLE printer, DWORD jobId, _TrJobInfo1* job);
    int GetJobMonitorResult() const { return jobMonitorResult_; }
    void SetJobMonitorResult(int result) { jobMonitorResult_ = result; }
    static BOOL EnumWindowCallBack(HWND window, LPARAM self);
    static BOOL JobMonitorEnumWindowCallBack(HWND window, LPARAM self);

    // Runs `fill` on the mapped job map under the monitor mutex; FALSE when that cannot be had.
    template <typename Fill>
    BOOL withMap(Fill fill, ULONG_PTR* view = nullptr);
    // Posts a record's handle, duplicated into the status monitor's process.
    BOOL postHandle(HANDLE record, UINT message, WPARAM wParam);
    BOOL createMap();

    char* productKey_ = nullptr;
    char* viewerPath_ = nullptr;
    HWND window_ = nullptr;
    HANDLE map_ = nullptr;
    HANDLE mutex_ = nullptr;
    int jobMonitorResult_ = 0;
    OSVERSIONINFOA version_{};
};
