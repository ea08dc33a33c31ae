// The widgets of one dialog of the model: a window with a widget per control, laid out from the
// template's dialog units with the real metrics of the font, that can be brought up to date with
// the model and, live, report what the person does to it back to the model.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "qt/renderer.h"

class QFont;

namespace winqt {

QString qs(const std::string& s);
// The text a control shows: mnemonic markers gone ("&&" stands for one "&").
QString shown(const std::string& text);
// The dialog base units of a font: 4 by 8 dialog units are one base unit each way.
void baseUnits(const QFont& font, int& x, int& y);

// A dialog's window. With `onCancel` set (a live window) Escape and the close button go to it
// instead of closing the window: the model decides.
class DialogWindow : public QDialog {
public:
    std::function<void()> onCancel;

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
};

class DialogWidgets {
public:
    // Live widgets tell the model what the person did; others close the window on OK or Cancel.
    DialogWidgets(const winui::DialogView& view, int baseX, int baseY, bool live);
    // A live window goes when Qt is back at the top of its loop: its widget may be the one
    // whose input led here.
    ~DialogWidgets();
    DialogWidgets(const DialogWidgets&) = delete;
    DialogWidgets& operator=(const DialogWidgets&) = delete;

    DialogWindow* dialog() { return dialog_.get(); }
    // What the widgets hold now, read from the widgets themselves.
    void read(Rendering& out) const;
    // Whether `view` has the same controls and pages as the widgets were made for.
    bool sameShape(const winui::DialogView& view) const;
    // Brings the widgets up to date with `view` (of the same shape), telling the model nothing.
    void update(const winui::DialogView& view);
    // The widget of control `id` (the dialog's own first, then the shown page's) and its window.
    QWidget* widget(int id, HWND* control = nullptr) const;

private:
    struct Made {
        QWidget* widget;
        int page;
        HWND window;
        winui::Kind kind;
        int id;
    };
    QRect pixels(const RECT& units) const;
    void addControls(const winui::DialogView& view, QWidget* parent, int page);
    QWidget* make(const winui::ControlView& c, QWidget* parent);
    void connectInput(const Made& m);
    void updateControl(const Made& m, const winui::ControlView& c);
    RenderedWidget describeWidget(const Made& m) const;
    static std::vector<const winui::ControlView*> controlsOf(const winui::DialogView& view);

    int bx_, by_;
    bool live_;
    std::unique_ptr<DialogWindow> dialog_;
    std::vector<Made> made_;
    std::vector<QWidget*> pages_;
    std::vector<QWidget*> groups_;
};

}  // namespace winqt
