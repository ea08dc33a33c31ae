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
    bool textFits = true;  // the text fits the widget in the font it is drawn in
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
    // Shows the dialog as a window on the display until the person closes it.
    virtual bool show(HWND dialog, std::string& error) = 0;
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
