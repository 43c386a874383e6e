// The forms toolkit on Qt Widgets.
#include "platform/forms/forms.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTabBar>
#include <QTableWidget>
#include <QToolBar>
#include <QTreeWidget>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>
#include <cstdlib>
#include <limits>

#include "platform/forms/formsQt.h"
#include "os/clock.h"

namespace forms {

// Passes a typed character to the form's Form_KeyPress on behalf of FormWindow; keyAscii goes by
// reference, so the handler may change or clear it.
struct FormAccess {
  static void KeyPress(Form &f, int &keyAscii) { f.Form_KeyPress(keyAscii); }
};

namespace {

// A form being destroyed takes focus and selection changes on the way;
// none of them reaches its handlers.
bool Closing(const Form &f) { return f.impl().closing; }

// Set only by the first Application that finds no QApplication yet; deleted again by that same
// Application.
QApplication *g_app = nullptr;
std::vector<Form *> g_forms;  // loaded ones, in load order
// The innermost loop started by Run; Unload quits it when the last loaded form goes, and Run
// restores the outer loop afterwards.
QEventLoop *g_runLoop = nullptr;
// The title message boxes take when MsgBox is given an empty one.
std::string g_appTitle;
// Looked up by LoadResString; SetResStrings replaces the whole table at once.
std::map<int, std::string> g_resStrings;
// Set and read on the GUI thread only, where the boxes and dialogs run.
MsgBoxAnswerer g_msgBoxAnswerer;
// When set, RunFileDialog takes the chosen name from it instead of showing a dialog, and keeps
// FilterIndex as it was.
FileDialogAnswerer g_fileDialogAnswerer;
// The box MsgBox is running, saved and restored around nested boxes; QPointer turns null if the
// box is destroyed, which GrabMessageBox checks.
QPointer<QMessageBox> g_activeBox;

// The explicit length lets a string_view with no terminating NUL convert correctly.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
// toStdString yields UTF-8, so Q and S round-trip text.
std::string S(const QString &s) { return s.toStdString(); }

// Rounds to the nearest pixel rather than truncating, so a twip value just below a whole pixel
// still maps to that pixel.
int ToPixels(long twips) {
  return static_cast<int>(std::lround(static_cast<double>(twips) / kTwipsPerPixel));
}
long ToTwips(int pixels) { return static_cast<long>(pixels) * kTwipsPerPixel; }

// A screen-less platform has no operator to answer a box or a dialog.
bool NoOperator() {
  const QString p = QGuiApplication::platformName();
  return p == "offscreen" || p == "minimal";
}

// Prints the reason and aborts at once; used where a box or dialog could never be answered, so the
// program would otherwise wait forever.
[[noreturn]] void FormsFatal(const std::string &what) {
  std::fprintf(stderr, "forms: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Key numbers of the keys a handler may see in KeyDown.
int KeyCodeOf(const QKeyEvent *e) {
  const int k = e->key();
  switch (k) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Space: return 32;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Home: return 36;
    case Qt::Key_End: return 35;
    default: break;
  }
  // Qt's codes for the digits and the letters A to Z equal their uppercase ASCII values, so they
  // pass through unchanged; every other key gives 0 and raises no KeyDown.
  if ((k >= Qt::Key_0 && k <= Qt::Key_9) || (k >= Qt::Key_A && k <= Qt::Key_Z)) return k;
  return 0;
}

// Bits combine: Shift gives 1, Ctrl 2, Alt 4, so Ctrl+Shift gives 3.
int ShiftOf(const QKeyEvent *e) {
  int s = 0;
  if (e->modifiers() & Qt::ShiftModifier) s |= 1;
  if (e->modifiers() & Qt::ControlModifier) s |= 2;
  if (e->modifiers() & Qt::AltModifier) s |= 4;
  return s;
}

// The character a key types, 0 when none (VB's KeyAscii).
int KeyAsciiOf(const QKeyEvent *e) {
  const QString t = e->text();
  if (t.isEmpty()) return 0;
  // Only the first character counts; a key that types several gives the first.
  const int c = t.at(0).unicode();
  if (c == 127) return 0;  // Delete types nothing
  return c;
}

// ---- Widgets with the events the toolkit needs ----

class FormWindow : public QWidget {
 public:
  // Holds a reference, so the form must outlive the window; Form's destructor deletes the window
  // before the form itself goes.
  explicit FormWindow(Form &form) : form_(form) {}

 protected:
  void closeEvent(QCloseEvent *e) override {
    // The form decides (QueryUnload); hiding happens through Unload.
    e->ignore();
    // Only a loaded form that is not being destroyed asks its handlers; otherwise the close
    // request is simply dropped.
    if (!Closing(form_) && form_.Loaded()) form_.CloseBox();
  }
  // A menu bar, where the form has menu items, spans the window's top.
  void resizeEvent(QResizeEvent *e) override {
    QWidget::resizeEvent(e);
    if (auto *bar = findChild<QMenuBar *>(QString(), Qt::FindDirectChildrenOnly)) {
      // Kept as wide as the window on every resize; MenuBarOf gives the bar its first geometry.
      bar->setGeometry(0, 0, width(), bar->sizeHint().height());
    }
  }
  void keyPressEvent(QKeyEvent *e) override {
    if (Closing(form_)) return;
    // Enter presses the first enabled, visible default button in the form's control order and goes
    // no further; with none, Enter is handled like any other key.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      for (Control *c : form_.Controls()) {
        if (c->Kind() != ControlKind::CommandButton) continue;
        auto &b = static_cast<CommandButton &>(*c);
        if (b.Default() && b.Enabled() && b.Visible()) {
          static_cast<QPushButton *>(WidgetOf(b))->click();
          return;
        }
      }
    }
    // A key that types a character goes to the form's KeyPress and is not passed on to QWidget;
    // keys that type nothing fall through to the base class.
    int ascii = KeyAsciiOf(e);
    if (ascii != 0) {
      FormAccess::KeyPress(form_, ascii);
      return;
    }
    QWidget::keyPressEvent(e);
  }

 private:
  Form &form_;
};

class LineEdit : public QLineEdit {
 public:
  LineEdit(TextBox &box, QWidget *parent) : QLineEdit(parent), box_(box) {}

 protected:
  void keyPressEvent(QKeyEvent *e) override {
    if (Closing(box_.Parent())) return;
    // KeyDown runs first and only for the keys KeyCodeOf knows; when the handler leaves the code
    // at 0 the key is swallowed and KeyPress never sees it.
    int code = KeyCodeOf(e);
    if (code != 0 && box_.KeyDown) {
      box_.KeyDown(code, ShiftOf(e));
      if (code == 0) return;
    }
    int ascii = KeyAsciiOf(e);
    if (ascii != 0 && box_.KeyPress) {
      const int typed = ascii;
      // The handler may rewrite ascii: 0 drops the key, another value is typed in its place.
      box_.KeyPress(ascii);
      if (ascii == 0) return;
      if (ascii != typed) {
        // A replacement below 32 is a control character and is dropped rather than inserted.
        if (ascii >= 32) insert(QString(QChar(ascii)));
        return;
      }
    }
    // An unchanged character, or a box without handlers, gets the line edit's normal editing.
    QLineEdit::keyPressEvent(e);
  }

 private:
  TextBox &box_;
};

// A path too long for its cell shows its end, where the name of the
// device or file is; other texts are cut at their end as usual.
class GridDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Qt::ElideLeft keeps the end of the text and puts the ellipsis at the front.
    if (option->text.startsWith('/')) option->textElideMode = Qt::ElideLeft;
  }
};

class GridWidget : public QTableWidget {
 public:
  // Parented to this table, the delegate is deleted with it.
  GridWidget(FlexGrid &grid, QWidget *parent) : QTableWidget(parent), grid_(grid) {
    setItemDelegate(new GridDelegate(this));
  }

  // The place and column widths as the form sets them; with fit on, the
  // shown ones follow the texts (see FlexGrid::SetFitColumns).
  void Place(const QRect &r) {
    // The design rectangle is remembered even with fit on, so turning fit off later restores
    // exactly what the form set.
    design_ = r;
    placed_ = true;
    if (fit_) {
      Refit();
    } else {
      setGeometry(r);
    }
  }
  void SetDesignColumnWidth(int col, int px) {
    // Kept per column so Refit and SetFit(false) can go back to the set width after fitting has
    // widened it.
    designWidths_[col] = px;
    if (fit_) {
      Refit();
    } else {
      setColumnWidth(col, px);
    }
  }
  bool Fit() const { return fit_; }
  // Before any Place the widget's own geometry stands in as the design.
  QRect Design() const { return placed_ ? design_ : geometry(); }
  void SetFit(bool fit) {
    if (fit == fit_) return;
    // A grid never placed takes its current geometry as the design, so Refit has an origin and a
    // minimum size to work from.
    if (!placed_) {
      design_ = geometry();
      placed_ = true;
    }
    fit_ = fit;
    if (fit) {
      Refit();
      return;
    }
    // Turning fit off puts back only widths the form set; other columns keep whatever Refit gave
    // them.
    for (const auto &[c, px] : designWidths_) setColumnWidth(c, px);
    setGeometry(design_);
  }

  // Column widths, then the grid's own size, from the texts as they
  // stand.
  void Refit() {
    // The flag stops Refit from re-entering while it sets widths and geometry itself.
    if (!fit_ || refitting_) return;
    refitting_ = true;
    const int cols = columnCount();
    std::vector<int> need(static_cast<size_t>(cols)), want(static_cast<size_t>(cols));
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const int gridLine = showGrid() ? 1 : 0;
    auto textWidth = [&](int r, int c) {
      const QTableWidgetItem *it = item(r, c);
      if (it == nullptr || it->text().isEmpty()) return 0;
      // The delegate's size hint for the cell plus one pixel for the grid line when lines show; an
      // empty or never-created cell counts as 0.
      return itemDelegate()->sizeHint(option, indexFromItem(it)).width() + gridLine;
    };
    for (int c = 0; c < cols; ++c) {
      auto set = designWidths_.find(c);
      const int design = set != designWidths_.end() ? set->second : horizontalHeader()->defaultSectionSize();
      if (design <= 0) continue;  // a hidden column stays hidden
      // Row 0 is the header row: a column needs at least its set width and its header text, and
      // wants the widest text of any row.
      int n = std::max(design, textWidth(0, c));
      int w = n;
      for (int r = 1; r < rowCount(); ++r) w = std::max(w, textWidth(r, c));
      // A hidden column leaves need and want at 0, so it gets width 0 below.
      need[static_cast<size_t>(c)] = n;
      want[static_cast<size_t>(c)] = w;
    }
    // The room the container leaves: a right margin as wide as the left.
    const int frame = 2 * frameWidth();
    // With no parent the room is effectively unlimited; halving INT_MAX keeps sums with the frame
    // from overflowing.
    int room = std::numeric_limits<int>::max() / 2;
    // Example: parent 400 px wide and grid at x = 10 leaves 400 - 10 - 10 = 380 px; a negative x
    // is not mirrored on the right.
    if (QWidget *p = parentWidget()) room = std::max(0, p->width() - design_.x() - std::max(0, design_.x()));
    long sumNeed = 0, sumWant = 0;
    for (int c = 0; c < cols; ++c) sumNeed += need[static_cast<size_t>(c)], sumWant += want[static_cast<size_t>(c)];
    std::vector<int> shown = want;
    // Everything fits when the wanted widths plus the frame stay within the room; then each column
    // simply gets what it wants.
    if (sumWant + frame > room) {
      // Every header whole; what room is left goes to the texts, the
      // columns that want least served first.
      shown = need;
      // Can be negative when even the headers overflow; the loop then gives nothing and the
      // columns keep their needed widths.
      long extra = room - frame - sumNeed;
      std::vector<int> order;
      for (int c = 0; c < cols; ++c) {
        if (want[static_cast<size_t>(c)] > need[static_cast<size_t>(c)]) order.push_back(c);
      }
      std::sort(order.begin(), order.end(), [&](int a, int b) {
        return want[static_cast<size_t>(a)] - need[static_cast<size_t>(a)] <
               want[static_cast<size_t>(b)] - need[static_cast<size_t>(b)];
      });
      // Each column gets at most an even share of what is left, and what a small column does not
      // use rolls on to the larger ones. Example: need 50 and 60, want 150 and 80, frame 4, room
      // 200: extra is 86; the second column (20 short) takes 20 of a 43 share, the first takes 66
      // of the 66 left, giving 116 and 80, total 200.
      for (size_t i = 0; i < order.size() && extra > 0; ++i) {
        const size_t c = static_cast<size_t>(order[i]);
        const long share = extra / static_cast<long>(order.size() - i);
        const long give = std::min<long>(want[c] - need[c], share);
        shown[c] += static_cast<int>(give);
        extra -= give;
      }
    }
    int total = frame;
    for (int c = 0; c < cols; ++c) {
      setColumnWidth(c, shown[static_cast<size_t>(c)]);
      total += shown[static_cast<size_t>(c)];
    }
    // As wide as set or as the columns need, whichever is more, within
    // the room; a horizontal scroll bar then takes height of its own.
    const int width = std::max(design_.width(), std::min(total, room));
    int height = design_.height();
    if (total > width) height += horizontalScrollBar()->sizeHint().height();
    // The height may grow for the scroll bar but not past the parent's bottom edge, and never
    // below the design height.
    if (QWidget *p = parentWidget()) height = std::max(design_.height(), std::min(height, p->height() - design_.y()));
    setGeometry(design_.x(), design_.y(), width, height);
    refitting_ = false;
  }

 protected:
  void keyPressEvent(QKeyEvent *e) override {
    if (Closing(grid_.Parent())) return;
    int ascii = KeyAsciiOf(e);
    if (ascii != 0 && grid_.KeyPress) {
      grid_.KeyPress(ascii);
      // A handler that clears ascii swallows the key; otherwise the table moves or selects as
      // usual.
      if (ascii == 0) return;
    }
    QTableWidget::keyPressEvent(e);
  }
  void focusInEvent(QFocusEvent *e) override {
    QTableWidget::focusInEvent(e);
    // Raised after the base class has taken focus, so the handler sees the grid focused.
    if (!Closing(grid_.Parent()) && grid_.GotFocus) grid_.GotFocus();
  }

 private:
  FlexGrid &grid_;
  bool fit_ = false, placed_ = false, refitting_ = false;
  QRect design_;
  std::map<int, int> designWidths_;
};

class MessageBox : public QMessageBox {
 public:
  // Set by MsgBox once the buttons exist; without a Cancel button neither Esc nor the window's
  // close button dismisses the box.
  bool hasCancel = false;

 protected:
  void keyPressEvent(QKeyEvent *e) override {
    if (e->key() == Qt::Key_Escape && !hasCancel) return;  // only Cancel answers Esc
    QMessageBox::keyPressEvent(e);
  }
  void closeEvent(QCloseEvent *e) override {
    if (!hasCancel) {
      e->ignore();
      return;
    }
    QMessageBox::closeEvent(e);
  }
};

QWidget *ParentWidget(Form &form, Control *container) {
  // Controls inside a container with a widget go there; anything else, including a container
  // without a widget, lands on the form's window.
  if (container != nullptr && WidgetOf(*container) != nullptr) return WidgetOf(*container);
  return WindowOf(form);
}

// When a box or form closes, the keyboard goes back to a window of the
// program: the one that had it before (when it is still shown), else the
// form loaded last that is shown. Left alone, the window system may hand
// it to no window of ours (with no window manager it always does), and
// the keys the operator types reach nothing.
void ReturnKeyboard(QWidget *before) {
  QWidget *to = before != nullptr && before->isVisible() ? before : nullptr;
  for (auto it = g_forms.rbegin(); to == nullptr && it != g_forms.rend(); ++it) {
    QWidget *w = WindowOf(**it);
    if (w != nullptr && w->isVisible()) to = w;
  }
  if (to != nullptr) to->activateWindow();
}

// A form just hidden may have had the keyboard, even where the toolkit
// has not heard so yet (a wait window shown and gone within one
// handler): while the program has the keyboard at all, it stays with it.
void ReturnKeyboardAfterHiding() {
  if (QGuiApplication::applicationState() == Qt::ApplicationActive) ReturnKeyboard(nullptr);
}

}  // namespace

// ---- The program ----

Application::Application(int &argc, char **argv) {
  // A second Application, or one made when a QApplication already exists, owns nothing and its
  // destructor leaves the program alone.
  if (g_app || QApplication::instance() != nullptr) return;
  g_app = new QApplication(argc, argv);
  owner_ = true;
  // Closing the last window must not quit; the program ends its loop through Unload of the last
  // loaded form instead.
  QApplication::setQuitOnLastWindowClosed(false);
  // Application-wide default font, so every control made later starts at 11 pixels in this family.
  QFont font("DejaVu Sans");
  font.setPixelSize(11);
  QApplication::setFont(font);
}

Application::~Application() {
  if (!owner_) return;
  delete g_app;
  g_app = nullptr;
}

void Run() {
  // With no form loaded nothing could ever quit the loop, so it returns at once.
  if (g_forms.empty()) return;
  QEventLoop loop;
  // Runs may nest; the outer loop is restored when this one ends, so Unload always quits the
  // innermost.
  QEventLoop *outer = g_runLoop;
  g_runLoop = &loop;
  loop.exec();
  g_runLoop = outer;
}

// Handles pending events once and returns; handlers may run, and forms may load or unload, during
// the call.
void DoEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// A copy, so callers may loop over it while handlers unload forms.
std::vector<Form *> LoadedForms() { return g_forms; }

void SetAppTitle(std::string_view title) { g_appTitle = title; }
std::string AppTitle() { return g_appTitle; }

void SetResStrings(std::map<int, std::string> strings) { g_resStrings = std::move(strings); }

// On a missing id, out is left untouched and false returned.
bool LoadResString(int id, std::string *out) {
  auto it = g_resStrings.find(id);
  if (it == g_resStrings.end()) return false;
  *out = it->second;
  return true;
}

// ---- Message boxes ----

MsgBoxAnswerer SetMsgBoxAnswererForTest(MsgBoxAnswerer answerer) {
  // Returns the previous answerer so a test can put it back.
  return std::exchange(g_msgBoxAnswerer, std::move(answerer));
}

int MsgBox(std::string_view prompt, int style, std::string_view title) {
  MsgBoxCall call;
  call.prompt = prompt;
  call.title = title.empty() ? g_appTitle : std::string(title);
  call.style = style;
  // The low four bits choose the buttons; any other value gets OK alone.
  switch (style & 0xF) {
    case vbOKCancel: call.replies = {vbOK, vbCancel}; break;
    case vbYesNoCancel: call.replies = {vbYes, vbNo, vbCancel}; break;
    case vbYesNo: call.replies = {vbYes, vbNo}; break;
    default: call.replies = {vbOK}; break;
  }
  const size_t def = (style & vbDefaultButton2) != 0 ? 1 : 0;
  // Clamped to the last button, so a second-button default on an OK-only box falls back to OK.
  call.defaultReply = call.replies[std::min(def, call.replies.size() - 1)];
  // Bits 4 to 6 choose the icon; no match leaves the box without one.
  switch (style & 0x70) {
    case vbCritical: call.icon = "critical"; break;
    case vbExclamation: call.icon = "exclamation"; break;
    case vbInformation: call.icon = "information"; break;
    default: break;
  }

  MessageBox box;
  box.setWindowTitle(Q(call.title));
  QString text = Q(prompt);
  // Windows line breaks become single newlines so the box shows no extra blank lines.
  text.replace("\r\n", "\n");
  box.setText(text);
  if (call.icon == "critical") box.setIcon(QMessageBox::Critical);
  if (call.icon == "exclamation") box.setIcon(QMessageBox::Warning);
  if (call.icon == "information") box.setIcon(QMessageBox::Information);
  std::map<QAbstractButton *, int> replyOf;
  std::map<int, QAbstractButton *> buttonOf;
  for (int r : call.replies) {
    QMessageBox::StandardButton sb = r == vbOK       ? QMessageBox::Ok
                                     : r == vbCancel ? QMessageBox::Cancel
                                     : r == vbYes    ? QMessageBox::Yes
                                                     : QMessageBox::No;
    QAbstractButton *b = box.addButton(sb);
    replyOf[b] = r;
    buttonOf[r] = b;
  }
  box.hasCancel = buttonOf.count(vbCancel) != 0;
  box.setEscapeButton(box.hasCancel ? buttonOf[vbCancel] : nullptr);
  // Every reply maps to a QMessageBox standard button, which addButton creates as a QPushButton,
  // so the cast holds.
  box.setDefaultButton(static_cast<QPushButton *>(buttonOf[call.defaultReply]));

  // A screen-less platform with no answerer would wait forever on exec, so the program stops here
  // instead.
  if (!g_msgBoxAnswerer && NoOperator()) {
    FormsFatal("a message box with no one to answer it: \"" + call.prompt + "\"");
  }
  QPointer<QMessageBox> outer = g_activeBox;
  // Remembered so the keyboard can go back to that window when the box closes.
  QPointer<QWidget> keyboardBefore = QApplication::activeWindow();
  g_activeBox = &box;
  std::function<void()> answer;
  if (g_msgBoxAnswerer) {
    // The answerer runs from the box's own event loop, after exec has shown it; the lambda
    // captures itself by reference so it can schedule a retry.
    answer = [&] {
      const int reply = g_msgBoxAnswerer(call);
      // Esc goes through keyPressEvent like a real key; if the box did not close (no Cancel
      // button), the answerer is asked again on the next pass of the loop.
      if (reply == kPressEscape) {
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &esc);
        if (box.isVisible()) QTimer::singleShot(0, &box, answer);
        return;
      }
      auto it = buttonOf.find(reply);
      if (it == buttonOf.end()) {
        // A reply for which the box has no button aborts the program with the prompt, rather than
        // leaving the box open.
        FormsFatal("the answerer replied " + std::to_string(reply) +
                   ", which no button of the box gives: \"" + call.prompt + "\"");
      }
      it->second->click();
    };
    QTimer::singleShot(0, &box, answer);
  }
  // Blocks in a nested loop until a button closes the box.
  box.exec();
  box.hide();
  g_activeBox = outer;
  ReturnKeyboard(keyboardBefore.data());
  auto it = replyOf.find(box.clickedButton());
  if (it != replyOf.end()) return it->second;
  // No button was clicked, as when the box was closed some other way: Cancel if the box has it,
  // else the first button.
  return box.hasCancel ? vbCancel : call.replies.front();
}

bool GrabMessageBox(const std::string &path) {
  if (g_activeBox.isNull()) return false;
  // A screenshot of the running box, saved as PNG; false when no box is running or the save fails.
  return g_activeBox->grab().save(Q(path), "PNG");
}

// ---- Controls ----

Control::Control(Form &form, ControlKind kind, std::string name, int index, Control *container)
    : impl_(std::make_unique<Impl>()), form_(form), kind_(kind), name_(std::move(name)),
      index_(index) {
  (void)container;
}

Control::~Control() = default;

bool Control::HasCaption() const {
  switch (kind_) {
    case ControlKind::Frame:
    case ControlKind::Label:
    case ControlKind::CommandButton:
    case ControlKind::OptionButton:
    case ControlKind::CheckBox:
    // Only these kinds keep a caption; SetCaption ignores the others and FindByCaption skips them.
    case ControlKind::Menu: return true;
    default: return false;
  }
}

std::string Control::Caption() const { return impl_->caption; }

void Control::SetCaption(std::string_view text) {
  if (!HasCaption()) return;
  // Kept here as well as on the widget, so Caption returns exactly what was set, for menus too.
  impl_->caption = text;
  const QString q = Q(text);
  QWidget *w = impl_->widget;
  switch (kind_) {
    case ControlKind::Frame: static_cast<QGroupBox *>(w)->setTitle(q); break;
    case ControlKind::Label: static_cast<QLabel *>(w)->setText(q); break;
    case ControlKind::Menu: impl_->action->setText(q); break;
    default: static_cast<QAbstractButton *>(w)->setText(q); break;
  }
}

std::string Control::ToolTipText() const {
  // Controls without a widget, such as timers and file dialogs, have no tool tip and ignore
  // setting one.
  return impl_->widget != nullptr ? S(impl_->widget->toolTip()) : std::string();
}

void Control::SetToolTipText(std::string_view text) {
  if (impl_->widget != nullptr) impl_->widget->setToolTip(Q(text));
}

// Positions and sizes read from the widget's current geometry in twips; a control without a widget
// reports 0.
long Control::Left() const { return impl_->widget ? ToTwips(impl_->widget->x()) : 0; }
long Control::Top() const { return impl_->widget ? ToTwips(impl_->widget->y()) : 0; }
long Control::Width() const { return impl_->widget ? ToTwips(impl_->widget->width()) : 0; }
long Control::Height() const { return impl_->widget ? ToTwips(impl_->widget->height()) : 0; }
namespace {
// Where the form put the control: a fitting grid may show itself larger,
// and changing one side keeps the others as the form set them.
QRect PlacedRect(const Control &c) {
  QWidget *w = WidgetOf(c);
  if (w == nullptr) return {};
  // For a grid this is the design rectangle, not the possibly larger fitted geometry.
  if (c.Kind() == ControlKind::FlexGrid) return static_cast<GridWidget *>(w)->Design();
  return w->geometry();
}
}  // namespace

// Each one-side setter reads the placed rectangle, so the other three sides stay as the form set
// them, even on a fitted grid.
void Control::SetLeft(long t) {
  const QRect r = PlacedRect(*this);
  Move(t, ToTwips(r.y()), ToTwips(r.width()), ToTwips(r.height()));
}
void Control::SetTop(long t) {
  const QRect r = PlacedRect(*this);
  Move(ToTwips(r.x()), t, ToTwips(r.width()), ToTwips(r.height()));
}
void Control::SetWidth(long t) {
  const QRect r = PlacedRect(*this);
  Move(ToTwips(r.x()), ToTwips(r.y()), t, ToTwips(r.height()));
}
void Control::SetHeight(long t) {
  const QRect r = PlacedRect(*this);
  Move(ToTwips(r.x()), ToTwips(r.y()), ToTwips(r.width()), t);
}

void Control::Move(long left, long top, long width, long height) {
  if (impl_->widget == nullptr) return;
  // Negative sizes become 0.
  const QRect r(ToPixels(left), ToPixels(top), std::max(0, ToPixels(width)), std::max(0, ToPixels(height)));
  // A grid records the rectangle as its design and may then fit itself around it.
  if (kind_ == ControlKind::FlexGrid) {
    static_cast<GridWidget *>(impl_->widget)->Place(r);
  } else {
    impl_->widget->setGeometry(r);
  }
}

// isHidden reports the control's own setting, so a control on a hidden form still counts as
// visible.
bool Control::Visible() const { return impl_->widget ? !impl_->widget->isHidden() : false; }
void Control::SetVisible(bool v) {
  if (impl_->widget) impl_->widget->setVisible(v);
}
bool Control::Enabled() const {
  if (kind_ == ControlKind::Timer) return impl_->timerEnabled;
  // WA_ForceDisabled is set only by the control's own setEnabled(false), so a control inside a
  // disabled container or form still reports its own setting.
  return impl_->widget ? !impl_->widget->testAttribute(Qt::WA_ForceDisabled) : true;
}
void Control::SetEnabled(bool e) {
  if (kind_ == ControlKind::Timer) {
    // A timer's Enabled starts or stops its countdown instead of touching a widget.
    static_cast<Timer *>(this)->SetTimerEnabled(e);
  } else if (impl_->widget) {
    impl_->widget->setEnabled(e);
  }
}
bool Control::TabStop() const {
  // StrongFocus includes tab focus and ClickFocus does not, so the setter and getter agree.
  return impl_->widget ? (impl_->widget->focusPolicy() & Qt::TabFocus) != 0 : false;
}
void Control::SetTabStop(bool t) {
  if (impl_->widget) impl_->widget->setFocusPolicy(t ? Qt::StrongFocus : Qt::ClickFocus);
}
void Control::SetFocus() {
  if (impl_->widget) impl_->widget->setFocus(Qt::OtherFocusReason);
}
bool Control::HasFocus() const { return impl_->widget ? impl_->widget->hasFocus() : false; }

namespace {

// Name of the dynamic property holding a frame's caption indent in pixels; a frame without it uses
// the style's own caption place.
constexpr const char *kCaptionIndent = "rvxCaptionIndent";

// Frames whose caption starts where the form says: the toolkit's own look
// with the caption moved along the top edge.
class IndentedCaptionStyle : public QProxyStyle {
 public:
  QRect subControlRect(ComplexControl cc, const QStyleOptionComplex *option, SubControl sc,
                       const QWidget *widget) const override {
    QRect r = QProxyStyle::subControlRect(cc, option, sc, widget);
    // Only a group box's label and check box move, and only on widgets carrying the indent
    // property.
    if (cc != CC_GroupBox || widget == nullptr || (sc != SC_GroupBoxLabel && sc != SC_GroupBoxCheckBox)) return r;
    const QVariant indent = widget->property(kCaptionIndent);
    if (!indent.isValid()) return r;
    const QRect label = QProxyStyle::subControlRect(cc, option, SC_GroupBoxLabel, widget);
    // Both move by the same amount, so the label's left edge lands at the indent and the check box
    // stays beside it.
    return r.translated(indent.toInt() - label.x(), 0);
  }
};

// One style shared by all indented frames; parented to the application so it goes with it, and
// remade if it has been destroyed.
QStyle *CaptionStyle() {
  static QPointer<QStyle> style;
  if (style.isNull()) {
    style = new IndentedCaptionStyle();
    style->setParent(QCoreApplication::instance());
  }
  return style.data();
}

}  // namespace

Frame::Frame(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::Frame, std::move(name), index, container) {
  impl_->widget = new QGroupBox(ParentWidget(form, container));
}

long Frame::CaptionIndent() const {
  const QVariant indent = impl_->widget->property(kCaptionIndent);
  // -1 means no indent has been set.
  return indent.isValid() ? ToTwips(indent.toInt()) : -1;
}

void Frame::SetCaptionIndent(long twips) {
  QWidget *w = impl_->widget;
  if (twips < 0) {
    w->setProperty(kCaptionIndent, QVariant());
    // A null style puts the frame back on the application's style.
    w->setStyle(nullptr);
  } else {
    w->setProperty(kCaptionIndent, ToPixels(twips));
    w->setStyle(CaptionStyle());
  }
  // The caption rectangle changed without a resize, so a repaint is requested.
  w->update();
}

PictureBox::PictureBox(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::PictureBox, std::move(name), index, container) {
  auto *l = new QLabel(ParentWidget(form, container));
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  impl_->widget = l;
}

bool PictureBox::LoadPicture(const std::string &path) {
  QPixmap p;
  // On a failed load the previous picture stays and false is returned.
  if (!p.load(Q(path))) return false;
  static_cast<QLabel *>(impl_->widget)->setPixmap(p);
  return true;
}

Label::Label(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::Label, std::move(name), index, container) {
  auto *l = new QLabel(ParentWidget(form, container));
  // Plain text only: a caption that looks like markup is shown as it stands.
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setTextFormat(Qt::PlainText);
  impl_->widget = l;
}

Image::Image(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::Image, std::move(name), index, container) {
  impl_->widget = new QLabel(ParentWidget(form, container));
}

bool Image::LoadPicture(const std::string &path) {
  QPixmap p;
  if (!p.load(Q(path))) return false;
  static_cast<QLabel *>(impl_->widget)->setPixmap(p);
  return true;
}

bool Image::LoadPictureData(const unsigned char *data, size_t size) {
  QPixmap p;
  // The image format is detected from the bytes; the previous picture stays when they cannot be
  // read.
  if (!p.loadFromData(data, static_cast<uint>(size))) return false;
  static_cast<QLabel *>(impl_->widget)->setPixmap(p);
  return true;
}

bool Image::HasPicture() const {
  return !static_cast<QLabel *>(impl_->widget)->pixmap().isNull();
}

void Image::SetStretch(bool stretch) {
  static_cast<QLabel *>(impl_->widget)->setScaledContents(stretch);
}

CommandButton::CommandButton(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::CommandButton, std::move(name), index, container) {
  auto *b = new QPushButton(ParentWidget(form, container));
  // Auto-default off keeps focus alone from making a button the default; only SetDefault does.
  b->setAutoDefault(false);
  QObject::connect(b, &QPushButton::clicked, [this] {
    if (Closing(Parent())) return;
    if (Click) Click();
  });
  impl_->widget = b;
}

bool CommandButton::Default() const { return static_cast<QPushButton *>(impl_->widget)->isDefault(); }

void CommandButton::SetDefault(bool d) {
  if (d) {
    for (Control *c : Parent().Controls()) {
      if (c != this && c->Kind() == ControlKind::CommandButton) {
        // At most one default per form, so setting one clears the others first.
        static_cast<QPushButton *>(WidgetOf(*c))->setDefault(false);
      }
    }
  }
  static_cast<QPushButton *>(impl_->widget)->setDefault(d);
}

namespace {

// An option button or check box whose caption wraps when the control is
// tall enough for more than one line, as a long option text does on a
// wizard page; one line is drawn by the toolkit as usual.
template <typename Base, QStyle::ControlElement Element, QStyle::SubElement IndicatorRect>
class WrappingButton : public Base {
 public:
  using Base::Base;

 protected:
  void paintEvent(QPaintEvent *event) override {
    // Shorter than two lines: the toolkit draws it as usual, caption on one line.
    if (this->height() < 2 * this->fontMetrics().lineSpacing()) {
      Base::paintEvent(event);
      return;
    }
    QStylePainter painter(this);
    QStyleOptionButton option;
    this->initStyleOption(&option);
    const QString text = option.text;
    // The control is drawn with no text, which leaves only the indicator and focus frame; the
    // caption is then drawn wrapped beside it.
    option.text.clear();
    painter.drawControl(Element, option);
    const QRect indicator = this->style()->subElementRect(IndicatorRect, &option, this);
    const int gap = this->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, &option, this);
    // The text area starts one gap right of the indicator and fills the rest of the control's
    // width and full height.
    const QRect area(indicator.right() + 1 + gap, 0, this->width() - indicator.right() - 1 - gap, this->height());
    this->style()->drawItemText(&painter, area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, option.palette,
                                this->isEnabled(), text, QPalette::WindowText);
  }
};

using WrappingRadioButton = WrappingButton<QRadioButton, QStyle::CE_RadioButton, QStyle::SE_RadioButtonIndicator>;
using WrappingCheckBox = WrappingButton<QCheckBox, QStyle::CE_CheckBox, QStyle::SE_CheckBoxIndicator>;

}  // namespace

OptionButton::OptionButton(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::OptionButton, std::move(name), index, container) {
  auto *b = new WrappingRadioButton(ParentWidget(form, container));
  // The operator's click raises Click; setting Value does so itself.
  QObject::connect(b, &QRadioButton::clicked, [this] {
    if (Closing(Parent())) return;
    if (Click) Click();
  });
  impl_->widget = b;
}

bool OptionButton::Value() const { return static_cast<QRadioButton *>(impl_->widget)->isChecked(); }

void OptionButton::SetValue(bool value) {
  auto *b = static_cast<QRadioButton *>(impl_->widget);
  if (!value) {
    // Auto-exclusive buttons refuse to clear themselves.
    b->setAutoExclusive(false);
    // Done on the button alone, so the other buttons in the group stay unchecked too.
    b->setChecked(false);
    b->setAutoExclusive(true);
    return;
  }
  b->setChecked(true);
  // Click fires on every SetValue(true), even when the button was already checked.
  if (Click) Click();
}

CheckBox::CheckBox(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::CheckBox, std::move(name), index, container) {
  auto *b = new WrappingCheckBox(ParentWidget(form, container));
  // The operator toggles between unchecked and checked (a grayed box
  // becomes checked); only code sets grayed.
  b->setTristate(false);
  QObject::connect(b, &QCheckBox::clicked, [this, b] {
    b->setTristate(false);  // after grayed, back to two states
    if (Closing(Parent())) return;
    if (Click) Click();
  });
  impl_->widget = b;
}

int CheckBox::Value() const {
  switch (static_cast<QCheckBox *>(impl_->widget)->checkState()) {
    case Qt::Checked: return vbChecked;
    case Qt::PartiallyChecked: return vbGrayed;
    default: return vbUnchecked;
  }
}

void CheckBox::SetValue(int value) {
  // Values outside the three states are ignored, and setting the current state raises no Click.
  if (value < vbUnchecked || value > vbGrayed) return;
  if (value == Value()) return;
  auto *b = static_cast<QCheckBox *>(impl_->widget);
  // Setting the partial state lets the box show it even while two-state; the click handler turns
  // tristate off again afterwards.
  b->setCheckState(value == vbChecked ? Qt::Checked
                   : value == vbGrayed ? Qt::PartiallyChecked
                                       : Qt::Unchecked);
  if (value != vbGrayed) b->setTristate(false);
  if (Click) Click();
}

TextBox::TextBox(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::TextBox, std::move(name), index, container) {
  auto *e = new LineEdit(*this, ParentWidget(form, container));
  // textChanged fires for SetText too, so Change runs for the program's own changes as well as the
  // operator's.
  QObject::connect(e, &QLineEdit::textChanged, [this] {
    if (Closing(Parent())) return;
    if (Change) Change();
  });
  impl_->widget = e;
}

std::string TextBox::Text() const { return S(static_cast<QLineEdit *>(impl_->widget)->text()); }

void TextBox::SetText(std::string_view text) {
  auto *e = static_cast<QLineEdit *>(impl_->widget);
  // The same text is not set again, so Change is not raised and the cursor is not moved.
  if (e->text() == Q(text)) return;
  e->setText(Q(text));
}

long TextBox::SelStart() const { return static_cast<QLineEdit *>(impl_->widget)->cursorPosition(); }

void TextBox::SetSelStart(long pos) {
  auto *e = static_cast<QLineEdit *>(impl_->widget);
  // Clamped to 0 through the text length, so any position is accepted.
  e->setCursorPosition(static_cast<int>(std::clamp<long>(pos, 0, e->text().size())));
}

std::string TextBox::FontName() const { return S(impl_->widget->font().family()); }
void TextBox::SetFontName(std::string_view name) {
  QFont f = impl_->widget->font();
  f.setFamily(Q(name));
  impl_->widget->setFont(f);
}
// QFontInfo reports the size actually used, which may differ from the one requested.
double TextBox::FontSize() const { return QFontInfo(impl_->widget->font()).pointSizeF(); }
void TextBox::SetFontSize(double points) {
  QFont f = impl_->widget->font();
  // A size of 0 or less keeps the current one.
  if (points > 0) f.setPointSizeF(points);
  impl_->widget->setFont(f);
}

ProgressBar::ProgressBar(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::ProgressBar, std::move(name), index, container) {
  auto *p = new QProgressBar(ParentWidget(form, container));
  // A fixed range of a million steps; Update maps Min, Max and Value into it.
  p->setRange(0, 1000000);
  p->setTextVisible(false);
  impl_->widget = p;
  // With the default Min, Max and Value the bar starts at the position they give.
  Update();
}

void ProgressBar::SetMin(int64_t v) { min_ = v; Update(); }
void ProgressBar::SetMax(int64_t v) { max_ = v; Update(); }
void ProgressBar::SetValue(int64_t v) { value_ = v; Update(); }

int ProgressBar::ShownPermille() const { return static_cast<QProgressBar *>(impl_->widget)->value(); }

void ProgressBar::Update() {
  // The toolkit's bar counts in int; a disk's kilobytes do not fit, so the
  // bar shows the fraction in millionths, computed without overflow.
  int shown = 0;
  // With Max not above Min the bar shows empty.
  if (max_ > min_) {
    const long double span = static_cast<long double>(max_) - static_cast<long double>(min_);
    long double at = static_cast<long double>(value_) - static_cast<long double>(min_);
    at = std::clamp<long double>(at, 0, span);
    // Value is first clamped to the range. Example: Min 0, Max 3e12, Value 1.5e12 shows 500000.
    shown = static_cast<int>(std::llround(at * 1000000.0L / span));
  }
  static_cast<QProgressBar *>(impl_->widget)->setValue(shown);
}

namespace {

// Milliseconds on the platform's counter.
uint64_t TimerNowMs() {
  uint64_t frequency = 0, ticks = 0;
  if (!plat::QueryCounterFrequency(&frequency) || frequency == 0 || !plat::QueryCounter(&ticks)) return 0;
  // Whole seconds and the remainder are scaled apart so ticks times 1000 cannot overflow. Example:
  // frequency 1000000 and ticks 2500000 give 2000 + 500 = 2500 ms. A counter that cannot be read
  // gives 0.
  return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

// Waits longer than an int can hold are cut to INT_MAX milliseconds.
int TimerWaitMs(uint64_t ms) { return static_cast<int>(std::min<uint64_t>(ms, INT_MAX)); }

// A wake-up before the counter reaches the tick's time waits for the rest.
void TimerTick(Timer &t) {
  Control::Impl &c = t.impl();
  // A disabled timer, one with interval 0, or one on an unloaded form does nothing and is not
  // re-armed.
  if (!c.timerEnabled || c.interval <= 0 || !t.Parent().Loaded()) return;
  const uint64_t now = TimerNowMs();
  if (now < c.dueMs) {
    c.timer->start(TimerWaitMs(c.dueMs - now));
    return;
  }
  // The next tick is due one interval from now, not from the missed due time, so late ticks do not
  // pile up.
  c.dueMs = now + static_cast<uint64_t>(c.interval);
  c.timer->start(TimerWaitMs(static_cast<uint64_t>(c.interval)));
  // Re-armed before the handler runs, so a handler that stops the timer or changes its interval
  // has the last word.
  if (Closing(t.Parent())) return;
  if (t.OnTimer) t.OnTimer();
}

}  // namespace

Timer::Timer(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::Timer, std::move(name), index, container) {
  // Parented to the form's window, so it is deleted with the window; single-shot, and TimerTick
  // re-arms it each time.
  impl_->timer = new QTimer(WindowOf(form));
  impl_->timer->setSingleShot(true);
  impl_->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(impl_->timer, &QTimer::timeout, [this] { TimerTick(*this); });
}

void PollTimersForTest() {
  // Gathered first, because a tick may unload forms and change g_forms while it is walked.
  std::vector<Timer *> timers;
  for (Form *f : g_forms) {
    for (Control *c : f->Controls()) {
      if (c->Kind() == ControlKind::Timer) timers.push_back(static_cast<Timer *>(c));
    }
  }
  // A tick may unload forms: each timer is ticked only while its form is.
  for (Timer *t : timers) {
    // Each timer still checks its own due time, so only due ones call OnTimer.
    if (std::find(g_forms.begin(), g_forms.end(), &t->Parent()) != g_forms.end()) TimerTick(*t);
  }
}

long Timer::Interval() const { return impl_->interval; }

void Timer::SetInterval(long ms) {
  impl_->interval = std::max(0L, ms);
  // Re-applies the enabled state, which restarts the countdown from now with the new interval.
  SetTimerEnabled(impl_->timerEnabled);
}

bool Timer::TimerEnabled() const { return impl_->timerEnabled; }

void Timer::SetTimerEnabled(bool enabled) {
  impl_->timerEnabled = enabled;
  // A timer runs only while its form is loaded.
  if (enabled && impl_->interval > 0 && Parent().Loaded()) {
    // The due time is kept beside the Qt timer so TimerTick can tell an early wake-up from a real
    // tick.
    impl_->dueMs = TimerNowMs() + static_cast<uint64_t>(impl_->interval);
    impl_->timer->start(TimerWaitMs(static_cast<uint64_t>(impl_->interval)));
  } else {
    impl_->timer->stop();
  }
}

// ---- Flex grid ----

namespace {

// Unknown codes fall back to left and vertically centred, the same as the default column
// alignment.
Qt::Alignment GridAlign(int code) {
  switch (code) {
    case flexAlignLeftTop: return Qt::AlignLeft | Qt::AlignTop;
    case flexAlignCenterCenter: return Qt::AlignCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
  }
}

QTableWidget *Table(const FlexGrid &g) { return static_cast<QTableWidget *>(WidgetOf(g)); }
GridWidget *Grid(const FlexGrid &g) { return static_cast<GridWidget *>(WidgetOf(g)); }

// Cells are created on first write, taking the column's alignment and, in row 0, the fixed row's
// background; out-of-range coordinates give null.
QTableWidgetItem *Cell(const FlexGrid &g, long r, long c) {
  QTableWidget *t = Table(g);
  if (r < 0 || c < 0 || r >= t->rowCount() || c >= t->columnCount()) return nullptr;
  QTableWidgetItem *it = t->item(static_cast<int>(r), static_cast<int>(c));
  if (it == nullptr) {
    it = new QTableWidgetItem();
    it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    auto &st = g.impl();
    auto a = st.alignments.find(c);
    it->setTextAlignment(GridAlign(a != st.alignments.end() ? a->second : flexAlignLeftCenter));
    if (r == 0) it->setBackground(QColor(0xd4, 0xd0, 0xc8));  // the fixed row
    t->setItem(static_cast<int>(r), static_cast<int>(c), it);
  }
  return it;
}

}  // namespace

FlexGrid::FlexGrid(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::FlexGrid, std::move(name), index, container) {
  auto *t = new GridWidget(*this, ParentWidget(form, container));
  t->horizontalHeader()->hide();
  t->verticalHeader()->hide();
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A cell is one line; what does not fit is cut with an ellipsis.
  t->setWordWrap(false);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  // A new grid starts with two rows and two columns, as SetRows and SetCols would give it.
  t->setRowCount(2);
  t->setColumnCount(2);
  t->verticalHeader()->setDefaultSectionSize(17);
  t->verticalHeader()->setMinimumSectionSize(4);
  impl_->widget = t;
  QObject::connect(t, &QTableWidget::currentCellChanged, [this](int r, int c, int, int) {
    Control::Impl &st = *impl_;
    // Moves made by SetRow or SetCol set moving and raise LeaveCell themselves; a cleared current
    // cell (row or column -1) is ignored.
    if (Closing(Parent()) || st.moving || r < 0 || c < 0) return;
    // The operator moved: LeaveCell sees the cell being left.
    if (LeaveCell && (r != st.row || c != st.col)) LeaveCell();
    st.row = r;
    st.col = c;
  });
  QObject::connect(t, &QTableWidget::cellDoubleClicked, [this](int, int) {
    if (Closing(Parent())) return;
    if (DblClick) DblClick();
  });
}

void FlexGrid::Clear() {
  QTableWidget *t = Table(*this);
  for (int r = 0; r < t->rowCount(); ++r) {
    for (int c = 0; c < t->columnCount(); ++c) {
      // Texts are emptied but the cells, with their colours and alignment, stay.
      if (QTableWidgetItem *it = t->item(r, c)) it->setText(QString());
    }
  }
  Grid(*this)->Refit();
}

long FlexGrid::Rows() const { return Table(*this)->rowCount(); }
void FlexGrid::SetRows(long rows) {
  // A grid keeps at least one row; the current row is pulled back inside the new count.
  Table(*this)->setRowCount(static_cast<int>(std::max(1L, rows)));
  Control::Impl &st = *impl_;
  if (st.row >= rows) st.row = std::max(0L, rows - 1);
  Grid(*this)->Refit();
}
long FlexGrid::Cols() const { return Table(*this)->columnCount(); }
void FlexGrid::SetCols(long cols) {
  // At least one column; the current column is pulled back inside the new count.
  Table(*this)->setColumnCount(static_cast<int>(std::max(1L, cols)));
  Control::Impl &st = *impl_;
  if (st.col >= cols) st.col = std::max(0L, cols - 1);
  Grid(*this)->Refit();
}
long FlexGrid::Row() const { return impl_->row; }
long FlexGrid::Col() const { return impl_->col; }

void FlexGrid::SetRow(long row) {
  Control::Impl &st = *impl_;
  // Out of range or the current row does nothing and raises no LeaveCell.
  if (row < 0 || row >= Rows() || row == st.row) return;
  if (LeaveCell) LeaveCell();
  st.row = row;
  st.moving = true;
  // moving mutes the cell-change handler while the table follows, so LeaveCell is raised once.
  Table(*this)->setCurrentCell(static_cast<int>(row), static_cast<int>(st.col));
  st.moving = false;
}

void FlexGrid::SetCol(long col) {
  Control::Impl &st = *impl_;
  if (col < 0 || col >= Cols() || col == st.col) return;
  if (LeaveCell) LeaveCell();
  st.col = col;
  st.moving = true;
  Table(*this)->setCurrentCell(static_cast<int>(st.row), static_cast<int>(col));
  st.moving = false;
}

long FlexGrid::RowSel() const {
  QTableWidget *t = Table(*this);
  // selectedRows lists only fully selected rows, as row selection gives; otherwise the first
  // selected cell's row, and with no selection the current row.
  const auto rows = t->selectionModel()->selectedRows();
  if (!rows.isEmpty()) return rows.front().row();
  const auto items = t->selectedItems();
  if (!items.isEmpty()) return items.front()->row();
  return Row();
}

std::string FlexGrid::Text() const { return TextMatrix(Row(), Col()); }
void FlexGrid::SetText(std::string_view text) { SetTextMatrix(Row(), Col(), text); }

std::string FlexGrid::TextMatrix(long row, long col) const {
  QTableWidget *t = Table(*this);
  // Out of range or never written gives an empty string; no cell is created.
  if (row < 0 || col < 0 || row >= t->rowCount() || col >= t->columnCount()) return {};
  QTableWidgetItem *it = t->item(static_cast<int>(row), static_cast<int>(col));
  return it ? S(it->text()) : std::string();
}

void FlexGrid::SetTextMatrix(long row, long col, std::string_view text) {
  // Writing outside the grid is ignored; each write refits the grid when fit is on.
  if (QTableWidgetItem *it = Cell(*this, row, col)) {
    it->setText(Q(text));
    Grid(*this)->Refit();
  }
}

long FlexGrid::ColWidth(long col) const { return ToTwips(Table(*this)->columnWidth(static_cast<int>(col))); }
void FlexGrid::SetColWidth(long col, long twips) {
  // The width goes through the grid so fitting keeps it as the design width; negative widths
  // become 0, which hides the column.
  Grid(*this)->SetDesignColumnWidth(static_cast<int>(col), std::max(0, ToPixels(twips)));
}

bool FlexGrid::FitColumns() const { return Grid(*this)->Fit(); }
void FlexGrid::SetFitColumns(bool fit) { Grid(*this)->SetFit(fit); }

int FlexGrid::ColAlignment(long col) const {
  const auto &a = impl_->alignments;
  auto it = a.find(col);
  return it != a.end() ? it->second : flexAlignLeftCenter;
}

void FlexGrid::SetColAlignment(long col, int alignment) {
  // Remembered for cells created later, and applied to each existing cell of the column now.
  impl_->alignments[col] = alignment;
  QTableWidget *t = Table(*this);
  for (int r = 0; r < t->rowCount(); ++r) {
    if (QTableWidgetItem *it = t->item(r, static_cast<int>(col))) it->setTextAlignment(GridAlign(alignment));
  }
}

long FlexGrid::RowHeight(long row) const { return ToTwips(Table(*this)->rowHeight(static_cast<int>(row))); }

namespace {
// The current cell with its grid lines, in the grid's own coordinates.
QRect CellRect(const FlexGrid &g) {
  QTableWidget *t = Table(g);
  const int r = static_cast<int>(g.Row()), c = static_cast<int>(g.Col());
  // Viewport positions are moved by the viewport's offset in the grid, so the rectangle is in the
  // grid widget's coordinates and accounts for scrolling.
  return QRect(t->columnViewportPosition(c), t->rowViewportPosition(r), t->columnWidth(c), t->rowHeight(r))
      .translated(t->viewport()->pos());
}
}  // namespace

long FlexGrid::CellLeft() const { return ToTwips(CellRect(*this).x()); }
long FlexGrid::CellTop() const { return ToTwips(CellRect(*this).y()); }
long FlexGrid::CellWidth() const { return ToTwips(CellRect(*this).width()); }
long FlexGrid::CellHeight() const { return ToTwips(CellRect(*this).height()); }

uint32_t FlexGrid::CellForeColor() const {
  QTableWidgetItem *it = Table(*this)->item(static_cast<int>(Row()), static_cast<int>(Col()));
  // A cell never written or never coloured reports 0.
  if (it == nullptr || it->foreground().style() == Qt::NoBrush) return 0;
  const QColor c = it->foreground().color();
  return RGB(c.red(), c.green(), c.blue());
}

void FlexGrid::SetCellForeColor(uint32_t rgb) {
  if (QTableWidgetItem *it = Cell(*this, Row(), Col())) {
    // The colour packs red in the lowest byte, then green, then blue; for example 0x0000FF is pure
    // red.
    it->setForeground(QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF));
  }
}

void FlexGrid::SetSelectionByRow(bool byRow) {
  Table(*this)->setSelectionBehavior(byRow ? QAbstractItemView::SelectRows
                                           : QAbstractItemView::SelectItems);
}

std::string FlexGrid::FontName() const { return S(impl_->widget->font().family()); }
double FlexGrid::FontSize() const { return QFontInfo(impl_->widget->font()).pointSizeF(); }

// ---- Menu items, tab strips, tool bars, list views ----

namespace {

QMenuBar *MenuBarOf(Form &form) {
  QWidget *window = WindowOf(form);
  auto *bar = window->findChild<QMenuBar *>(QString(), Qt::FindDirectChildrenOnly);
  if (bar == nullptr) {
    bar = new QMenuBar(window);
    // A non-native bar is an ordinary child widget, placed at the window's top and kept full width
    // by FormWindow's resize handler.
    bar->setNativeMenuBar(false);
    bar->setGeometry(0, 0, window->width(), bar->sizeHint().height());
  }
  return bar;
}

// A numbered part's place from 0; -1 outside the parts.
int ItemSlot(const Control &c, int number) {
  const auto &tags = c.impl().itemTags;
  // Numbers start at 1. Example: with three parts, number 3 gives slot 2, while 0 or 4 give -1.
  return number >= 1 && static_cast<size_t>(number) <= tags.size() ? number - 1 : -1;
}

std::string ItemTag(const Control &c, int number) {
  const int i = ItemSlot(c, number);
  return i < 0 ? std::string() : c.impl().itemTags[static_cast<size_t>(i)];
}

void SetItemTag(Control &c, int number, std::string_view tag) {
  const int i = ItemSlot(c, number);
  if (i >= 0) c.impl().itemTags[static_cast<size_t>(i)] = tag;
}

// A new part's number.
int AddItem(Control &c) {
  c.impl().itemTags.emplace_back();
  // Numbers come from the count of tags, so every add must come through here for slots to match
  // the widget's tabs, buttons or columns.
  return static_cast<int>(c.impl().itemTags.size());
}

QTabBar *Tabs(const TabStrip &t) { return static_cast<QTabBar *>(WidgetOf(t)); }
QToolBar *Bar(const Toolbar &t) { return static_cast<QToolBar *>(WidgetOf(t)); }
QTreeWidget *Tree(const ListView &l) { return static_cast<QTreeWidget *>(WidgetOf(l)); }

// A tool bar button's own tool tip: the toolkit reads the button's text
// where none was set.
constexpr const char *kButtonToolTip = "rvxToolTip";

QAction *ToolbarButton(const Toolbar &t, int number) {
  const int i = ItemSlot(t, number);
  // Slots follow the order of the bar's actions, which AddButton appends in step with the tags.
  return i < 0 ? nullptr : Bar(t)->actions().at(i);
}

}  // namespace

Menu::Menu(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::Menu, std::move(name), index, container) {
  // A menu inside another menu becomes an item of a submenu, created on the first child; any other
  // menu goes straight onto the form's menu bar.
  if (container != nullptr && container->Kind() == ControlKind::Menu) {
    QAction *parent = container->impl().action;
    auto *menu = parent->menu<QMenu *>();
    if (menu == nullptr) {
      menu = new QMenu(WindowOf(form));
      parent->setMenu(menu);
    }
    impl_->action = menu->addAction(QString());
  } else {
    impl_->action = MenuBarOf(form)->addAction(QString());
  }
}

TabStrip::TabStrip(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::TabStrip, std::move(name), index, container) {
  impl_->widget = new QTabBar(ParentWidget(form, container));
}

int TabStrip::TabCount() const { return static_cast<int>(impl_->itemTags.size()); }

int TabStrip::AddTab(std::string_view caption) {
  Tabs(*this)->addTab(Q(caption));
  return AddItem(*this);
}

std::string TabStrip::TabCaption(int tab) const {
  const int i = ItemSlot(*this, tab);
  return i < 0 ? std::string() : S(Tabs(*this)->tabText(i));
}

void TabStrip::SetTabCaption(int tab, std::string_view text) {
  const int i = ItemSlot(*this, tab);
  if (i >= 0) Tabs(*this)->setTabText(i, Q(text));
}

std::string TabStrip::TabTag(int tab) const { return ItemTag(*this, tab); }
void TabStrip::SetTabTag(int tab, std::string_view tag) { SetItemTag(*this, tab, tag); }

std::string TabStrip::TabToolTipText(int tab) const {
  const int i = ItemSlot(*this, tab);
  return i < 0 ? std::string() : S(Tabs(*this)->tabToolTip(i));
}

void TabStrip::SetTabToolTipText(int tab, std::string_view text) {
  const int i = ItemSlot(*this, tab);
  if (i >= 0) Tabs(*this)->setTabToolTip(i, Q(text));
}

Toolbar::Toolbar(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::Toolbar, std::move(name), index, container) {
  auto *bar = new QToolBar(ParentWidget(form, container));
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  impl_->widget = bar;
}

int Toolbar::ButtonCount() const { return static_cast<int>(impl_->itemTags.size()); }

int Toolbar::AddButton(std::string_view caption) {
  // Text-only buttons, so the caption is all the button shows.
  Bar(*this)->addAction(Q(caption));
  return AddItem(*this);
}

std::string Toolbar::ButtonCaption(int button) const {
  const QAction *a = ToolbarButton(*this, button);
  return a == nullptr ? std::string() : S(a->text());
}

std::string Toolbar::ButtonTag(int button) const { return ItemTag(*this, button); }
void Toolbar::SetButtonTag(int button, std::string_view tag) { SetItemTag(*this, button, tag); }

std::string Toolbar::ButtonToolTipText(int button) const {
  const QAction *a = ToolbarButton(*this, button);
  // Read from the property, so a button with no tool tip set reports empty instead of the caption
  // the toolkit would show.
  return a == nullptr ? std::string() : S(a->property(kButtonToolTip).toString());
}

void Toolbar::SetButtonToolTipText(int button, std::string_view text) {
  if (QAction *a = ToolbarButton(*this, button)) {
    a->setProperty(kButtonToolTip, Q(text));
    a->setToolTip(Q(text));
  }
}

ListView::ListView(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::ListView, std::move(name), index, container) {
  auto *t = new QTreeWidget(ParentWidget(form, container));
  t->setRootIsDecorated(false);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Starts with no columns; each AddColumnHeader adds one.
  t->setColumnCount(0);
  impl_->widget = t;
}

int ListView::ColumnHeaderCount() const { return static_cast<int>(impl_->itemTags.size()); }

int ListView::AddColumnHeader(std::string_view text) {
  const int number = AddItem(*this);
  QTreeWidget *t = Tree(*this);
  // The tree's column count follows the header count, so header number n labels column n - 1.
  t->setColumnCount(number);
  t->headerItem()->setText(number - 1, Q(text));
  return number;
}

std::string ListView::ColumnHeaderText(int column) const {
  const int i = ItemSlot(*this, column);
  return i < 0 ? std::string() : S(Tree(*this)->headerItem()->text(i));
}

void ListView::SetColumnHeaderText(int column, std::string_view text) {
  const int i = ItemSlot(*this, column);
  if (i >= 0) Tree(*this)->headerItem()->setText(i, Q(text));
}

std::string ListView::ColumnHeaderTag(int column) const { return ItemTag(*this, column); }
void ListView::SetColumnHeaderTag(int column, std::string_view tag) { SetItemTag(*this, column, tag); }

// ---- File dialog ----

FileDialogAnswerer SetFileDialogAnswererForTest(FileDialogAnswerer answerer) {
  return std::exchange(g_fileDialogAnswerer, std::move(answerer));
}

FileDialog::FileDialog(Form &form, std::string name, int index, Control *container)
    : Control(form, ControlKind::FileDialog, std::move(name), index, container) {}

namespace {

std::vector<std::pair<std::string, std::string>> SplitFilter(const std::string &filter) {
  std::vector<std::string> parts;
  size_t start = 0;
  // An empty filter gives no pairs; otherwise the text is cut at every bar.
  while (start <= filter.size() && !filter.empty()) {
    const size_t bar = filter.find('|', start);
    parts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::vector<std::pair<std::string, std::string>> out;
  // Parts pair up as description then pattern; an odd last part is dropped. Example:
  // "Text|*.txt|All|*.*" gives two pairs.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
  return out;
}

void RunFileDialog(FileDialog &d, bool save) {
  FileDialogCall call;
  call.save = save;
  call.title = d.DialogTitle;
  call.filters = SplitFilter(d.Filter);
  call.filterIndex = d.FilterIndex;
  call.fileName = d.FileName;

  std::string chosen;
  int chosenFilter = d.FilterIndex;
  if (g_fileDialogAnswerer) {
    chosen = g_fileDialogAnswerer(call);
  } else {
    if (NoOperator()) FormsFatal("a file dialog with no one to answer it");
    QStringList qfilters;
    for (const auto &[desc, pattern] : call.filters) {
      QString p = Q(pattern);
      // Qt separates patterns with spaces. Example: "Text files" with "*.txt;*.log" becomes "Text
      // files (*.txt *.log)"; a description already ending with that bracket is kept as it is.
      p.replace(';', ' ');
      const QString dq = Q(desc);
      qfilters << (dq.endsWith("(" + p + ")") ? dq : dq + " (" + p + ")");
    }
    QFileDialog dlg(WindowOf(d.Parent()), Q(d.DialogTitle), Q(d.FileName));
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dlg.setNameFilters(qfilters);
    if (d.FilterIndex >= 1 && d.FilterIndex <= qfilters.size()) {
      // FilterIndex counts from 1; out of range leaves the dialog's first filter.
      dlg.selectNameFilter(qfilters[d.FilterIndex - 1]);
    }
    if (!d.DefaultExt.empty()) dlg.setDefaultSuffix(Q(d.DefaultExt));
    QPointer<QWidget> keyboardBefore = QApplication::activeWindow();
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty()) {
      chosen = S(dlg.selectedFiles().front());
      // A filter not found gives 0, which leaves FilterIndex unchanged below.
      chosenFilter = static_cast<int>(qfilters.indexOf(dlg.selectedNameFilter())) + 1;
    }
    dlg.hide();
    ReturnKeyboard(keyboardBefore.data());
  }
  if (chosen.empty()) return;  // Cancel keeps the name
  const size_t slash = chosen.rfind('/');
  const std::string base = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
  // The extension is added only when the file name, not its folders, has no dot.
  if (!d.DefaultExt.empty() && base.find('.') == std::string::npos) chosen += "." + d.DefaultExt;
  d.FileName = chosen;
  if (chosenFilter >= 1) d.FilterIndex = chosenFilter;
}

}  // namespace

void FileDialog::ShowOpen() { RunFileDialog(*this, false); }
void FileDialog::ShowSave() { RunFileDialog(*this, true); }

// ---- Forms ----

Form::Form(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {
  impl_->window = new FormWindow(*this);
  // The window is deleted only by the form's destructor, never by closing it.
  impl_->window->setAttribute(Qt::WA_DeleteOnClose, false);
}

Form::~Form() {
  if (loaded_) {
    loaded_ = false;
    // Taken out of the loaded list and any modal loop ended, without calling Form_Unload.
    std::erase(g_forms, this);
    if (impl_->modalLoop) impl_->modalLoop->quit();
  }
  // The widgets go with the window, while their wrappers still stand for
  // whatever they raise meanwhile; then the wrappers.
  impl_->closing = true;
  delete impl_->window;
  impl_->window = nullptr;
  owned_.clear();
}

void Form::Own(std::unique_ptr<Control> c) {
  // controls_ keeps the order controls were added, which Controls and the Find methods follow;
  // owned_ holds them until the destructor.
  controls_.push_back(c.get());
  owned_.push_back(std::move(c));
}

std::string Form::Caption() const { return impl_->caption; }
void Form::SetCaption(std::string_view text) {
  impl_->caption = text;
  impl_->window->setWindowTitle(Q(text));
}

long Form::Left() const { return ToTwips(impl_->window->x()); }
long Form::Top() const { return ToTwips(impl_->window->y()); }
long Form::Width() const { return ToTwips(impl_->window->width()); }
long Form::Height() const { return ToTwips(impl_->window->height()); }
void Form::Move(long left, long top, long width, long height) {
  impl_->window->setGeometry(ToPixels(left), ToPixels(top), ToPixels(width), ToPixels(height));
}
bool Form::Enabled() const { return !impl_->window->testAttribute(Qt::WA_ForceDisabled); }
void Form::SetEnabled(bool e) { impl_->window->setEnabled(e); }

void Form::Load() {
  if (loaded_) return;
  loaded_ = true;
  // Listed as loaded before Form_Load runs, so the handler can show, unload or find the form as
  // loaded.
  g_forms.push_back(this);
  for (Control *c : controls_) {
    if (c->Kind() == ControlKind::Timer) {
      auto *t = static_cast<Timer *>(c);
      // Timers enabled before loading start only now, since a timer runs only while its form is
      // loaded.
      t->SetTimerEnabled(t->TimerEnabled());
    }
  }
  Form_Load();
}

bool Form::Show(int mode) {
  Load();
  // Form_Load may have unloaded the form; it is then not shown and false is returned.
  if (!loaded_) return false;
  impl_->window->setWindowModality(mode == vbModal ? Qt::ApplicationModal : Qt::NonModal);
  impl_->window->show();
  impl_->window->raise();
  impl_->window->activateWindow();
  // A modal form blocks here in a nested loop until Unload quits it; a form unloaded while being
  // shown skips the loop.
  if (mode == vbModal && loaded_) {
    QEventLoop loop;
    QEventLoop *outer = impl_->modalLoop;
    impl_->modalLoop = &loop;
    loop.exec();
    impl_->modalLoop = outer;
  }
  return true;
}

void Form::Unload() {
  if (!loaded_) return;
  // The handler runs while the form still counts as loaded and shown.
  Form_Unload();
  loaded_ = false;
  for (Control *c : controls_) {
    if (c->Kind() == ControlKind::Timer) c->impl().timer->stop();
  }
  // The keyboard is handed on only when the form was actually on screen.
  const bool wasShown = impl_->window->isVisible();
  impl_->window->hide();
  impl_->window->setWindowModality(Qt::NonModal);
  std::erase(g_forms, this);
  if (wasShown) ReturnKeyboardAfterHiding();
  if (impl_->modalLoop) impl_->modalLoop->quit();
  // The last form unloaded ends Run.
  if (g_forms.empty() && g_runLoop) g_runLoop->quit();
}

void Form::Hide() {
  const bool wasShown = impl_->window->isVisible();
  impl_->window->hide();
  if (wasShown) ReturnKeyboardAfterHiding();
}
bool Form::IsShown() const { return impl_->window->isVisible(); }

void Form::CloseBox() {
  if (!loaded_) return;
  int cancel = 0;
  // The form stays when the handler sets cancel to anything but 0.
  Form_QueryUnload(cancel, vbFormControlMenu);
  if (cancel == 0) Unload();
}

Control *Form::FindControl(std::string_view name, int index) const {
  for (Control *c : controls_) {
    // The first match in the order controls were added; a name with no such index gives null.
    if (c->Name() == name && c->Index() == index) return c;
  }
  return nullptr;
}

Control *Form::FindByTag(std::string_view tag) const {
  for (Control *c : controls_) {
    // Each Find method returns the first match in control order, or null when none matches.
    if (c->Tag() == tag) return c;
  }
  return nullptr;
}

Control *Form::FindByCaption(std::string_view caption) const {
  for (Control *c : controls_) {
    if (c->HasCaption() && c->Caption() == caption) return c;
  }
  return nullptr;
}

Control *Form::FindByToolTipText(std::string_view text) const {
  for (Control *c : controls_) {
    if (c->ToolTipText() == text) return c;
  }
  return nullptr;
}

bool Form::Grab(const std::string &path) const {
  // Captures the window's widgets into a PNG file; false when the save fails.
  return impl_->window->grab().save(Q(path), "PNG");
}

}  // namespace forms
