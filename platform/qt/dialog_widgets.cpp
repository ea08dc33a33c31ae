// Building a dialog's widgets from the model, bringing them up to date, and reading them back.
#include "qt/dialog_widgets.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui/commctrl.h"

namespace winqt {

using winui::Kind;

// The length is passed along with the bytes, so a NUL inside the string does not cut the text
// short. Bytes that are not valid UTF-8 turn into replacement characters.
QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The text a control shows: mnemonic markers gone ("&&" stands for one "&").
QString shown(const std::string& text) {
    QString out;
    QString in = qs(text);
    for (qsizetype i = 0; i < in.size(); ++i) {
        // Skipping one character at a marker handles both forms at once: "&Save && Quit" becomes
        // "Save & Quit", because the second "&" of a pair is copied as plain text. A lone "&" at
        // the very end has nothing to mark and is kept.
        if (in[i] == '&' && i + 1 < in.size()) ++i;
        out += in[i];
    }
    return out;
}

// The dialog base units of a font as the dialog manager defines them: the average width of the
// Latin letters and the line height; 4 by 8 dialog units are one base unit each way.
void baseUnits(const QFont& font, int& x, int& y) {
    QFontMetrics fm(font);
    static const QString letters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // There are 52 letters, so dividing by 26 gives twice the average width, and adding 1 before
    // halving rounds it. A total of 390 pixels gives 15, then 16 / 2 = 8 for an average of 7.5.
    // The lower bound of 1 keeps a font without usable metrics from yielding a zero unit.
    x = std::max(1, (fm.horizontalAdvance(letters) / 26 + 1) / 2);
    y = std::max(1, fm.height());
}

namespace {

QRect toQRect(const RECT& r) {
    // RECT's right and bottom lie one past the last pixel while QRect is built from a width and
    // height, hence the subtractions.
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

RECT toRECT(const QRect& r) {
    // The far edges are computed from the width and height because QRect::right() and bottom()
    // name the last pixel inside. At x 10 and width 50 the RECT needs 60, where right() would say
    // 59.
    return RECT{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

// Whether `text` fits `width` pixels on one line, or `size` when it may wrap at words.
bool fitsLine(const QFontMetrics& fm, const QString& text, int width) {
    return fm.horizontalAdvance(text) <= width;
}
bool fitsWrapped(const QFontMetrics& fm, const QString& text, QSize size) {
    // The layout rectangle is about a million pixels tall, so the wrapped text takes whatever
    // height it needs and that height is then compared. Wrapping happens at words, so one word
    // wider than the control makes the result too wide and fails the width test.
    QRect r = fm.boundingRect(QRect(0, 0, size.width(), 1 << 20), Qt::TextWordWrap, text);
    return r.width() <= size.width() && r.height() <= size.height();
}

QStringList cellsOf(const winui::ListRow& row) {
    QStringList cells;
    for (const auto& cell : row.cells) cells << qs(cell);
    return cells;
}

// Rebuilds headings and rows from nothing, which loses the scroll position; updateControl
// therefore calls it just when sameList finds a difference. A list without columns still gets one,
// with its header hidden, so that its rows have somewhere to show.
void fillList(QTreeWidget* w, const winui::ControlView& c) {
    w->clear();
    w->setColumnCount(std::max<int>(1, static_cast<int>(c.columns.size())));
    QStringList headings;
    for (const auto& col : c.columns) headings << qs(col.heading);
    w->setHeaderLabels(headings);
    w->setHeaderHidden(c.columns.empty());
    for (size_t i = 0; i < c.columns.size(); ++i)
        w->setColumnWidth(static_cast<int>(i), c.columns[i].width);
    for (const auto& row : c.rows) {
        // Building the item with the tree as parent appends it and gives the tree ownership.
        // NoUpdate further down moves the focus without touching the selection, since the model
        // keeps the two states apart.
        auto* item = new QTreeWidgetItem(w, cellsOf(row));
        item->setSelected(row.state & LVIS_SELECTED);
        if (row.state & LVIS_FOCUSED) w->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    }
}

// Compares headings and cell texts but not selection or focus: a change in those needs no rebuild,
// as updateControl applies them row by row afterwards.
bool sameList(QTreeWidget* w, const winui::ControlView& c) {
    if (w->topLevelItemCount() != static_cast<int>(c.rows.size()) ||
        w->columnCount() != std::max<int>(1, static_cast<int>(c.columns.size())))
        return false;
    for (int i = 0; i < w->columnCount() && i < static_cast<int>(c.columns.size()); ++i)
        if (w->headerItem()->text(i) != qs(c.columns[static_cast<size_t>(i)].heading)) return false;
    for (int r = 0; r < w->topLevelItemCount(); ++r) {
        QStringList cells = cellsOf(c.rows[static_cast<size_t>(r)]);
        for (int i = 0; i < cells.size(); ++i)
            if (w->topLevelItem(r)->text(i) != cells[i]) return false;
    }
    return true;
}

template <typename Widget>
QStringList itemsOf(Widget* w) {
    QStringList items;
    for (int i = 0; i < w->count(); ++i) items << w->itemText(i);
    return items;
}
// QListWidget has no itemText(), so it needs its own overload; being a plain function with an
// exact match, it wins over the template above.
QStringList itemsOf(QListWidget* w) {
    QStringList items;
    for (int i = 0; i < w->count(); ++i) items << w->item(i)->text();
    return items;
}
QStringList itemsOf(const winui::ControlView& c) {
    QStringList items;
    for (const auto& item : c.items) items << qs(item);
    return items;
}

}  // namespace

// Qt calls this for Escape. With onCancel set the window stays open, and it goes away when the
// model's dialog is closed or hidden and LiveUser catches up.
void DialogWindow::reject() {
    if (onCancel)
        onCancel();
    else
        QDialog::reject();
}

void DialogWindow::closeEvent(QCloseEvent* event) {
    if (!onCancel) return QDialog::closeEvent(event);
    // An accepted close event would make Qt hide the window before the model has decided. The
    // callback may lead to the DialogWidgets being destroyed, but the window that holds the
    // callback is then deleted later, not during this call.
    event->ignore();
    onCancel();
}

// Creates the widgets in a fixed order: the dialog's own controls, then each page's in turn.
// controlsOf lists the model's controls in that same order, and sameShape and update pair the two
// lists by index, so a change of order here must be made there too.
DialogWidgets::DialogWidgets(const winui::DialogView& view, int bx, int by, bool live)
    : bx_(bx), by_(by), live_(live) {
    dialog_ = std::make_unique<DialogWindow>();
    dialog_->setObjectName(QStringLiteral("dialog"));
    dialog_->setWindowTitle(qs(view.caption));
    QRect r = pixels(view.rect);
    dialog_->setFixedSize(r.size());
    // Page -1 marks the dialog's own controls; widget() relies on it to tell them from those on a
    // page.
    addControls(view, dialog_.get(), -1);
    for (size_t i = 0; i < view.pages.size(); ++i) {
        const auto& page = view.pages[i];
        auto* host = new QWidget(dialog_.get());
        host->setObjectName(QStringLiteral("page%1").arg(i));
        host->setGeometry(pixels(page.rect));
        host->setVisible(page.style & WS_VISIBLE);
        pages_.push_back(host);
        addControls(page, host, static_cast<int>(i));
    }
    for (QWidget* g : groups_) g->lower();  // frames stay behind what they group
    // Input is connected last, once all the widgets are filled, so that the signals raised by
    // setting their first contents do not reach the model as a person's actions.
    if (live_)
        for (const Made& m : made_) connectInput(m);
}

// The lists of made widgets, pages and groups own nothing: the widgets belong to the dialog
// through their Qt parents and go with it. A dialog that is not live is deleted at once by its
// unique_ptr; a live one is hidden now, so it is gone from the screen before its deferred
// deletion.
DialogWidgets::~DialogWidgets() {
    if (!live_) return;
    dialog_->hide();
    dialog_.release()->deleteLater();
}

// Horizontal units scale by bx_ / 4 and vertical ones by by_ / 8. With a base of 7 by 16, a
// control 40 by 16 units in size becomes 70 by 32 pixels.
QRect DialogWidgets::pixels(const RECT& units) const {
    return toQRect(unitsToPixels(units, bx_, by_));
}

// The widget list is emptied first, so the same Rendering can be filled again, and its entries
// follow the order in which the widgets were made.
void DialogWidgets::read(Rendering& out) const {
    out.width = dialog_->width();
    out.height = dialog_->height();
    out.baseX = bx_;
    out.baseY = by_;
    out.caption = dialog_->windowTitle().toStdString();
    out.widgets.clear();
    for (const Made& m : made_) out.widgets.push_back(describeWidget(m));
}

// Adds exactly one entry to made_ per control, which the pairing by index depends on. Positions
// are relative to `parent`, so a page's controls are placed within the page's host widget.
void DialogWidgets::addControls(const winui::DialogView& view, QWidget* parent, int page) {
    for (const auto& c : view.controls) {
        QWidget* w = make(c, parent);
        w->setObjectName(QStringLiteral("control%1").arg(c.id));
        w->setProperty("portwiseKind", QString::fromLatin1(winui::kindName(c.kind)));
        QRect r = pixels(c.rect);
        if (c.kind == Kind::ComboBox)  // the template's height is the dropped list's
            r.setHeight(std::min(r.height(), w->sizeHint().height()));
        w->setGeometry(r);
        w->setEnabled(c.enabled);
        // Its own visibility: a dialog not yet shown is drawn as it will show.
        w->setVisible(c.style & WS_VISIBLE);
        made_.push_back({w, page, c.window, c.kind, c.id});
    }
}

// Returns a widget for every control, a blank one where no case applies, so that made_ keeps one
// entry per control. Besides building, it notes group boxes in groups_ and, when not live, wires
// OK and Cancel.
QWidget* DialogWidgets::make(const winui::ControlView& c, QWidget* parent) {
    switch (c.kind) {
        case Kind::Static: {
            auto* w = new QLabel(parent);
            w->setTextFormat(Qt::PlainText);  // template text is text, never markup
            w->setWordWrap(true);
            w->setText(shown(c.text));
            // The alignment is a value in the low two bits, not separate flags, so it is masked
            // and compared. Any value other than centre or right falls to the left.
            Qt::Alignment h = (c.style & 3) == SS_CENTER  ? Qt::AlignHCenter
                              : (c.style & 3) == SS_RIGHT ? Qt::AlignRight
                                                          : Qt::AlignLeft;
            w->setAlignment(h | Qt::AlignTop);
            return w;
        }
        case Kind::Edit: {
            if (c.style & ES_MULTILINE) {
                auto* w = new QPlainTextEdit(parent);
                w->setPlainText(qs(c.text));
                w->setReadOnly(c.style & ES_READONLY);
                return w;
            }
            auto* w = new QLineEdit(parent);
            // The limit comes before the text so that the text is held to it: with a limit of 5,
            // "abcdefg" is stored as "abcde". A limit of 0 leaves Qt's own maximum in place.
            if (c.limit > 0) w->setMaxLength(c.limit);
            w->setText(qs(c.text));
            w->setReadOnly(c.style & ES_READONLY);
            if (c.style & ES_PASSWORD) w->setEchoMode(QLineEdit::Password);
            w->setAlignment((c.style & 3) == ES_RIGHT    ? Qt::AlignRight
                            : (c.style & 3) == ES_CENTER ? Qt::AlignHCenter
                                                         : Qt::AlignLeft);
            return w;
        }
        case Kind::Button: {
            auto* w = new QPushButton(qs(c.text), parent);
            w->setDefault(c.defaultButton);
            // Buttons in a QDialog are auto-default unless told otherwise, and the focused one
            // would then take over as default. Turned off, the default button stays the one the
            // model names.
            w->setAutoDefault(false);
            if (!live_ && (c.id == IDOK || c.id == IDCANCEL)) {
                // The pointer is a QDialog because DialogWindow redeclares reject() as protected;
                // the virtual call still reaches the override. dialog_ must already exist here, so
                // the constructor creates it before adding controls.
                QDialog* d = dialog_.get();
                bool ok = c.id == IDOK;
                QObject::connect(w, &QPushButton::clicked, d,
                                 [d, ok] { ok ? d->accept() : d->reject(); });
            }
            return w;
        }
        case Kind::CheckBox: {
            auto* w = new QCheckBox(qs(c.text), parent);
            // Three states are allowed just while the model's value is indeterminate. Setting a
            // partial state turns the mode on by itself in Qt, so it has to be switched off
            // explicitly for clicks to go back to alternating between two states.
            w->setTristate(c.check == BST_INDETERMINATE);
            w->setCheckState(c.check == BST_CHECKED         ? Qt::Checked
                             : c.check == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                            : Qt::Unchecked);
            return w;
        }
        case Kind::RadioButton: {
            auto* w = new QRadioButton(qs(c.text), parent);
            // Qt also refuses to clear the checked button of an auto-exclusive group through
            // setChecked(false), which updateControl needs to do when the model unchecks one.
            w->setAutoExclusive(false);  // the model says which are checked
            w->setChecked(c.check == BST_CHECKED);
            return w;
        }
        case Kind::GroupBox: {
            auto* w = new QGroupBox(qs(c.text), parent);
            // Siblings stack in the order they are made, so a frame created after its contents
            // would cover them. It is remembered here and lowered by the constructor once all
            // controls exist.
            groups_.push_back(w);
            return w;
        }
        case Kind::ComboBox: {
            auto* w = new QComboBox(parent);
            w->setEditable((c.style & 3) != CBS_DROPDOWNLIST);
            for (const auto& item : c.items) w->addItem(qs(item));
            w->setCurrentIndex(c.selection);
            // The text follows the index because choosing an item overwrites the edit field, and
            // the model's text may match no item.
            if (w->isEditable()) w->setEditText(qs(c.text));
            return w;
        }
        case Kind::ListBox: {
            auto* w = new QListWidget(parent);
            for (const auto& item : c.items) w->addItem(qs(item));
            w->setCurrentRow(c.selection);
            return w;
        }
        case Kind::ListView: {
            auto* w = new QTreeWidget(parent);
            w->setRootIsDecorated(false);
            fillList(w, c);
            return w;
        }
        case Kind::Progress: {
            auto* w = new QProgressBar(parent);
            // The range is set before the value, since QProgressBar ignores a value outside its
            // range. An upper end below the lower one is raised to it: 10 to 5 becomes 10 to 10.
            w->setRange(c.low, std::max(c.low, c.high));
            w->setValue(c.position);
            w->setTextVisible(false);
            return w;
        }
        case Kind::UpDown: {
            // Two arrow buttons, as the control draws itself beside its buddy.
            auto* w = new QWidget(parent);
            auto* layout = new QVBoxLayout(w);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            for (Qt::ArrowType arrow : {Qt::UpArrow, Qt::DownArrow}) {
                auto* b = new QToolButton(w);
                b->setArrowType(arrow);
                // With their size hints ignored, the two arrows share the control's height evenly
                // however small it is.
                b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
                layout->addWidget(b);
            }
            return w;
        }
        case Kind::Tab: {
            auto* w = new QTabBar(parent);
            for (const auto& item : c.items) w->addTab(qs(item));
            // QTabBar makes the first tab added current by itself; a negative selection leaves
            // that as it is.
            if (c.selection >= 0) w->setCurrentIndex(c.selection);
            return w;
        }
        case Kind::Dialog:
            break;
    }
    return new QWidget(parent);
}

// The pointers lead into `view`, so they hold only while it lives and its control lists are
// unchanged.
std::vector<const winui::ControlView*> DialogWidgets::controlsOf(const winui::DialogView& view) {
    std::vector<const winui::ControlView*> all;
    for (const auto& c : view.controls) all.push_back(&c);
    for (const auto& page : view.pages)
        for (const auto& c : page.controls) all.push_back(&c);
    return all;
}

// Compares windows and kinds in order, so a control that was replaced or moved within the list
// counts as a different shape. Texts and states are left out because update carries them over.
bool DialogWidgets::sameShape(const winui::DialogView& view) const {
    auto all = controlsOf(view);
    if (all.size() != made_.size() || view.pages.size() != pages_.size()) return false;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i]->window != made_[i].window || all[i]->kind != made_[i].kind) return false;
    return true;
}

// Requires that sameShape holds for `view`: pages and controls are reached by index with no check
// here. LiveUser::catchUp tests that first and builds new widgets when it fails.
void DialogWidgets::update(const winui::DialogView& view) {
    if (dialog_->windowTitle() != qs(view.caption)) dialog_->setWindowTitle(qs(view.caption));
    dialog_->setEnabled(view.enabled);
    for (size_t i = 0; i < pages_.size(); ++i)
        pages_[i]->setVisible(view.pages[i].style & WS_VISIBLE);
    auto all = controlsOf(view);
    for (size_t i = 0; i < all.size(); ++i) updateControl(made_[i], *all[i]);
}

// Only what differs is set, so that a person's cursor and scroll position stay where they are.
void DialogWidgets::updateControl(const Made& m, const winui::ControlView& c) {
    QWidget* w = m.widget;
    // Setters such as setPlainText and setCurrentRow raise the same signals as a person's input,
    // and connectInput sends those to the model. Blocked until this method returns, they cannot
    // echo the model's own change back to it.
    QSignalBlocker quiet(w);
    if (w->isEnabled() != c.enabled) w->setEnabled(c.enabled);
    // isHidden() is the widget's own flag, whereas isVisible() would also be false because the
    // page or dialog around it is hidden. The two sides being equal means that the flag disagrees
    // with the model.
    if (w->isHidden() == bool(c.style & WS_VISIBLE)) w->setVisible(c.style & WS_VISIBLE);
    if (auto* l = qobject_cast<QLabel*>(w)) {
        if (l->text() != shown(c.text)) l->setText(shown(c.text));
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        if (e->text() != qs(c.text)) e->setText(qs(c.text));
        e->setReadOnly(c.style & ES_READONLY);
        e->setMaxLength(c.limit > 0 ? c.limit : 32767);
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        if (p->toPlainText() != qs(c.text)) p->setPlainText(qs(c.text));
    } else if (auto* k = qobject_cast<QCheckBox*>(w)) {
        k->setText(qs(c.text));
        k->setTristate(c.check == BST_INDETERMINATE);
        k->setCheckState(c.check == BST_CHECKED         ? Qt::Checked
                         : c.check == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                        : Qt::Unchecked);
    } else if (auto* o = qobject_cast<QRadioButton*>(w)) {
        o->setText(qs(c.text));
        o->setChecked(c.check == BST_CHECKED);
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
        b->setText(qs(c.text));
        b->setDefault(c.defaultButton);
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        g->setTitle(qs(c.text));
    } else if (auto* x = qobject_cast<QComboBox*>(w)) {
        // Blocking the combo box does not quiet its line edit, which is a separate object. A combo
        // box that is not editable has none, and QSignalBlocker accepts the null pointer.
        QSignalBlocker quietEdit(x->lineEdit());
        if (itemsOf(x) != itemsOf(c)) {
            x->clear();
            x->addItems(itemsOf(c));
        }
        x->setCurrentIndex(c.selection);
        if (x->isEditable() && x->currentText() != qs(c.text)) x->setEditText(qs(c.text));
    } else if (auto* lb = qobject_cast<QListWidget*>(w)) {
        if (itemsOf(lb) != itemsOf(c)) {
            lb->clear();
            lb->addItems(itemsOf(c));
        }
        lb->setCurrentRow(c.selection);
    } else if (auto* t = qobject_cast<QTreeWidget*>(w)) {
        // The selection model is likewise an object of its own, not covered by the blocker on the
        // tree.
        QSignalBlocker quietSelection(t->selectionModel());
        if (!sameList(t, c)) fillList(t, c);
        // States are applied whether or not the list was rebuilt. The row numbers match the
        // model's either way: sameList has checked the count or fillList has just made the rows.
        for (int r = 0; r < t->topLevelItemCount(); ++r) {
            UINT state = c.rows[static_cast<size_t>(r)].state;
            t->topLevelItem(r)->setSelected(state & LVIS_SELECTED);
            if (state & LVIS_FOCUSED)
                t->setCurrentItem(t->topLevelItem(r), 0, QItemSelectionModel::NoUpdate);
        }
    } else if (auto* p = qobject_cast<QProgressBar*>(w)) {
        p->setRange(c.low, std::max(c.low, c.high));
        p->setValue(c.position);
    } else if (auto* tb = qobject_cast<QTabBar*>(w)) {
        QStringList tabs;
        for (int i = 0; i < tb->count(); ++i) tabs << tb->tabText(i);
        // Tabs are replaced just when their names differ, so an ordinary update does not disturb
        // the bar.
        if (tabs != itemsOf(c)) {
            while (tb->count()) tb->removeTab(0);
            for (const auto& item : c.items) tb->addTab(qs(item));
        }
        if (c.selection >= 0) tb->setCurrentIndex(c.selection);
    }
}

// What the person does goes to the model as a user's action on the control; the model tells
// the dialog, and the widgets follow the model on the next update.
void DialogWidgets::connectInput(const Made& m) {
    HWND h = m.window;
    QWidget* w = m.widget;
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        QObject::connect(e, &QLineEdit::textEdited, e,
                         [h](const QString& text) { winui::typeInto(h, text.toStdString()); });
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        // QPlainTextEdit has no textEdited signal, so this one also fires when the program sets
        // the text; the blocker in updateControl is what keeps such changes from the model.
        QObject::connect(p, &QPlainTextEdit::textChanged, p,
                         [h, p] { winui::typeInto(h, p->toPlainText().toStdString()); });
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        // Covers push buttons, check boxes and radio buttons, and is not raised by setChecked. Qt
        // has already toggled a checkable button by now; the next update sets it to whatever the
        // model decided.
        QObject::connect(b, &QAbstractButton::clicked, b, [h] { winui::click(h); });
    } else if (auto* x = qobject_cast<QComboBox*>(w)) {
        // activated is raised by a person's choice, not by setCurrentIndex, and also when the same
        // item is picked again.
        QObject::connect(x, &QComboBox::activated, x, [h](int i) { winui::chooseIndex(h, i); });
        if (QLineEdit* e = x->lineEdit())
            QObject::connect(e, &QLineEdit::textEdited, e,
                             [h](const QString& text) { winui::typeInto(h, text.toStdString()); });
    } else if (auto* lb = qobject_cast<QListWidget*>(w)) {
        QObject::connect(lb, &QListWidget::currentRowChanged, lb, [h](int row) {
            // Row -1 means that no row is current, as when the list is emptied, and is not a
            // choice to report.
            if (row >= 0) winui::chooseIndex(h, row);
        });
    } else if (auto* t = qobject_cast<QTreeWidget*>(w)) {
        QObject::connect(t, &QTreeWidget::itemSelectionChanged, t, [h, t] {
            int row = t->indexOfTopLevelItem(t->currentItem());
            if (row >= 0) winui::chooseIndex(h, row);
        });
        QObject::connect(t, &QTreeWidget::itemDoubleClicked, t, [h, t](QTreeWidgetItem* item, int) {
            winui::doubleClickRow(h, t->indexOfTopLevelItem(item));
        });
        QObject::connect(t->header(), &QHeaderView::sectionClicked, t,
                         [h](int column) { winui::clickColumn(h, column); });
    } else if (auto* tb = qobject_cast<QTabBar*>(w)) {
        // tabBarClicked comes from the mouse and not from setCurrentIndex. The page is chosen on
        // the window that holds the tab control, so its parent's handle is passed.
        QObject::connect(tb, &QTabBar::tabBarClicked, tb,
                         [h](int index) { winui::selectPage(GetParent(h), index); });
    } else if (m.kind == Kind::UpDown) {
        // The up-down control is a plain QWidget, recognised by its kind, not its class; its input
        // comes from the two arrow buttons inside it.
        auto arrows = w->findChildren<QToolButton*>();
        for (QToolButton* arrow : arrows) {
            int delta = arrow->arrowType() == Qt::UpArrow ? 1 : -1;
            QObject::connect(arrow, &QToolButton::clicked, arrow,
                             [h, delta] { winui::spin(h, delta); });
        }
    }
}

// The same id may occur on several pages, so a page's control counts only while its page is not
// hidden: with id 100 on hidden page 0 and shown page 1, page 1's is returned. If nothing matches,
// the result is null and `*control` is left untouched.
QWidget* DialogWidgets::widget(int id, HWND* control) const {
    const Made* found = nullptr;
    for (const Made& m : made_)
        if (m.id == id && (m.page < 0 || !pages_[static_cast<size_t>(m.page)]->isHidden())) {
            found = &m;
            break;
        }
    if (found && control) *control = found->window;
    return found ? found->widget : nullptr;
}

RenderedWidget DialogWidgets::describeWidget(const Made& m) const {
    RenderedWidget r;
    QWidget* w = m.widget;
    r.page = m.page;
    r.id = m.id;
    r.kind = m.kind;
    r.widgetClass = w->metaObject()->className();
    // The geometry is relative to the parent widget, so for a control on a page it counts from the
    // page's corner, not the dialog's.
    r.pixels = toRECT(w->geometry());
    r.visible = !w->isHidden();
    r.enabled = w->isEnabled();
    QFontMetrics fm(w->font());
    QStyle* style = w->style();
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) {
        text = l->text();
        r.textFits = fitsWrapped(fm, text, w->size());
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        text = e->text();
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        text = p->toPlainText();
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
        text = c->text();
        int box = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w) +
                  style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, w);
        // Only the room beside the indicator is left for the label: 100 pixels less a 13-pixel box
        // and 6 of spacing leaves 81. Buttons keep their "&" markers in their text, so the width
        // is measured on what shown() leaves.
        r.textFits = fitsLine(fm, shown(text.toStdString()), w->width() - box);
    } else if (auto* o = qobject_cast<QRadioButton*>(w)) {
        text = o->text();
        int box = style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) +
                  style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
        r.textFits = fitsLine(fm, shown(text.toStdString()), w->width() - box);
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
        text = b->text();
        r.textFits = fitsLine(fm, shown(text.toStdString()),
                              w->width() - style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w));
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        text = g->title();
        // Two average characters are set aside from the frame's width: 200 pixels at 7 per
        // character leave 186 for the title.
        r.textFits =
            fitsLine(fm, shown(text.toStdString()), w->width() - fm.averageCharWidth() * 2);
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        text = c->currentText();
        r.selection = c->currentIndex();
    } else if (auto* l = qobject_cast<QListWidget*>(w)) {
        r.selection = l->currentRow();
    } else if (auto* t = qobject_cast<QTreeWidget*>(w)) {
        // With no current item the index is -1, the same value the other lists give for no
        // selection.
        r.selection = t->indexOfTopLevelItem(t->currentItem());
        r.rows = t->topLevelItemCount();
    } else if (auto* b = qobject_cast<QTabBar*>(w)) {
        r.selection = b->currentIndex();
    } else if (auto* p = qobject_cast<QProgressBar*>(w)) {
        r.selection = p->value();
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isCheckable())
        r.check = b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    // This has to follow the test above, because isChecked() is also true for a partially checked
    // box and would report it as checked.
    if (auto* c = qobject_cast<QCheckBox*>(w); c && c->checkState() == Qt::PartiallyChecked)
        r.check = BST_INDETERMINATE;
    r.text = text.toStdString();
    return r;
}

}  // namespace winqt
