// The Qt renderer of the dialog model: dialogs drawn to PNGs, and live windows for a person at
// the display (or a test acting as one, with input delivered as Qt events).
#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdlib>
#include <memory>

#include "qt/dialog_widgets.h"
#include "qt/live_user.h"
#include "ui/commctrl.h"

namespace winqt {
namespace {

// Every call runs on the thread that made the first (Qt's GUI thread).
class QtRenderer final : public Renderer {
public:
    // Builds a throwaway set of widgets for this one call, separate from the live windows of a
    // seated user. They are laid out, read into `out` and, when a path is given, grabbed and
    // saved. The measurements are filled in before the drawing, so `out` can hold data even when
    // the PNG step returns false.
    bool render(HWND dialog, const std::string& pngPath, Rendering& out,
                std::string& error) override {
        try {
            if (!application(false, error)) return false;
            winui::DialogView view = winui::describe(dialog);
            if (!view.window) {
                error = "not a dialog of the dialog manager";
                return false;
            }
            int bx, by;
            baseUnits(QApplication::font(), bx, by);
            DialogWidgets widgets(view, bx, by, false);
            QDialog* d = widgets.dialog();
            // Laid out and drawn, never put on the screen.
            d->setAttribute(Qt::WA_DontShowOnScreen);
            // The dialog has to be shown, and its pending events run, before it is read: Qt
            // finishes layout and polishing only then. The attribute set above must come before
            // this call to keep the window off the screen.
            d->show();
            QApplication::processEvents();
            widgets.read(out);
            if (!pngPath.empty()) {
                QImage image = d->grab().toImage();
                if (image.isNull()) {
                    error = "the dialog could not be drawn";
                    return false;
                }
                if (!image.save(qs(pngPath), "PNG")) {
                    error = "cannot write " + pngPath;
                    return false;
                }
            }
            d->hide();
            return true;
        } catch (const std::exception& e) {
            error = std::string("the renderer failed: ") + e.what();
            return false;
        }
    }

    bool show(HWND dialog, std::string& error) override {
        try {
            if (!winui::describe(dialog).window) {
                error = "not a dialog of the dialog manager";
                return false;
            }
            // Remembers whether this call seated the user. A user seated earlier through
            // seatUser() stays when the dialog ends; one seated only for this dialog is removed
            // below.
            bool seatedHere = !user_;
            if (!seatUser(false, error)) return false;
            user_->addRoot(dialog);
            MSG msg;  // the thread timer of the live windows keeps this loop turning
            // IsWindow() is tested before each wait, so a dialog destroyed during the previous
            // dispatch ends the loop without another message being needed. GetMessageA() returning
            // 0 (WM_QUIT) or -1 (an error) ends it too.
            while (IsWindow(dialog) && GetMessageA(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (seatedHere) unseatUser();
            return true;
        } catch (const std::exception& e) {
            error = std::string("the renderer failed: ") + e.what();
            return false;
        }
    }

    bool seatUser(bool offscreen, std::string& error) override {
        try {
            if (!application(!offscreen, error)) return false;
            // The platform is fixed when the application object is made, and application() accepts
            // an existing one whatever its platform. If render() ran first without a display, the
            // process is already offscreen, so a request for a real display has to be refused
            // here.
            if (!offscreen && QGuiApplication::platformName() == QLatin1String("offscreen")) {
                error = "the Qt platform is offscreen: there is no display to show dialogs on";
                return false;
            }
            // Seating twice is harmless: the second call keeps the existing user and its windows.
            if (!user_) {
                int bx, by;
                baseUnits(QApplication::font(), bx, by);
                user_ = std::make_unique<LiveUser>(bx, by);
            }
            return true;
        } catch (const std::exception& e) {
            error = std::string("the renderer failed: ") + e.what();
            return false;
        }
    }

    void unseatUser() override { user_.reset(); }

    void settle() override {
        if (!user_) return;
        // One round can make work for the next: a dispatched message changes the model, catchUp()
        // shows the change, and Qt events may post further messages. Three rounds let such a chain
        // run through without looping until everything is quiet.
        for (int round = 0; round < 3; ++round) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            user_->pump();
            user_->catchUp();
        }
    }

    bool readLive(HWND dialog, Rendering& out) override {
        DialogWidgets* widgets = user_ ? user_->live(dialog) : nullptr;
        if (!widgets) return false;
        widgets->read(out);
        return true;
    }

    bool input(HWND dialog, int id, Input what, const std::string& text,
               std::string& error) override {
        if (!user_) {
            error = "no person is seated at the process";
            return false;
        }
        // Handled before any window is looked up, because arming a menu command needs neither a
        // live dialog nor a control. It takes effect when the next popup menu is shown.
        if (what == Input::MenuCommand) {
            user_->armMenuCommand(static_cast<UINT>(id));
            return true;
        }
        // A dialog opened since the last update has no window yet, so the live windows are brought
        // up to date before the lookup.
        user_->catchUp();
        DialogWidgets* widgets = user_->live(dialog);
        if (!widgets) {
            error = "the dialog has no live window";
            return false;
        }
        if (what == Input::Close) {
            widgets->dialog()->close();
            return true;
        }
        QWidget* w = widgets->widget(id);
        if (!w) {
            error = "the live window has no control " + std::to_string(id);
            return false;
        }
        switch (what) {
            case Input::Type:
                return typeKeys(w, qs(text), error);
            case Input::Click:
                return clickWidget(w, text, error);
            case Input::Choose:
                return chooseItem(w, qs(text), error);
            default:
                error = "unknown input";
                return false;
        }
    }

    bool readPng(const std::string& path, int& width, int& height, bool& drawn,
                 std::string& error) override {
        try {
            if (!application(false, error)) return false;
            QImage image;
            if (!image.load(qs(path), "PNG")) {
                error = path + " is not a PNG image";
                return false;
            }
            width = image.width();
            height = image.height();
            // RGB32 carries no transparency, so pixels are compared by colour alone.
            QImage rgb = image.convertToFormat(QImage::Format_RGB32);
            drawn = false;
            // Each pixel is compared with the top left one, and the scan stops at the first
            // difference. In a 2 by 1 image with a white and a black pixel, `drawn` turns true at
            // x = 1; an image of a single colour leaves it false.
            QRgb first = rgb.isNull() ? 0 : rgb.pixel(0, 0);
            for (int y = 0; y < rgb.height() && !drawn; ++y)
                for (int x = 0; x < rgb.width() && !drawn; ++x) drawn = rgb.pixel(x, y) != first;
            return true;
        } catch (const std::exception& e) {
            error = std::string("the renderer failed: ") + e.what();
            return false;
        }
    }

    std::string platformName() override {
        return QCoreApplication::instance() ? QGuiApplication::platformName().toStdString() : "";
    }

private:
    // The process's application object, made on first use. Without a display, and unless a
    // platform was chosen, drawing goes offscreen; showing needs a display (Qt ends the process
    // when it cannot reach the one it was told to use, so that is checked first).
    static bool application(bool needDisplay, std::string& error) {
        // An application object may already exist, made here or by the host process. Only a
        // QApplication can carry widgets, so a plain QCoreApplication or QGuiApplication is
        // refused.
        if (QCoreApplication::instance()) {
            if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
                error = "the process runs a Qt application without widgets";
                return false;
            }
            return true;
        }
        QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
        // With no platform chosen and neither DISPLAY nor WAYLAND_DISPLAY set, drawing falls back
        // to offscreen and showing fails. With "xcb" chosen and no DISPLAY, both fail. Other
        // combinations are left to Qt.
        if (platform.isEmpty() && !x11 && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            if (needDisplay) {
                error = "no display to show the dialog on (DISPLAY is not set)";
                return false;
            }
            // Must be set before the QApplication is constructed, which is when Qt reads it. It
            // stays in the environment of the process afterwards.
            qputenv("QT_QPA_PLATFORM", "offscreen");
        } else if (platform.startsWith("xcb") && !x11) {
            error = "QT_QPA_PLATFORM is xcb but DISPLAY is not set";
            return false;
        }
        // QApplication keeps references to argc and argv for as long as it lives, so they are
        // static rather than locals of this call.
        static int argc = 1;
        static char name[] = "portwise";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives as long as the process
        return true;
    }

    // Keys as the keyboard sends them: select everything, then one key per character.
    static bool typeKeys(QWidget* w, const QString& text, std::string& error) {
        // Keys go to the editor inside a combo box, not to the box itself. A combo box that is not
        // editable has a null lineEdit(), which fails both casts below and is reported as taking
        // no typing.
        QWidget* target = w;
        if (auto* c = qobject_cast<QComboBox*>(w)) target = c->lineEdit();
        if (auto* e = qobject_cast<QLineEdit*>(target))
            e->selectAll();
        else if (auto* p = qobject_cast<QPlainTextEdit*>(target))
            p->selectAll();
        else
            target = nullptr;
        if (!target) {
            error = "control takes no typing";
            return false;
        }
        // sendEvent() delivers at once and does not take ownership, so the events can live on the
        // stack.
        auto key = [target](int code, const QString& chars) {
            QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, chars);
            QCoreApplication::sendEvent(target, &press);
            QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, chars);
            QCoreApplication::sendEvent(target, &release);
        };
        // With no characters to send, the selected text would simply remain; Backspace deletes it,
        // so empty input clears the control.
        if (text.isEmpty()) key(Qt::Key_Backspace, QString());
        // The key code is 0 because the editors insert the event's text. For "ab", the "a"
        // replaces the selection and the "b" follows it.
        for (QChar ch : text) key(0, QString(ch));
        return true;
    }

    static void leftClick(QWidget* w, QPointF at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &press);
        // The second button argument is the state after the event: the left button is held during
        // the press, and none is held after the release. A button reports its click on this
        // release.
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &release);
    }

    // A left click in the middle of the widget; on an up-down control, on its up arrow (or its
    // down arrow when `which` is "down").
    static bool clickWidget(QWidget* w, const std::string& which, std::string& error) {
        // A widget that is no button is taken for an up-down control only if it holds exactly two
        // tool buttons, up first and down second. Any `which` other than "down" means up.
        if (!qobject_cast<QAbstractButton*>(w)) {
            auto arrows = w->findChildren<QToolButton*>();
            if (arrows.size() != 2) {
                error = "control takes no clicks";
                return false;
            }
            w = arrows[which == "down" ? 1 : 0];
        }
        leftClick(w, QPointF(w->width() / 2.0, w->height() / 2.0));
        return true;
    }

    // The item with this text: a tab clicked, a list's row made current, a combo box's entry
    // picked from its list.
    static bool chooseItem(QWidget* w, const QString& text, std::string& error) {
        // The selection calls below would work on a disabled widget too, so a person's limits are
        // checked here. isHidden() tells only whether the widget itself was hidden; a control
        // whose parent is not showing passes.
        if (!w->isEnabled() || w->isHidden()) {
            error = "control is disabled or hidden";
            return false;
        }
        if (auto* tb = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < tb->count(); ++i)
                if (tb->tabText(i) == text) {
                    leftClick(tb, tb->tabRect(i).center());
                    return true;
                }
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            int i = c->findText(text, Qt::MatchExactly);
            if (i >= 0) {
                // setCurrentIndex() does not emit activated(), which Qt keeps for a choice by the
                // user, so it is emitted by hand. It goes out even when the entry was already
                // current, as it does when a person picks the same entry again.
                c->setCurrentIndex(i);
                Q_EMIT c->activated(i);
                return true;
            }
        } else if (auto* l = qobject_cast<QListWidget*>(w)) {
            auto found = l->findItems(text, Qt::MatchExactly);
            if (!found.isEmpty()) {
                l->setCurrentItem(found.first());
                return true;
            }
        } else if (auto* t = qobject_cast<QTreeWidget*>(w)) {
            // Only column 0 is searched, and of several rows with the same text the first is
            // taken.
            auto found = t->findItems(text, Qt::MatchExactly, 0);
            if (!found.isEmpty()) {
                t->setCurrentItem(found.first());
                return true;
            }
        }
        // Reached both when no item matches and when the widget is of a kind that has no items.
        error = "control has no item \"" + text.toStdString() + "\"";
        return false;
    }

    // Null while nobody is seated; settle(), readLive() and input() test it first.
    std::unique_ptr<LiveUser> user_;
};

}  // namespace
}  // namespace winqt

// C linkage and default visibility keep the name findable by GetProcAddress(), so it must stay
// equal to WINQT_ENTRY. The same static object is returned on each call, and the caller must not
// delete it.
extern "C" __attribute__((visibility("default"))) winqt::Renderer* portwise_qt_renderer() {
    static winqt::QtRenderer renderer;
    return &renderer;
}
