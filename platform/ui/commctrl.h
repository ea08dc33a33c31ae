// The common controls the dialogs use: notifications, property sheets, list views, progress bars
// and up-down controls.
#pragma once

#include "ui/dialog.h"

// Declares the structures, numbers and calls that dialogs and common controls share, in the Win32
// manner. A dialog drives a control with messages; a control reports back with a structure that
// begins with this header, so the receiver reads code first and then casts the pointer to the
// larger type. For a property sheet, pages are described by PROPSHEETPAGEA, gathered in
// PROPSHEETHEADERA and run by PropertySheetA, and they answer PSN_ notifications with PSNRET_
// values.
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
typedef NMHDR* LPNMHDR;

// Notification codes count down from unsigned zero, so NM_CLICK is 0xFFFFFFFE. The families start
// apart, LVN_ at -100, PSN_ at -200 and UDN_ at -721, because they share the one code field.
#define NM_FIRST 0u
#define NM_CLICK (NM_FIRST - 2)
#define NM_DBLCLK (NM_FIRST - 3)
#define NM_RCLICK (NM_FIRST - 5)

// ---- property sheets ---------------------------------------------------------------------------

struct PROPSHEETPAGEA;
typedef UINT (*LPFNPSPCALLBACKA)(HWND, UINT, PROPSHEETPAGEA*);
typedef int (*PFNPROPSHEETCALLBACK)(HWND, UINT, LPARAM);
// Left incomplete here, so a caller can hold a page handle but not look inside it.
struct PropSheetPage;
typedef PropSheetPage* HPROPSHEETPAGE;

struct PROPSHEETPAGEA {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    LPCSTR pszTemplate;
    HANDLE hIcon;
    LPCSTR pszTitle;
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKA pfnCallback;
    UINT* pcRefParent;
};
typedef PROPSHEETPAGEA* LPPROPSHEETPAGEA;
typedef const PROPSHEETPAGEA* LPCPROPSHEETPAGEA;

struct PROPSHEETHEADERA {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    HANDLE hIcon;
    LPCSTR pszCaption;
    UINT nPages;
    UINT nStartPage;
    // dwFlags says which member is live: with PSH_PROPSHEETPAGE, ppsp points to nPages structures;
    // without it, phpage points to nPages page handles.
    union {
        LPCPROPSHEETPAGEA ppsp;
        HPROPSHEETPAGE* phpage;
    };
    PFNPROPSHEETCALLBACK pfnCallback;
};
typedef PROPSHEETHEADERA* LPPROPSHEETHEADERA;

struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;
};

#define PSP_DEFAULT 0x0u
#define PSP_USETITLE 0x8u
#define PSP_HASHELP 0x20u
#define PSP_USECALLBACK 0x80u

#define PSH_DEFAULT 0x0u
#define PSH_PROPTITLE 0x1u
#define PSH_PROPSHEETPAGE 0x8u
#define PSH_NOAPPLYNOW 0x80u
#define PSH_USECALLBACK 0x100u
#define PSH_HASHELP 0x200u

#define PSCB_INITIALIZED 1
#define PSCB_PRECREATE 2

#define PSN_FIRST (0u - 200u)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSN_HELP (PSN_FIRST - 5)
#define PSN_QUERYCANCEL (PSN_FIRST - 9)

// In Win32 a page hands these back through DWLP_MSGRESULT, not as the dialog procedure's own
// return value.
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

// Numbers above WM_USER have meaning only within a window class: PSM_SETCURSEL and UDM_SETRANGE
// are both WM_USER + 101, so a message to the wrong kind of window can be taken for another one.
#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_CANCELTOCLOSE (WM_USER + 107)
#define PSM_QUERYSIBLINGS (WM_USER + 108)
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_APPLY (WM_USER + 110)
#define PSM_PRESSBUTTON (WM_USER + 113)
#define PSM_GETTABCONTROL (WM_USER + 116)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)

#define PSBTN_OK 3
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5
#define PSBTN_HELP 6

#define ID_APPLY_NOW 0x3021
#define ID_PSTAB 0x3020

// ---- list views ---------------------------------------------------------------------------------

#define WC_LISTVIEWA "SysListView32"
#define LVS_REPORT 0x1u
#define LVS_SINGLESEL 0x4u
#define LVS_SHOWSELALWAYS 0x8u
#define LVS_SORTASCENDING 0x10u
#define LVS_OWNERDRAWFIXED 0x400u

struct LVCOLUMNA {
    UINT mask;
    int fmt;
    int cx;
    LPSTR pszText;
    int cchTextMax;
    int iSubItem;
};
// mask names the fields in use, and stateMask the bits of state that count. A bit is cleared by
// setting it in stateMask and leaving it 0 in state, as selectRow does.
struct LVITEMA {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
struct LVFINDINFOA {
    UINT flags;
    LPCSTR psz;
    LPARAM lParam;
};
struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};
typedef NMLISTVIEW* LPNMLISTVIEW;
// The same type here, so the click notices carry NMLISTVIEW's fields and no others.
typedef NMLISTVIEW NMITEMACTIVATE;
// In Win32 the first two arguments are the items' lParam values, not their rows, and the third is
// the value given with LVM_SORTITEMS. A negative result puts the first item ahead.
typedef int (*PFNLVCOMPARE)(LPARAM, LPARAM, LPARAM);

#define LVCF_FMT 0x1u
#define LVCF_WIDTH 0x2u
#define LVCF_TEXT 0x4u
#define LVCF_SUBITEM 0x8u
#define LVCFMT_LEFT 0
#define LVIF_TEXT 0x1u
#define LVIF_IMAGE 0x2u
#define LVIF_PARAM 0x4u
#define LVIF_STATE 0x8u
#define LVIS_FOCUSED 0x1u
#define LVIS_SELECTED 0x2u
#define LVNI_ALL 0x0u
#define LVNI_FOCUSED 0x1u
#define LVNI_SELECTED 0x2u
#define LVFI_PARAM 0x1u
#define LVFI_STRING 0x2u
#define LVS_EX_FULLROWSELECT 0x20u

#define LVM_FIRST 0x1000
#define LVM_SETIMAGELIST (LVM_FIRST + 3)
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_GETITEMA (LVM_FIRST + 5)
#define LVM_SETITEMA (LVM_FIRST + 6)
#define LVM_INSERTITEMA (LVM_FIRST + 7)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_FINDITEMA (LVM_FIRST + 13)
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19)
#define LVM_INSERTCOLUMNA (LVM_FIRST + 27)
#define LVM_DELETECOLUMN (LVM_FIRST + 28)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_GETITEMTEXTA (LVM_FIRST + 45)
#define LVM_SETITEMTEXTA (LVM_FIRST + 46)
#define LVM_SORTITEMS (LVM_FIRST + 48)
#define LVM_GETSELECTEDCOUNT (LVM_FIRST + 50)
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)

#define LVN_FIRST (0u - 100u)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)
#define LVN_COLUMNCLICK (LVN_FIRST - 8)

// ---- progress bars and up-down controls --------------------------------------------------------

#define PROGRESS_CLASSA "msctls_progress32"
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
// Takes the low end in wParam and the high end in lParam; PBM_SETRANGE packs both into lParam as
// 16-bit halves, so its ends stop at 65535.
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)

#define UPDOWN_CLASSA "msctls_updown32"
#define UDS_WRAP 0x1u
#define UDS_SETBUDDYINT 0x2u
#define UDS_ALIGNRIGHT 0x4u
#define UDS_AUTOBUDDY 0x10u
#define UDS_ARROWKEYS 0x20u
#define UDS_NOTHOUSANDS 0x80u
#define UDM_SETRANGE (WM_USER + 101)
#define UDM_GETRANGE (WM_USER + 102)
#define UDM_SETPOS (WM_USER + 103)
#define UDM_GETPOS (WM_USER + 104)
#define UDM_SETBUDDY (WM_USER + 105)
#define UDM_GETBUDDY (WM_USER + 106)
#define UDM_SETRANGE32 (WM_USER + 111)
#define UDM_GETRANGE32 (WM_USER + 112)
#define UDM_SETPOS32 (WM_USER + 113)
#define UDM_GETPOS32 (WM_USER + 114)
#define UDN_FIRST (0u - 721u)
#define UDN_DELTAPOS (UDN_FIRST - 1)

// Goes out with UDN_DELTAPOS before the position changes: iPos is the present position and iDelta
// the proposed step, which the parent may alter. A nonzero answer refuses the step.
struct NMUPDOWN {
    NMHDR hdr;
    int iPos;
    int iDelta;
};
typedef NMUPDOWN* LPNMUPDOWN;

#define WC_TABCONTROLA "SysTabControl32"

extern "C" {
WINUI_API void InitCommonControls();
WINUI_API HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA page);
// Meant for a page that never went into a sheet: in Win32 the sheet destroys the pages it was
// given, so one of those must not be destroyed again here.
WINUI_API BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
// Modal: the result is 1 when a page was applied, 0 when nothing was, -1 on failure.
WINUI_API INT_PTR PropertySheetA(const PROPSHEETHEADERA* header);
}
