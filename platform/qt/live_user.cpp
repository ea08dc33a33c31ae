// Live windows of the model's dialogs. Observers may be told of changes on any thread: they only
// note that the windows are behind and queue a catch-up to Qt's thread, which runs it when Qt's
// events are pumped (a modal loop's idle time, or the thread timer of a message loop).
#include "qt/live_user.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

#include "win/system.h"

namespace winqt {
namespace {

LiveUser* seated = nullptr;  // the one the thread timer serves

// Closing a dialog's window, or Escape in it: its Cancel button when it can be clicked, else
// the command a dialog gets when its window is closed.
void cancel(HWND dialog) {
    HWND button = GetDlgItem(dialog, IDCANCEL);
    if (!button || !winui::click(button)) SendMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
}

void addItems(QMenu& menu, const std::vector<winui::MenuItemView>& items) {
    for (const auto& item : items) {
        if (item.separator) {
            menu.addSeparator();
            continue;
        }
        if (item.submenu) {
            QMenu* sub = menu.addMenu(shown(item.text));
            sub->setEnabled(item.enabled());
            addItems(*sub, item.items);
            continue;
        }
        QAction* action = menu.addAction(shown(item.text));
        action->setData(item.id);
        action->setEnabled(item.enabled());
        action->setCheckable(item.state & MF_CHECKED);
        action->setChecked(item.state & MF_CHECKED);
        if (item.state & MF_DEFAULT) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
        }
    }
}

}  // namespace

LiveUser::LiveUser(int baseX, int baseY)
    : thread_(GetCurrentThreadId()),
      previous_(winui::currentUser()),
      bx_(baseX),
      by_(baseY),
      context_(std::make_unique<QObject>()) {
    winui::addObserver(this);
    winui::setUser(this);
    seated = this;
    // A message loop of this thread (GetMessage) gives Qt its turn through this timer.
    timer_ = SetTimer(nullptr, 0, 20, tick);
    catchUp();
}

LiveUser::~LiveUser() {
    KillTimer(nullptr, timer_);
    seated = nullptr;
    winui::setUser(previous_);
    winui::removeObserver(this);
    live_.clear();
    context_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void LiveUser::tick(HWND, UINT, UINT_PTR, DWORD) {
    if (!seated || !seated->onQtThread()) return;
    seated->pump();
    seated->catchUp();
}

bool LiveUser::onQtThread() const {
    return GetCurrentThreadId() == thread_;
}

void LiveUser::wake() {
    if (pending_.exchange(true)) return;
    QMetaObject::invokeMethod(
        context_.get(), [this] { catchUp(); }, Qt::QueuedConnection);
}

void LiveUser::addRoot(HWND dialog) {
    roots_.insert(dialog);
    catchUp();
}

void LiveUser::catchUp() {
    if (!onQtThread()) return;
    pending_ = false;
    std::set<HWND> wanted;
    for (HWND h : roots_)
        if (IsWindow(h)) wanted.insert(h);
    roots_ = wanted;
    for (HWND h : winui::openDialogs()) wanted.insert(h);
    for (auto it = live_.begin(); it != live_.end();)
        it = wanted.count(it->first) ? std::next(it) : live_.erase(it);
    for (HWND h : wanted) {
        winui::DialogView view = winui::describe(h);
        if (!view.window) {
            live_.erase(h);
            continue;
        }
        auto& widgets = live_[h];
        if (widgets && !widgets->sameShape(view)) widgets.reset();  // controls came or went
        if (!widgets) {
            widgets = std::make_unique<DialogWidgets>(view, bx_, by_, true);
            widgets->dialog()->onCancel = [h] { cancel(h); };
        } else {
            widgets->update(view);
        }
        bool visible = view.style & WS_VISIBLE;
        if (widgets->dialog()->isVisible() != visible) widgets->dialog()->setVisible(visible);
    }
    if (depth_ == 0) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool LiveUser::pump() {
    if (!onQtThread()) return false;
    ++depth_;
    bool did = QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents);
    --depth_;
    return did;
}

DialogWidgets* LiveUser::live(HWND dialog) {
    auto it = live_.find(dialog);
    return it == live_.end() ? nullptr : it->second.get();
}

bool LiveUser::idle(HWND) {
    if (!onQtThread()) return false;
    bool did = pump();
    if (pending_) {
        catchUp();
        did = true;
    }
    return did;
}

UINT LiveUser::chooseFromMenu(const winui::MenuView& view) {
    if (!onQtThread()) return 0;
    QMenu menu;
    addItems(menu, view.items);
    if (UINT command = std::exchange(armedCommand_, 0)) {
        QTimer::singleShot(0, &menu, [&menu, command] {
            for (QAction* action : menu.actions())
                if (action->data().toUInt() == command && action->isEnabled()) {
                    menu.setActiveAction(action);
                    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                    QCoreApplication::sendEvent(&menu, &press);
                    return;
                }
            menu.close();  // not there, or greyed: the person gives up
        });
    }
    QAction* chosen = menu.exec(QPoint(view.at.x, view.at.y));
    return chosen ? chosen->data().toUInt() : 0;
}

}  // namespace winqt
