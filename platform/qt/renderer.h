// The Qt renderer of the dialog model as UI processes see it: no Qt here, so that code which must
// never link Qt can name it; the renderer itself is a module loaded at run time (loadRenderer).
#pragma once

#include <string>
#include <vector>

#include "ui/model.h"

namespace winqt {

// The widget the renderer made for one control of the model, in pixels of its parent's client
// area (the dialog, or the page that holds it).
struct RenderedWidget {
    int page = -1;  // -1: a control of the dialog; else the index of its page in DialogView::pages
    int id = 0;
    winui::Kind kind = winui::Kind::Static;
    std::string widgetClass;  // the Qt class that shows it
    RECT pixels{};
    std::string text;  // what the widget shows (a password edit holds it masked)
    bool visible = true;
    bool enabled = true;
    bool textFits = true;  // the text fits the widget in the font it is drawn in
    int check = 0;         // BST_ state of a check box or radio button
    int selection = -1;    // the current item of a list, combo box or tab; a progress bar's value
    int rows = 0;          // a list view's rows
};

// What one rendering of a dialog made.
struct Rendering {
    int width = 0, height = 0;  // the dialog's client area, pixels
    int baseX = 0, baseY = 0;   // the font's dialog base units: 4 by 8 dialog units in pixels
    std::string caption;
    std::vector<RenderedWidget> widgets;  // the dialog's controls in tab order, then each page's
};

// Dialog units to pixels with a rendering's base units.
inline RECT unitsToPixels(const RECT& units, int baseX, int baseY) {
    return RECT{units.left * baseX / 4, units.top * baseY / 8, units.right * baseX / 4,
                units.bottom * baseY / 8};
}

class Renderer {
public:
    virtual ~Renderer() = default;
    // Lays the dialog out as widgets and writes it to `pngPath` as a PNG (empty: no file). Without
    // a display the widgets are drawn offscreen.
    virtual bool render(HWND dialog, const std::string& pngPath, Rendering& out,
                        std::string& error) = 0;
    // Shows the dialog as a live window on the display (the person's input goes to the model)
    // until the dialog is destroyed; the caller's dialog procedure decides when.
    virtual bool show(HWND dialog, std::string& error) = 0;

    // Seats a person at the process, on this thread (Qt runs on it from then on): every dialog
    // of the model shows as a live window kept up to date with the model, and what the person
    // does goes to the model as a user's action (input reaches dialogs of this thread). Needs a
    // display unless `offscreen` allows Qt's offscreen platform.
    virtual bool seatUser(bool offscreen, std::string& error) = 0;
    virtual void unseatUser() = 0;
    // Lets the live windows catch up with the model and runs the input Qt has for them.
    virtual void settle() = 0;
    // What the live window of a dialog shows now; false when it has none.
    virtual bool readLive(HWND dialog, Rendering& out) = 0;
    // Input to a live window as the display delivers it: keys typed into control `id` (replacing
    // its text), a mouse click on it, the item `text` chosen in it, the window's close button
    // (`id` unused), or, for the next popup menu shown (`dialog` unused), command `id`.
    enum class Input { Type, Click, Choose, Close, MenuCommand };
    virtual bool input(HWND dialog, int id, Input what, const std::string& text,
                       std::string& error) = 0;
    // Reads a PNG back: its size, and whether anything is drawn in it (more than one colour).
    virtual bool readPng(const std::string& path, int& width, int& height, bool& drawn,
                         std::string& error) = 0;
    // The Qt platform plug-in in use ("offscreen", "xcb", ...); empty before the first use.
    virtual std::string platformName() = 0;
};

// The module's entry point; the renderer lives as long as the process.
#define WINQT_ENTRY "portwise_qt_renderer"
typedef Renderer* (*RendererEntry)();

// Loads the renderer module from the install folder; null with the reason when the build has no
// Qt renderer or it cannot be loaded.
Renderer* loadRenderer(std::string& error);

}  // namespace winqt
