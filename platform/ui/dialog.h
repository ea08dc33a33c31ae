// The dialog manager as Win32 shapes it: dialogs from templates, modal loops, dialog keyboard
// handling and focus, the dialog-item helpers, and the messages of the standard controls.
#pragma once

#include "win/prompt.h"
#include "win/window.h"

// Declares the C-linkage calls, style bits and message numbers that Win32-style dialog code
// compiles against, and contains no logic itself. A caller names a template and passes a DLGPROC;
// the dialog then reaches its controls by number through the item helpers, which stand for
// messages such as BM_SETCHECK sent to the control. Controls answer through WM_COMMAND, with one
// of the BN_, EN_, CBN_ or LBN_ codes in the high word of wParam and the control's number in the
// low word.
#define WINUI_API __attribute__((visibility("default")))

// By the Win32 contract the result says whether the message was handled, not what it answers; for
// most messages the answer itself goes into the DWLP_MSGRESULT slot.
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
// The same type as HANDLE, so the compiler does not object when another kind of handle is passed
// as a menu.
typedef HANDLE HMENU;

// The head of a dialog template: what a property sheet's PSCB_PRECREATE callback may change.
struct DLGTEMPLATE {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    // Position and size are in dialog units, not pixels. With the base used by unitsToPixelsX and
    // unitsToPixelsY, a cx of 200 becomes 300 pixels and a cy of 100 becomes 150.
    short x;
    short y;
    short cx;
    short cy;
};
typedef const DLGTEMPLATE* LPCDLGTEMPLATEA;

// Offsets into a dialog window's extra bytes.
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16
// Three slots of 8 bytes, at offsets 0, 8 and 16; a window class for dialogs must reserve at least
// this much.
#define DLGWINDOWEXTRA 24
#define WC_DIALOG "#32770"

#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define DS_SETFOREGROUND 0x200u
#define DS_CONTROL 0x400u
#define DS_CENTER 0x800u
#define DS_CONTEXTHELP 0x2000u

#define IDHELP 9
#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
// In Win32 this fills the high word of the DM_GETDEFID answer when there is a default button, so
// button 1 gives 0x534B0001 and 0 means none.
#define DC_HASDEFID 0x534B

#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_UP 0x26
#define VK_DOWN 0x28
#define VK_DELETE 0x2E

// Buttons.
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_3STATE 0x5u
#define BS_AUTO3STATE 0x6u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
#define BS_OWNERDRAW 0xBu
// The button types are numbers, not separate bits: mask first, then compare for equality.
// BS_3STATE (5) contains the bit of BS_RADIOBUTTON (4), so a plain bit test would confuse them.
#define BS_TYPEMASK 0xFu
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define BST_INDETERMINATE 2
// Being 0, it leaves wParam looking just like a menu command's; lParam tells them apart, as it
// holds the control's window for a button and 0 for a menu.
#define BN_CLICKED 0

// Statics.
#define SS_LEFT 0x0u
#define SS_CENTER 0x1u
#define SS_RIGHT 0x2u
#define SS_NOTIFY 0x100u

// Edits.
#define ES_LEFT 0x0u
#define ES_CENTER 0x1u
#define ES_RIGHT 0x2u
#define ES_MULTILINE 0x4u
#define ES_PASSWORD 0x20u
#define ES_AUTOHSCROLL 0x80u
#define ES_READONLY 0x800u
#define ES_NUMBER 0x2000u
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_LIMITTEXT 0x00C5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_SETPASSWORDCHAR 0x00CC
#define EM_SETREADONLY 0x00CF
#define EM_GETPASSWORDCHAR 0x00D2
#define EM_GETLIMITTEXT 0x00D5
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_MAXTEXT 0x0501

// Combo boxes.
#define CBS_SIMPLE 0x1u
#define CBS_DROPDOWN 0x2u
// Equal to CBS_SIMPLE and CBS_DROPDOWN together, so compare both low bits at once instead of
// testing one.
#define CBS_DROPDOWNLIST 0x3u
#define CBS_SORT 0x100u
// Index 0 is a valid entry, so test results against CB_ERR, not for zero.
#define CB_ERR (-1)
#define CB_LIMITTEXT 0x0141
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_FINDSTRING 0x014C
#define CB_SELECTSTRING 0x014D
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_SETITEMHEIGHT 0x0153
#define CB_GETITEMHEIGHT 0x0154
#define CB_FINDSTRINGEXACT 0x0158
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_EDITCHANGE 5
#define CBN_SELENDOK 9

// List boxes.
#define LBS_NOTIFY 0x1u
#define LBS_SORT 0x2u
#define LB_ERR (-1)
#define LB_ADDSTRING 0x0180
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_SELECTSTRING 0x018C
#define LB_FINDSTRING 0x018F
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_FINDSTRINGEXACT 0x01A2
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2

extern "C" {
WINUI_API INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent,
                                  DLGPROC proc, LPARAM param);
WINUI_API HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent,
                                  DLGPROC proc, LPARAM param);
WINUI_API BOOL EndDialog(HWND dialog, INT_PTR result);
WINUI_API BOOL IsDialogMessageA(HWND dialog, LPMSG msg);
WINUI_API LRESULT DefDlgProcA(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
WINUI_API BOOL MapDialogRect(HWND dialog, LPRECT rect);
WINUI_API HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);

WINUI_API LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam,
                                      LPARAM lParam);
WINUI_API BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
WINUI_API UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int maxCount);
WINUI_API BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
WINUI_API UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
WINUI_API BOOL CheckDlgButton(HWND dialog, int id, UINT check);
WINUI_API UINT IsDlgButtonChecked(HWND dialog, int id);
WINUI_API BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId);

// Keyboard focus and activation, per thread; threads attached with AttachThreadInput share them.
WINUI_API HWND SetFocus(HWND window);
WINUI_API HWND GetFocus();
WINUI_API HWND GetActiveWindow();
WINUI_API HWND SetActiveWindow(HWND window);
WINUI_API BOOL SetForegroundWindow(HWND window);
WINUI_API HWND GetForegroundWindow();
WINUI_API BOOL AttachThreadInput(DWORD attach, DWORD attachTo, BOOL doAttach);
}
