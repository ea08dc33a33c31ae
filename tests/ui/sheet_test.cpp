// A property sheet of two CCmDlg pages: leaving a page, applying and cancelling ask the pages in
// the order the dialogs rely on.
#include <string>
#include <vector>

#include "portkit/dialog_frame.h"
#include "ui_fixture.h"

namespace {

using ui_test::UiTest;
using winui::ScriptedUser;

// A page that writes every question it is asked into a shared log.
class LoggingPage : public CCmDlg {
public:
    // The page keeps only a reference to the log, so the log must outlive it.
    LoggingPage(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    static DLGPROC pageProc() { return TruePropPageProc; }
    bool refuseCancelOnce = false;
    int emptyField = 0;  // a control that must not be empty when the page is left

    // Only activation is logged here; the other notifications reach the log through the OnPsn
    // handlers below.
    BOOL OnNotify(WPARAM wParam, LPARAM lParam) override {
        auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->code == PSN_SETACTIVE) log_.push_back("setactive " + name_);
        return CCmDlg::OnNotify(wParam, lParam);
    }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        // Any edit or click counts as a change, whichever control sent it. PSM_CHANGED to the
        // sheet, the page's parent, is what enables Apply.
        if (HIWORD(wParam) == EN_CHANGE || HIWORD(wParam) == BN_CLICKED)
            SendMessageA(GetParent(m_hWnd), PSM_CHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
        return CCmDlg::OnCommand(wParam, lParam);
    }
    BOOL OnPsnKillActivate() override {
        char text[64] = "";
        // The buffer starts empty, so a read that copies nothing counts as an empty field. With
        // emptyField 0 nothing is read and the page may always be left.
        if (emptyField) GetDlgItemTextA(m_hWnd, emptyField, text, sizeof text);
        bool mayLeave = !emptyField || text[0];
        log_.push_back("killactive " + name_ + (mayLeave ? "" : " refused"));
        // TRUE lets the page go, the reverse of the raw PSN_KILLACTIVE result, where TRUE keeps
        // it.
        return mayLeave;
    }
    BOOL OnPsnApply() override {
        log_.push_back("apply " + name_);
        return PSNRET_NOERROR;
    }
    BOOL OnPsnQueryCancel() override {
        log_.push_back("querycancel " + name_ + (refuseCancelOnce ? " refused" : ""));
        // Here TRUE means refuse. The flag is copied before it is cleared, so the first Cancel is
        // refused and the next one passes.
        bool refuse = refuseCancelOnce;
        refuseCancelOnce = false;
        return refuse;
    }
    BOOL OnPsnReset() override {
        log_.push_back("reset " + name_);
        return FALSE;
    }

private:
    std::vector<std::string>& log_;
    std::string name_;
};

class SheetTest : public UiTest {
protected:
    // Returns PropertySheetA's result. The sheet is modal, so the local page array and header last
    // as long as it needs them.
    INT_PTR run() {
        PROPSHEETPAGEA pages[2]{};
        UINT templates[2] = {101, 102};
        LoggingPage* objects[2] = {&general, &pieces};
        for (int i = 0; i < 2; ++i) {
            pages[i].dwSize = sizeof pages[i];
            // Gives the sheet its Help button, the fifth control the first test counts.
            pages[i].dwFlags = PSP_HASHELP;
            pages[i].hInstance = library;
            pages[i].pszTemplate = MAKEINTRESOURCEA(templates[i]);
            pages[i].pfnDlgProc = LoggingPage::pageProc();
            // The dialog procedure is shared by both pages; lParam tells it which object a page
            // belongs to.
            pages[i].lParam = reinterpret_cast<LPARAM>(objects[i]);
        }
        PROPSHEETHEADERA header{};
        header.dwSize = sizeof header;
        header.dwFlags = PSH_PROPSHEETPAGE | PSH_USECALLBACK;
        header.hInstance = library;
        header.pszCaption = "Port settings";
        header.nPages = 2;
        header.ppsp = pages;
        // PSCB_PRECREATE comes before the sheet window exists, while its template style can still
        // be edited.
        header.pfnCallback = [](HWND, UINT message, LPARAM lParam) {
            if (message == PSCB_PRECREATE)
                reinterpret_cast<DLGTEMPLATE*>(lParam)->style &= ~DS_CONTEXTHELP;
            return 0;
        };
        return PropertySheetA(&header);
    }
    // Declared before the pages because they bind to it on construction; both write here, which
    // makes the order across pages visible.
    std::vector<std::string> log;
    LoggingPage general{log, "general"}, pieces{log, "pieces"};
};

TEST_F(SheetTest, LeavingAPageWaitsForAGoodValueAndOkAppliesEveryPage) {
    general.emptyField = 1010;
    ScriptedUser user;
    auto currentPage = [](const winui::DialogView& sheet) {
        for (auto& c : sheet.controls)
            if (c.kind == winui::Kind::Tab) return c.selection;
        // No tab control: a value that is neither a page index nor -1, the "no selection" answer.
        return -2;
    };
    user.look([&](const winui::DialogView& sheet) {
            EXPECT_EQ(sheet.caption, "Port settings");
            EXPECT_FALSE(sheet.style & DS_CONTEXTHELP);  // the callback took it away
            ASSERT_EQ(sheet.controls.size(), 5u);        // tabs, OK, Cancel, Apply, Help
            EXPECT_EQ(sheet.controls[0].items, (std::vector<std::string>{"General", "IPP settings"}));
            EXPECT_FALSE(sheet.controls[3].enabled);  // Apply: nothing changed yet
        })
        .page(1)  // refused: the queue is empty
        .look([&](const winui::DialogView& sheet) { EXPECT_EQ(currentPage(sheet), 0); })
        .type(1010, "lp")
        .look([&](const winui::DialogView& sheet) {
            EXPECT_TRUE(sheet.controls[3].enabled);  // the page said it changed
            EXPECT_EQ(sheet.pages.size(), 1u);       // the second page is made when first shown
        })
        .page(1)
        .check(1020)
        .ok();
    EXPECT_EQ(run(), 1);
    // OK asks only the shown page whether it may be left, then applies both in page order,
    // including the hidden one.
    EXPECT_EQ(log, (std::vector<std::string>{"setactive general", "killactive general refused",
                                             "killactive general", "setactive pieces",
                                             "killactive pieces", "apply general", "apply pieces"}));
    // front() is evaluated only when the check fails, so it never runs on an empty list.
    EXPECT_TRUE(user.problems().empty()) << user.problems().front();
}

TEST_F(SheetTest, CancelAsksTheShownPageThenResetsEveryPage) {
    pieces.refuseCancelOnce = true;
    ScriptedUser user;
    user.page(1).cancel().cancel();
    EXPECT_EQ(run(), 0);
    // The refused Cancel resets nothing and leaves the sheet open. The second asks the shown page
    // again, then resets both, hidden one included.
    EXPECT_EQ(log, (std::vector<std::string>{"setactive general", "killactive general",
                                             "setactive pieces", "querycancel pieces refused",
                                             "querycancel pieces", "reset general",
                                             "reset pieces"}));
}

}  // namespace
