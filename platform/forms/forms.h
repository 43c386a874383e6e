// The forms toolkit the wizard's windows are built with: forms and their
// controls, message boxes, the program's string table, file dialogs and the
// event pump. It runs on Qt Widgets; this layer is the only code that
// includes Qt, so the wizard sees only the names below.
//
// Positions and sizes are in twips (15 to a pixel, as at 96 dots per inch),
// relative to the control's container. Events are plain function members
// that a form sets in its constructor (cmdOK.Click = [this] { ... }); the
// toolkit calls them when the operator acts, or when code changes a value
// that raises the event (a text box's Text raises Change, an option
// button's Value = true raises Click).
//
// Everything runs on the one thread that made the Application.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace forms {

constexpr long kTwipsPerPixel = 15;

// ---- The program ----

// Makes the toolkit's application object (once per process).
class Application {
 public:
  Application(int &argc, char **argv);
  ~Application();
  Application(const Application &) = delete;
  Application &operator=(const Application &) = delete;

 private:
  bool owner_ = false;  // this one made the toolkit's application
};

// Runs the event loop until no form is loaded any more.
void Run();
// Processes the pending window events once, then returns.
void DoEvents();
// The title message boxes carry when they name none.
void SetAppTitle(std::string_view title);
std::string AppTitle();

class Form;
// The loaded forms, in load order (the Forms collection).
std::vector<Form *> LoadedForms();

// ---- The string table ----

void SetResStrings(std::map<int, std::string> strings);
// False when the table has no string of that number.
bool LoadResString(int id, std::string *out);

// ---- Message boxes ----

enum MsgBoxStyle : int {
  vbOKOnly = 0,
  vbOKCancel = 1,
  vbYesNoCancel = 3,
  vbYesNo = 4,
  vbCritical = 16,
  vbExclamation = 48,
  vbInformation = 64,
  vbDefaultButton2 = 256,
};

enum MsgBoxResult : int { vbOK = 1, vbCancel = 2, vbAbort = 3, vbRetry = 4, vbIgnore = 5, vbYes = 6, vbNo = 7 };

// What a box asks, as the answerer sees it.
struct MsgBoxCall {
  std::string prompt;
  std::string title;
  int style = 0;
  std::vector<int> replies;  // its buttons' reply codes, left to right
  int defaultReply = 0;
  std::string icon;          // "critical", "exclamation", "information" or ""
};

// An answerer's reply: a reply code presses that button; kPressEscape
// presses Esc (the box stays open when it has no Cancel button, and the
// answerer is asked again).
constexpr int kPressEscape = -1;
using MsgBoxAnswerer = std::function<int(const MsgBoxCall &)>;

// With an answerer set, every box is still built and shown, and the
// answerer replies in the operator's place. Without one the operator
// answers; on a screen-less platform that is a fatal stop, since no one
// could. Returns the answerer it replaces.
MsgBoxAnswerer SetMsgBoxAnswererForTest(MsgBoxAnswerer answerer);

// Shows a modal box and returns the reply (1-7). style = buttons + icon +
// default button. An empty title means the program's title. Lines may end
// in CR LF or LF.
int MsgBox(std::string_view prompt, int style = vbOKOnly, std::string_view title = {});

// The box being answered, as a PNG (for an answerer); false outside one.
bool GrabMessageBox(const std::string &path);

// ---- Controls ----

class Form;

enum class ControlKind {
  Frame, Label, TextBox, CommandButton, OptionButton, CheckBox, Image, PictureBox,
  ProgressBar, FlexGrid, Timer, FileDialog, Menu, TabStrip, Toolbar, ListView,
};

class Control {
 public:
  virtual ~Control();
  Control(const Control &) = delete;
  Control &operator=(const Control &) = delete;

  ControlKind Kind() const { return kind_; }
  const std::string &Name() const { return name_; }
  int Index() const { return index_; }  // -1 outside a control array
  Form &Parent() const { return form_; }

  // Kinds with a caption: frame, label, buttons, option and check boxes,
  // menu items.
  bool HasCaption() const;
  std::string Caption() const;
  void SetCaption(std::string_view text);

  const std::string &Tag() const { return tag_; }
  void SetTag(std::string_view tag) { tag_ = tag; }
  std::string ToolTipText() const;
  void SetToolTipText(std::string_view text);

  long Left() const;
  long Top() const;
  long Width() const;
  long Height() const;
  void SetLeft(long twips);
  void SetTop(long twips);
  void SetWidth(long twips);
  void SetHeight(long twips);
  void Move(long left, long top, long width, long height);

  bool Visible() const;
  void SetVisible(bool visible);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  bool TabStop() const;
  void SetTabStop(bool tabStop);
  void SetFocus();
  bool HasFocus() const;

  struct Impl;
  Impl &impl() const { return *impl_; }

 protected:
  Control(Form &form, ControlKind kind, std::string name, int index, Control *container);

  std::unique_ptr<Impl> impl_;

 private:
  Form &form_;
  ControlKind kind_;
  std::string name_;
  int index_;
  std::string tag_;
};

class Frame : public Control {
 public:
  Frame(Form &form, std::string name, int index, Control *container);
  // Where the caption starts, from the frame's left edge; -1, as a new
  // frame has, leaves it where the toolkit draws it.
  long CaptionIndent() const;
  void SetCaptionIndent(long twips);
};

class PictureBox : public Control {
 public:
  PictureBox(Form &form, std::string name, int index, Control *container);
  bool LoadPicture(const std::string &path);
};

class Label : public Control {
 public:
  Label(Form &form, std::string name, int index, Control *container);
};

class Image : public Control {
 public:
  Image(Form &form, std::string name, int index, Control *container);
  // The picture, from a file or from the program's own bytes (PNG and the
  // other formats the toolkit reads). False when it cannot be read.
  bool LoadPicture(const std::string &path);
  bool LoadPictureData(const unsigned char *data, size_t size);
  bool HasPicture() const;
  void SetStretch(bool stretch);
};

class CommandButton : public Control {
 public:
  CommandButton(Form &form, std::string name, int index, Control *container);
  bool Default() const;
  // The button Enter presses when the focus is on no other button.
  void SetDefault(bool isDefault);
  std::function<void()> Click;
};

class OptionButton : public Control {
 public:
  OptionButton(Form &form, std::string name, int index, Control *container);
  bool Value() const;
  // true clears the other option buttons of the same container and raises
  // Click; false only clears this one.
  void SetValue(bool value);
  std::function<void()> Click;
};

enum CheckValue : int { vbUnchecked = 0, vbChecked = 1, vbGrayed = 2 };

class CheckBox : public Control {
 public:
  CheckBox(Form &form, std::string name, int index, Control *container);
  int Value() const;
  // 0, 1 or 2 (grayed); raises Click when it changes. The operator's click
  // toggles between 0 and 1.
  void SetValue(int value);
  std::function<void()> Click;
};

class TextBox : public Control {
 public:
  TextBox(Form &form, std::string name, int index, Control *container);
  std::string Text() const;
  void SetText(std::string_view text);  // raises Change when it differs
  long SelStart() const;
  void SetSelStart(long pos);
  std::string FontName() const;
  void SetFontName(std::string_view name);
  double FontSize() const;
  void SetFontSize(double points);

  std::function<void()> Change;
  // keyCode as the key numbers go (13 Enter, 27 Esc, 38 up, 40 down,
  // letters upper case); shift 1 Shift, 2 Ctrl, 4 Alt. A 0 keyCode
  // swallows the key.
  std::function<void(int &keyCode, int shift)> KeyDown;
  // The character typed; set keyAscii to 0 to swallow it, or to another
  // character to type that one.
  std::function<void(int &keyAscii)> KeyPress;
};

// A menu item: in the window's menu bar, or in the menu of the item given
// as its container. Its caption is the item's text.
class Menu : public Control {
 public:
  Menu(Form &form, std::string name, int index, Control *container);
};

// The numbered parts of the next three kinds count from 1; a number
// outside them reads as "" and is not written.

// A row of tabs, each with a caption, a tag and a tool tip.
class TabStrip : public Control {
 public:
  TabStrip(Form &form, std::string name, int index, Control *container);
  int TabCount() const;
  // A new tab at the end; returns its number.
  int AddTab(std::string_view caption);
  std::string TabCaption(int tab) const;
  void SetTabCaption(int tab, std::string_view text);
  std::string TabTag(int tab) const;
  void SetTabTag(int tab, std::string_view tag);
  std::string TabToolTipText(int tab) const;
  void SetTabToolTipText(int tab, std::string_view text);
};

// A tool bar of buttons, each with a caption, a tag and a tool tip.
class Toolbar : public Control {
 public:
  Toolbar(Form &form, std::string name, int index, Control *container);
  int ButtonCount() const;
  // A new button at the end; returns its number.
  int AddButton(std::string_view caption);
  std::string ButtonCaption(int button) const;
  std::string ButtonTag(int button) const;
  void SetButtonTag(int button, std::string_view tag);
  std::string ButtonToolTipText(int button) const;
  void SetButtonToolTipText(int button, std::string_view text);
};

// A list in report view: its column headers, each with a text and a tag.
class ListView : public Control {
 public:
  ListView(Form &form, std::string name, int index, Control *container);
  int ColumnHeaderCount() const;
  // A new column at the right; returns its number.
  int AddColumnHeader(std::string_view text);
  std::string ColumnHeaderText(int column) const;
  void SetColumnHeaderText(int column, std::string_view text);
  std::string ColumnHeaderTag(int column) const;
  void SetColumnHeaderTag(int column, std::string_view tag);
};

// Min, Max and Value are 64-bit (kilobytes of a large disk); the bar
// scales them to what the toolkit shows. Value outside Min..Max shows at
// the nearer end.
class ProgressBar : public Control {
 public:
  ProgressBar(Form &form, std::string name, int index, Control *container);
  int64_t Min() const { return min_; }
  int64_t Max() const { return max_; }
  int64_t Value() const { return value_; }
  void SetMin(int64_t v);
  void SetMax(int64_t v);
  void SetValue(int64_t v);
  // What the bar shows, 0 to 1000000 (for tests).
  int ShownPermille() const;

 private:
  void Update();
  int64_t min_ = 0, max_ = 100, value_ = 0;
};

// Ticks follow the platform's counter (os/clock.h): the event
// loop wakes a timer, which ticks once the counter has reached its time.
class Timer : public Control {
 public:
  Timer(Form &form, std::string name, int index, Control *container);
  long Interval() const;
  void SetInterval(long ms);  // 0 stops it
  // The same as Enabled: it ticks while enabled, with an interval, on a
  // loaded form.
  bool TimerEnabled() const;
  void SetTimerEnabled(bool enabled);
  std::function<void()> OnTimer;
};

// Ticks, now, every timer of a loaded form whose time the counter has
// reached: a test that moves a fake counter calls it, since the event loop
// wakes timers on its own clock.
void PollTimersForTest();

// Column and cell alignment codes.
enum GridAlignment : int { flexAlignLeftTop = 0, flexAlignLeftCenter = 1, flexAlignCenterCenter = 4 };

// A grid of text cells with one fixed header row (row 0). Row and Col
// name the current cell, which Text, CellForeColor and the Cell* sizes
// work on.
class FlexGrid : public Control {
 public:
  FlexGrid(Form &form, std::string name, int index, Control *container);
  void Clear();  // empties every cell
  long Rows() const;
  void SetRows(long rows);
  long Cols() const;
  void SetCols(long cols);
  long Row() const;
  void SetRow(long row);  // raises LeaveCell when the cell changes
  long Col() const;
  void SetCol(long col);
  long RowSel() const;  // the selected row (Row when nothing else is)
  std::string Text() const;
  void SetText(std::string_view text);
  std::string TextMatrix(long row, long col) const;
  void SetTextMatrix(long row, long col, std::string_view text);
  long ColWidth(long col) const;
  void SetColWidth(long col, long twips);
  int ColAlignment(long col) const;
  void SetColAlignment(long col, int alignment);
  long RowHeight(long row) const;
  long CellLeft() const;
  long CellTop() const;
  long CellWidth() const;
  long CellHeight() const;
  uint32_t CellForeColor() const;  // 0xBBGGRR
  void SetCellForeColor(uint32_t rgb);
  void SetSelectionByRow(bool byRow);
  std::string FontName() const;
  double FontSize() const;
  // With fit on, a column is never narrower than its header, nor than the
  // width set for it (0 keeps a column hidden), and widens for its texts
  // as far as the container leaves room; the grid grows with its columns
  // up to a margin as wide as its left one, then scrolls. In any grid a
  // path that does not fit shows its end.
  bool FitColumns() const;
  void SetFitColumns(bool fit);

  std::function<void()> DblClick;
  std::function<void(int &keyAscii)> KeyPress;
  std::function<void()> LeaveCell;
  std::function<void()> GotFocus;
};

constexpr uint32_t RGB(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }

// The file chooser: Filter "description|pattern|description|pattern",
// FilterIndex from 1. Cancel leaves FileName as it was.
class FileDialog : public Control {
 public:
  FileDialog(Form &form, std::string name, int index, Control *container);
  std::string Filter;
  int FilterIndex = 1;
  std::string DefaultExt;
  std::string FileName;
  std::string DialogTitle;
  void ShowOpen();
  void ShowSave();
};

// What a file dialog asks, as its answerer sees it.
struct FileDialogCall {
  bool save = false;
  std::string title;
  std::vector<std::pair<std::string, std::string>> filters;  // description, pattern
  int filterIndex = 1;
  std::string fileName;
};
// Returns the chosen path, or "" for Cancel. Like message boxes, a dialog
// with no answerer on a screen-less platform is a fatal stop.
using FileDialogAnswerer = std::function<std::string(const FileDialogCall &)>;
// Returns the answerer it replaces.
FileDialogAnswerer SetFileDialogAnswererForTest(FileDialogAnswerer answerer);

// Elements of a control array by index; indices may have gaps.
template <class T>
class ControlArray {
 public:
  T &operator()(int index) const { return *items_.at(index); }
  bool Exists(int index) const { return items_.count(index) != 0; }
  int LBound() const { return items_.empty() ? 0 : items_.begin()->first; }
  int UBound() const { return items_.empty() ? -1 : items_.rbegin()->first; }
  std::vector<int> Indices() const {
    std::vector<int> out;
    for (const auto &[i, c] : items_) out.push_back(i);
    return out;
  }
  void Add(int index, T &control) { items_[index] = &control; }

 private:
  std::map<int, T *> items_;
};

// ---- Forms ----

enum ShowMode : int { vbModeless = 0, vbModal = 1 };
// Why a form is asked to unload.
enum UnloadMode : int { vbFormControlMenu = 0, vbFormCode = 1 };

class Form {
 public:
  explicit Form(std::string name);
  virtual ~Form();
  Form(const Form &) = delete;
  Form &operator=(const Form &) = delete;

  const std::string &Name() const { return name_; }
  std::string Caption() const;
  void SetCaption(std::string_view text);
  const std::string &Tag() const { return tag_; }
  void SetTag(std::string_view tag) { tag_ = tag; }
  long Left() const;
  long Top() const;
  long Width() const;
  long Height() const;
  void Move(long left, long top, long width, long height);
  bool Enabled() const;
  void SetEnabled(bool enabled);

  // Loads the form (Form_Load) unless it is loaded, then shows it. Modal:
  // returns when the form has unloaded. Returns false when the form
  // unloaded itself while loading (nothing is shown then).
  bool Show(int mode = vbModeless);
  // Loads without showing.
  void Load();
  // Runs Form_Unload and hides the form; nothing when it is not loaded.
  void Unload();
  void Hide();
  bool Loaded() const { return loaded_; }
  bool IsShown() const;

  // The close box, as the operator uses it: QueryUnload, then Unload
  // unless refused.
  void CloseBox();

  // Every control in creation order; the walk by Tag, Caption and tool
  // tip finds the first match (nullptr when none).
  const std::vector<Control *> &Controls() const { return controls_; }
  Control *FindControl(std::string_view name, int index = -1) const;
  Control *FindByTag(std::string_view tag) const;
  Control *FindByCaption(std::string_view caption) const;
  Control *FindByToolTipText(std::string_view text) const;

  // The window as a PNG.
  bool Grab(const std::string &path) const;

  struct Impl;
  Impl &impl() const { return *impl_; }

 protected:
  // Design: controls are made in the form's constructor.
  template <class T>
  T &Add(std::string name, Control *container = nullptr) {
    return AddIndexed<T>(std::move(name), -1, container);
  }
  template <class T>
  T &AddIndexed(std::string name, int index, Control *container = nullptr) {
    auto c = std::make_unique<T>(*this, std::move(name), index, container);
    T &ref = *c;
    Own(std::move(c));
    return ref;
  }
  template <class T>
  T &AddTo(ControlArray<T> &array, std::string name, int index, Control *container = nullptr) {
    T &c = AddIndexed<T>(std::move(name), index, container);
    array.Add(index, c);
    return c;
  }

  virtual void Form_Load() {}
  virtual void Form_Unload() {}
  // Set cancel to nonzero to keep the form loaded.
  virtual void Form_QueryUnload(int &cancel, int unloadMode) { (void)cancel, (void)unloadMode; }
  virtual void Form_KeyPress(int &keyAscii) { (void)keyAscii; }

 private:
  friend struct FormAccess;
  friend class Designer;
  void Own(std::unique_ptr<Control> c);

  std::string name_;
  std::string tag_;
  bool loaded_ = false;
  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<Control>> owned_;
  std::vector<Control *> controls_;
};

// Makes controls in a form from outside its own class: the parts of a
// window that own their controls (the wizard's pages) make them in the
// window that shows them.
class Designer {
 public:
  explicit Designer(Form &form) : form_(form) {}
  template <class T>
  T &Add(std::string name, Control *container = nullptr) {
    return form_.Add<T>(std::move(name), container);
  }
  template <class T>
  T &AddTo(ControlArray<T> &array, std::string name, int index, Control *container = nullptr) {
    return form_.AddTo(array, std::move(name), index, container);
  }
  Form &form() const { return form_; }

 private:
  Form &form_;
};

}  // namespace forms
