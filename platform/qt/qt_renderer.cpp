// The Qt renderer of the dialog model: one widget per control, laid out from the template's dialog
// units with the real metrics of the font it draws in, shown as a window or drawn to a PNG.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdlib>
#include <memory>

#include "qt/renderer.h"
#include "ui/commctrl.h"

namespace winqt {
namespace {

using winui::Kind;

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The text a control shows: mnemonic markers gone ("&&" stands for one "&").
QString shown(const std::string& text) {
    QString out;
    QString in = qs(text);
    for (qsizetype i = 0; i < in.size(); ++i) {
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
    x = std::max(1, (fm.horizontalAdvance(letters) / 26 + 1) / 2);
    y = std::max(1, fm.height());
}

QRect toQRect(const RECT& r) {
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

RECT toRECT(const QRect& r) {
    return RECT{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

// Whether `text` fits `width` pixels on one line, or `size` when it may wrap at words.
bool fitsLine(const QFontMetrics& fm, const QString& text, int width) {
    return fm.horizontalAdvance(text) <= width;
}
bool fitsWrapped(const QFontMetrics& fm, const QString& text, QSize size) {
    QRect r = fm.boundingRect(QRect(0, 0, size.width(), 1 << 20), Qt::TextWordWrap, text);
    return r.width() <= size.width() && r.height() <= size.height();
}

// One control's widget, and the record of it read back once the dialog is laid out.
struct Made {
    QWidget* widget;
    int page;
    const winui::ControlView* control;
};

// The widgets of one dialog: a top-level QDialog with a child per control and a child widget per
// page (holding the page's controls).
class DialogWidgets {
public:
    DialogWidgets(const winui::DialogView& view, int bx, int by) : bx_(bx), by_(by) {
        dialog_ = std::make_unique<QDialog>();
        dialog_->setObjectName(QStringLiteral("dialog"));
        dialog_->setWindowTitle(qs(view.caption));
        QRect r = pixels(view.rect);
        dialog_->setFixedSize(r.size());
        addControls(view, dialog_.get(), -1);
        for (size_t i = 0; i < view.pages.size(); ++i) {
            const auto& page = view.pages[i];
            auto* host = new QWidget(dialog_.get());
            host->setObjectName(QStringLiteral("page%1").arg(i));
            host->setGeometry(pixels(page.rect));
            host->setVisible(page.style & WS_VISIBLE);
            addControls(page, host, static_cast<int>(i));
        }
        for (QWidget* g : groups_) g->lower();  // frames stay behind what they group
    }

    QDialog* dialog() { return dialog_.get(); }

    // What the widgets hold now, read from the widgets themselves.
    void read(Rendering& out) const {
        out.width = dialog_->width();
        out.height = dialog_->height();
        out.baseX = bx_;
        out.baseY = by_;
        out.caption = dialog_->windowTitle().toStdString();
        out.widgets.clear();
        for (const Made& m : made_) out.widgets.push_back(describeWidget(m));
    }

private:
    QRect pixels(const RECT& units) const { return toQRect(unitsToPixels(units, bx_, by_)); }

    void addControls(const winui::DialogView& view, QWidget* parent, int page) {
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
            made_.push_back({w, page, &c});
        }
    }

    QWidget* make(const winui::ControlView& c, QWidget* parent) {
        switch (c.kind) {
            case Kind::Static: {
                auto* w = new QLabel(parent);
                w->setTextFormat(Qt::PlainText);  // template text is text, never markup
                w->setWordWrap(true);
                w->setText(shown(c.text));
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
                w->setAutoDefault(false);
                if (c.id == IDOK || c.id == IDCANCEL) {
                    QDialog* d = dialog_.get();
                    bool ok = c.id == IDOK;
                    QObject::connect(w, &QPushButton::clicked, d,
                                     [d, ok] { ok ? d->accept() : d->reject(); });
                }
                return w;
            }
            case Kind::CheckBox: {
                auto* w = new QCheckBox(qs(c.text), parent);
                w->setTristate(c.check == BST_INDETERMINATE);
                w->setCheckState(c.check == BST_CHECKED         ? Qt::Checked
                                 : c.check == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                                : Qt::Unchecked);
                return w;
            }
            case Kind::RadioButton: {
                auto* w = new QRadioButton(qs(c.text), parent);
                w->setAutoExclusive(false);  // the model says which are checked
                w->setChecked(c.check == BST_CHECKED);
                return w;
            }
            case Kind::GroupBox: {
                auto* w = new QGroupBox(qs(c.text), parent);
                groups_.push_back(w);
                return w;
            }
            case Kind::ComboBox: {
                auto* w = new QComboBox(parent);
                w->setEditable((c.style & 3) != CBS_DROPDOWNLIST);
                for (const auto& item : c.items) w->addItem(qs(item));
                w->setCurrentIndex(c.selection);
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
                w->setColumnCount(std::max<int>(1, static_cast<int>(c.columns.size())));
                QStringList headings;
                for (const auto& col : c.columns) headings << qs(col.heading);
                w->setHeaderLabels(headings);
                w->setHeaderHidden(c.columns.empty());
                for (size_t i = 0; i < c.columns.size(); ++i)
                    w->setColumnWidth(static_cast<int>(i), c.columns[i].width);
                for (const auto& row : c.rows) {
                    QStringList cells;
                    for (const auto& cell : row.cells) cells << qs(cell);
                    auto* item = new QTreeWidgetItem(w, cells);
                    item->setSelected(row.state & LVIS_SELECTED);
                }
                return w;
            }
            case Kind::Progress: {
                auto* w = new QProgressBar(parent);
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
                    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
                    layout->addWidget(b);
                }
                return w;
            }
            case Kind::Tab: {
                auto* w = new QTabBar(parent);
                for (const auto& item : c.items) w->addTab(qs(item));
                if (c.selection >= 0) w->setCurrentIndex(c.selection);
                return w;
            }
            case Kind::Dialog:
                break;
        }
        return new QWidget(parent);
    }

    RenderedWidget describeWidget(const Made& m) const {
        RenderedWidget r;
        QWidget* w = m.widget;
        r.page = m.page;
        r.id = m.control->id;
        r.kind = m.control->kind;
        r.widgetClass = w->metaObject()->className();
        r.pixels = toRECT(w->geometry());
        r.visible = !w->isHidden();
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
            r.textFits = fitsLine(fm, shown(text.toStdString()), w->width() - box);
        } else if (auto* o = qobject_cast<QRadioButton*>(w)) {
            text = o->text();
            int box = style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) +
                      style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
            r.textFits = fitsLine(fm, shown(text.toStdString()), w->width() - box);
        } else if (auto* b = qobject_cast<QPushButton*>(w)) {
            text = b->text();
            r.textFits =
                fitsLine(fm, shown(text.toStdString()),
                         w->width() - style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w));
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            text = g->title();
            r.textFits =
                fitsLine(fm, shown(text.toStdString()), w->width() - fm.averageCharWidth() * 2);
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            text = c->currentText();
        }
        r.text = text.toStdString();
        return r;
    }

    int bx_, by_;
    std::unique_ptr<QDialog> dialog_;
    std::vector<Made> made_;
    std::vector<QWidget*> groups_;
};

// Every call runs on the thread that made the first (Qt's GUI thread).
class QtRenderer final : public Renderer {
public:
    bool render(HWND dialog, const std::string& pngPath, Rendering& out,
                std::string& error) override {
        try {
            if (!application(false, error)) return false;
            winui::DialogView view = winui::describe(dialog);
            if (!view.window) {
                error = "not a dialog of the dialog manager";
                return false;
            }
            DialogWidgets widgets = build(view);
            QDialog* d = widgets.dialog();
            // Laid out and drawn, never put on the screen.
            d->setAttribute(Qt::WA_DontShowOnScreen);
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
            if (!application(true, error)) return false;
            if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
                error = "the Qt platform is offscreen: there is no display to show the dialog on";
                return false;
            }
            winui::DialogView view = winui::describe(dialog);
            if (!view.window) {
                error = "not a dialog of the dialog manager";
                return false;
            }
            DialogWidgets widgets = build(view);
            widgets.dialog()->exec();
            return true;
        } catch (const std::exception& e) {
            error = std::string("the renderer failed: ") + e.what();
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
            QImage rgb = image.convertToFormat(QImage::Format_RGB32);
            drawn = false;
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
        if (QCoreApplication::instance()) {
            if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
                error = "the process runs a Qt application without widgets";
                return false;
            }
            return true;
        }
        QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
        if (platform.isEmpty() && !x11 && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            if (needDisplay) {
                error = "no display to show the dialog on (DISPLAY is not set)";
                return false;
            }
            qputenv("QT_QPA_PLATFORM", "offscreen");
        } else if (platform.startsWith("xcb") && !x11) {
            error = "QT_QPA_PLATFORM is xcb but DISPLAY is not set";
            return false;
        }
        static int argc = 1;
        static char name[] = "portwise";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives as long as the process
        return true;
    }

    static DialogWidgets build(const winui::DialogView& view) {
        int bx, by;
        baseUnits(QApplication::font(), bx, by);
        return DialogWidgets(view, bx, by);
    }
};

}  // namespace
}  // namespace winqt

extern "C" __attribute__((visibility("default"))) winqt::Renderer* portwise_qt_renderer() {
    static winqt::QtRenderer renderer;
    return &renderer;
}
