// The forms toolkit, driven as the operator drives it: clicks, keys, the
// close box and scripted answers to its message boxes.
#include <QTest>
#include <QTimer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTableWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <QWidget>

#include "platform/forms/forms.h"
#include "platform/forms/formsQt.h"
#include "platform/forms/test/support/formsTest.h"

using namespace forms;
using formstest::ScriptedAnswers;

namespace {

// Fixture for every test here: it makes sure a Qt application exists before any widget is built,
// and sets the program title that message boxes use when no title of their own is given.
class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    formstest::EnsureApplication();
    SetAppTitle("Program Title");
  }
};

// A form with one of each control kind the wizard uses.
class SampleForm : public Form {
 public:
  // The reference members below are set by their default initializers before this body runs, so
  // every control already exists when it is captioned and placed here. The option array starts
  // empty and is filled by AddTo.
  SampleForm() : Form("frmSample") {
    SetCaption("Sample");
    Move(0, 0, 7200, 6000);
    fra.SetCaption("Choices");
    fra.Move(120, 120, 3000, 1800);
    // Each option is added to the array under its index and placed inside the frame, so the frame
    // is their container for the one-selection rule.
    for (int i : {1, 2, 4}) {  // a gap at 3
      auto &o = AddTo(opt, "opt", i, &fra);
      o.SetCaption("Choice " + std::to_string(i));
      // The tops follow the index: option 1 at 200, option 2 at 600 and option 4 at 1400 twips, so
      // the slot for option 3 stays empty.
      o.Move(120, 200 + 400 * (i > 2 ? i - 1 : i - 1), 2600, 300);
      o.Click = [this, i] { clicks.push_back(i); };
    }
    other.SetCaption("Outside");
    other.Move(3300, 200, 2000, 300);
    chk.SetCaption("Check");
    chk.Move(3300, 600, 2000, 300);
    chk.Click = [this] { ++checkClicks; };
    txt.Move(3300, 1000, 2000, 300);
    txt.Change = [this] { ++changes; };
    // The key arrives by reference. Setting it to 0 drops the key, and any other value replaces
    // it. Code 13 is Enter, counted here and then dropped.
    txt.KeyPress = [this](int &k) {
      if (k == 'x') k = 0;             // swallowed
      if (k == 'a') k = 'b';           // replaced
      if (k == 13) { k = 0; ++enters; }
    };
    // KeyDown receives the key code, which for letters is the capital letter, so it can be checked
    // apart from what KeyPress does with the character.
    txt.KeyDown = [this](int &code, int) { keyDowns.push_back(code); };
    cmdOK.SetCaption("OK");
    cmdOK.Move(3300, 1500, 1200, 400);
    cmdOK.SetDefault(true);
    cmdOK.Click = [this] { ++okClicks; };
    bar.Move(120, 2100, 5000, 300);
    lbl.SetCaption("A label");
    lbl.Move(120, 2500, 3000, 300);
    lbl.SetToolTipText("tip");
    lbl.SetTag("7");
    tmr.OnTimer = [this] { ++ticks; };
  }
  Frame &fra = Add<Frame>("fra");
  ControlArray<OptionButton> opt;
  OptionButton &other = Add<OptionButton>("optOther");
  CheckBox &chk = Add<CheckBox>("chk");
  TextBox &txt = Add<TextBox>("txt");
  CommandButton &cmdOK = Add<CommandButton>("cmdOK");
  ProgressBar &bar = Add<ProgressBar>("bar");
  Label &lbl = Add<Label>("lbl");
  Timer &tmr = Add<Timer>("tmr");

  std::vector<int> clicks, keyDowns;
  int checkClicks = 0, changes = 0, enters = 0, okClicks = 0, ticks = 0;
  int refuseClose = 0, loads = 0, unloads = 0;

 protected:
  void Form_Load() override { ++loads; }
  void Form_Unload() override { ++unloads; }
  // Only a close by the window's close box is ever refused. An Unload from code passes through
  // with cancel left as it came.
  void Form_QueryUnload(int &cancel, int mode) override {
    if (mode == vbFormControlMenu) cancel = refuseClose;
  }
};

// Each style is checked for its buttons, its default button, its icon and its title, and for how
// Escape behaves.
TEST_F(FormsTest, MessageBoxStylesRepliesAndEscape) {
  struct Case {
    const char *name;
    int style;
    std::vector<int> replies;
    int defaultReply;
    const char *icon;
  };
  // vbDefaultButton2 makes the second button the default, so OK/Cancel defaults to Cancel. The
  // other styles default to their first button.
  const Case cases[] = {
      {"msgbox_ok", vbOKOnly, {vbOK}, vbOK, ""},
      {"msgbox_okcancel_critical", vbOKCancel | vbCritical | vbDefaultButton2, {vbOK, vbCancel}, vbCancel, "critical"},
      {"msgbox_yesnocancel_exclamation", vbYesNoCancel | vbExclamation, {vbYes, vbNo, vbCancel}, vbYes, "exclamation"},
      {"msgbox_yesno_information", vbYesNo | vbInformation, {vbYes, vbNo}, vbYes, "information"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each button answers with its own code; the first box is grabbed.
    for (size_t i = 0; i < c.replies.size(); ++i) {
      // A script entry gives the text the box must contain, the reply to give and, if not empty, a
      // name under which the box's picture is saved.
      ScriptedAnswers answers({{"Line one", c.replies[i], i == 0 ? c.name : ""}});
      EXPECT_EQ(MsgBox("Line one\nLine two", c.style), c.replies[i]);
      ASSERT_EQ(answers.Seen().size(), 1u);
      EXPECT_EQ(answers.Seen()[0].title, "Program Title");
      EXPECT_EQ(answers.Seen()[0].replies, c.replies);
      EXPECT_EQ(answers.Seen()[0].defaultReply, c.defaultReply);
      EXPECT_EQ(answers.Seen()[0].icon, c.icon);
    }
    // Esc answers Cancel where there is one; elsewhere the box stays.
    const bool hasCancel = std::count(c.replies.begin(), c.replies.end(), vbCancel) != 0;
    if (hasCancel) {
      ScriptedAnswers answers({{"Esc", kPressEscape}});
      // Escape closes the box with Cancel, so the one scripted step is enough.
      EXPECT_EQ(MsgBox("Esc?", c.style), vbCancel);
    } else {
      // Escape leaves this box open, so a second step is needed to close it with the last button.
      // That is why two boxes are seen.
      ScriptedAnswers answers({{"Esc", kPressEscape}, {"Esc", c.replies.back()}});
      EXPECT_EQ(MsgBox("Esc?", c.style), c.replies.back());
      EXPECT_EQ(answers.Seen().size(), 2u);
    }
  }
  // The third argument replaces the program title in the box's title bar.
  ScriptedAnswers answers({{"titled", vbOK}});
  MsgBox("titled", vbOKOnly, "Own title");
  EXPECT_EQ(answers.Seen().at(0).title, "Own title");
}

// No step is scripted here, so the box is unexpected. It is answered with Cancel and a non-fatal
// failure naming its text is recorded.
void SurpriseBox() {
  ScriptedAnswers answers;
  EXPECT_EQ(MsgBox("surprise", vbYesNoCancel), vbCancel);
}

// The script runs out of scope unused, and that alone records a failure.
void UnusedScript() { ScriptedAnswers answers({{"never", vbOK}}); }

TEST_F(FormsTest, UnexpectedOrUnusedBoxFailsTheTest) {
  // Each helper must report exactly one non-fatal failure that contains the given text.
  EXPECT_NONFATAL_FAILURE(SurpriseBox(), "unexpected message box: \"surprise\"");
  EXPECT_NONFATAL_FAILURE(UnusedScript(), "expected message box never shown");
}

TEST_F(FormsTest, OptionButtonsCheckBoxAndArraysWithGaps) {
  SampleForm f;
  ASSERT_TRUE(f.Show());
  // Only the indices that were created are listed. The bounds still span the gap, from 1 to 4.
  EXPECT_EQ(f.opt.Indices(), (std::vector<int>{1, 2, 4}));
  EXPECT_FALSE(f.opt.Exists(3));
  EXPECT_EQ(f.opt.LBound(), 1);
  EXPECT_EQ(f.opt.UBound(), 4);

  // Setting Value raises Click; one option per container.
  f.other.SetValue(true);
  // Selecting option 2 raises its Click, which records 2. The button outside the frame keeps its
  // own selection.
  f.opt(2).SetValue(true);
  EXPECT_EQ(f.clicks, (std::vector<int>{2}));
  EXPECT_TRUE(f.other.Value()) << "a button in another container stays selected";
  formstest::Click(f.opt(4));
  EXPECT_EQ(f.clicks, (std::vector<int>{2, 4}));
  EXPECT_TRUE(f.opt(4).Value());
  EXPECT_FALSE(f.opt(2).Value());

  // Check box: 0, 1 and grayed by code; the operator toggles 0/1.
  EXPECT_EQ(f.chk.Value(), vbUnchecked);
  // Setting a different value raises Click. This one, plus the four clicks below, makes
  // checkClicks 5.
  f.chk.SetValue(vbGrayed);
  EXPECT_EQ(f.chk.Value(), vbGrayed);
  formstest::Click(f.chk);
  EXPECT_EQ(f.chk.Value(), vbChecked);
  formstest::Click(f.chk);
  EXPECT_EQ(f.chk.Value(), vbUnchecked);
  formstest::Click(f.chk);
  EXPECT_EQ(f.chk.Value(), vbChecked) << "never grayed by a click";
  formstest::Click(f.chk);
  EXPECT_EQ(f.checkClicks, 5);
  f.chk.SetValue(vbUnchecked);
  EXPECT_EQ(f.checkClicks, 5) << "no change, no Click";
  f.Unload();
}

TEST_F(FormsTest, TextBoxKeysAndDefaultButton) {
  SampleForm f;
  ASSERT_TRUE(f.Show());
  f.txt.SetFocus();
  // With "axc": a becomes b and changes the text, x is dropped and changes nothing, c changes it.
  // That gives "bc", two Change events and the caret at 2.
  formstest::TypeText(f.txt, "axc");
  EXPECT_EQ(f.txt.Text(), "bc") << "x swallowed, a typed as b";
  EXPECT_EQ(f.txt.SelStart(), 2);
  EXPECT_EQ(f.changes, 2);
  f.txt.SetText("bc");
  EXPECT_EQ(f.changes, 2) << "the same text raises no Change";
  f.txt.SetText("new");
  EXPECT_EQ(f.changes, 3);
  formstest::PressKey(f.txt, Qt::Key_Escape);
  formstest::PressKey(f.txt, Qt::Key_Down);
  // The dropped x still reached KeyDown. Escape and Down arrive as codes 27 and 40.
  EXPECT_EQ(f.keyDowns, (std::vector<int>{'A', 'X', 'C', 27, 40}));
  // The handler drops Enter, so the default button is not pressed.
  formstest::PressKey(f.txt, Qt::Key_Return);
  EXPECT_EQ(f.enters, 1);
  EXPECT_EQ(f.okClicks, 0) << "a swallowed Enter presses nothing";

  // Enter elsewhere presses the default button.
  formstest::PressKeyOnForm(f, Qt::Key_Return, "\r");
  EXPECT_EQ(f.okClicks, 1);
  f.Unload();
}

TEST_F(FormsTest, ProgressBarScalesSixtyFourBitValues) {
  SampleForm f;
  // 3 shifted left by 40 is about 3.3 million million, far past what an int holds, so min, max and
  // value must stay 64-bit.
  const int64_t tb = int64_t{3} << 40;  // kilobytes far beyond int
  f.bar.SetMin(0);
  f.bar.SetMax(tb);
  f.bar.SetMin(tb / 4);
  f.bar.SetValue(tb / 2);
  EXPECT_EQ(f.bar.Value(), tb / 2);
  // A full bar reads 1000000. With min tb/4 and max tb, the value tb/2 is a quarter of a span of
  // three quarters, so it reads 333333.
  EXPECT_EQ(f.bar.ShownPermille(), 333333);
  // A value above max shows full, and a value below min shows empty.
  f.bar.SetValue(tb * 2);
  EXPECT_EQ(f.bar.ShownPermille(), 1000000);
  f.bar.SetValue(-5);
  EXPECT_EQ(f.bar.ShownPermille(), 0);
}

TEST_F(FormsTest, GeometryInTwipsAndControlWalk) {
  SampleForm f;
  f.cmdOK.Move(1500, 300, 1200, 450);
  EXPECT_EQ(f.cmdOK.Left(), 1500);
  EXPECT_EQ(f.cmdOK.Top(), 300);
  EXPECT_EQ(f.cmdOK.Width(), 1200);
  EXPECT_EQ(f.cmdOK.Height(), 450);
  // Every lookup returns the control itself. FindControl for the missing index 3 gives nullptr.
  EXPECT_EQ(f.FindByTag("7"), &f.lbl);
  EXPECT_EQ(f.FindByCaption("Choice 4"), &f.opt(4));
  EXPECT_EQ(f.FindByToolTipText("tip"), &f.lbl);
  EXPECT_EQ(f.FindControl("opt", 2), &f.opt(2));
  EXPECT_EQ(f.FindControl("opt", 3), nullptr);
  EXPECT_FALSE(f.txt.HasCaption());
  // A text box has no caption, so the setter leaves the empty caption as it was.
  f.txt.SetCaption("ignored");
  EXPECT_EQ(f.txt.Caption(), "");
  f.cmdOK.SetEnabled(false);
  EXPECT_FALSE(f.cmdOK.Enabled());
  f.fra.SetEnabled(false);
  EXPECT_TRUE(f.opt(1).Enabled()) << "a control's own setting, not its container's";
}

TEST_F(FormsTest, LoadUnloadCloseBoxTimerAndModal) {
  SampleForm f;
  // With a 30 ms interval, an 80 ms wait would tick twice if the timer ran before the form loads.
  f.tmr.SetInterval(30);
  formstest::Wait(80);
  EXPECT_EQ(f.ticks, 0) << "no ticks before the form is loaded";
  ASSERT_TRUE(f.Show());
  EXPECT_EQ(f.loads, 1);
  formstest::Wait(150);
  EXPECT_GT(f.ticks, 0);
  f.tmr.SetEnabled(false);
  const int stopped = f.ticks;
  formstest::Wait(100);
  EXPECT_EQ(f.ticks, stopped);
  EXPECT_FALSE(f.tmr.Enabled());
  f.tmr.SetEnabled(true);

  // The close box now reaches Form_QueryUnload with vbFormControlMenu, which cancels, so the form
  // stays loaded and shown.
  f.refuseClose = 1;
  formstest::PressCloseBox(f);
  EXPECT_TRUE(f.Loaded());
  EXPECT_TRUE(f.IsShown());
  f.refuseClose = 0;
  formstest::PressCloseBox(f);
  EXPECT_FALSE(f.Loaded());
  EXPECT_FALSE(f.IsShown());
  EXPECT_EQ(f.unloads, 1);
  f.Unload();
  EXPECT_EQ(f.unloads, 1) << "unloading twice runs Form_Unload once";
  const int ticks = f.ticks;
  formstest::Wait(100);
  EXPECT_EQ(f.ticks, ticks) << "the timer stops with its form";

  // Modal: Show returns once the form has unloaded (here by its OK button).
  f.cmdOK.Click = [&] { f.Unload(); };
  // The single shot fires inside the modal loop that Show(vbModal) runs. Its click unloads the
  // form, which ends that loop and lets Show return.
  QTimer::singleShot(50, [&] { formstest::Click(f.cmdOK); });
  EXPECT_TRUE(f.Show(vbModal));
  EXPECT_FALSE(f.Loaded());
  // Showing the form modally loaded it a second time.
  EXPECT_EQ(f.loads, 2);
}

class GridForm : public Form {
 public:
  // Three columns and four rows, row 0 holding the header texts.
  GridForm() : Form("frmGrid") {
    Move(0, 0, 6000, 3000);
    grid.Move(120, 120, 5500, 2500);
    grid.SetCols(3);
    grid.SetRows(4);
    // The handler reads Row and Col, so the pairs it records show which cell was current when
    // LeaveCell was raised.
    grid.LeaveCell = [this] { left.emplace_back(grid.Row(), grid.Col()); };
    grid.DblClick = [this] { ++dbl; };
    // Every key is recorded and then dropped, so typing never edits a cell.
    grid.KeyPress = [this](int &k) { keys.push_back(k); k = 0; };
  }
  FlexGrid &grid = Add<FlexGrid>("grid");
  std::vector<std::pair<long, long>> left;
  std::vector<int> keys;
  int dbl = 0;
};

TEST_F(FormsTest, FlexGridCellsAndEvents) {
  GridForm f;
  ASSERT_TRUE(f.Show());
  auto &g = f.grid;
  g.SetTextMatrix(0, 0, "Head");
  g.SetTextMatrix(2, 1, "x");
  g.SetColWidth(1, 1500);
  EXPECT_EQ(g.ColWidth(1), 1500);
  g.SetColAlignment(1, flexAlignCenterCenter);
  EXPECT_EQ(g.ColAlignment(1), flexAlignCenterCenter);
  g.SetRow(2);
  g.SetCol(1);
  EXPECT_EQ(g.Text(), "x");
  // SetRow(2) leaves (0,0), and SetCol(1) then leaves (2,0). Each move from code raises LeaveCell
  // while the old cell is still current.
  EXPECT_EQ(f.left, (std::vector<std::pair<long, long>>{{0, 0}, {2, 0}})) << "LeaveCell sees the cell left";
  g.SetCellForeColor(RGB(255, 0, 0));
  EXPECT_EQ(g.CellForeColor(), RGB(255, 0, 0));
  EXPECT_GE(g.CellLeft(), g.ColWidth(0));
  // The cell's left edge lies past column 0, with no more than three pixels of border added.
  EXPECT_LE(g.CellLeft(), g.ColWidth(0) + 3 * kTwipsPerPixel) << "column 0 and the grid's border";
  EXPECT_EQ(g.CellWidth(), 1500);
  EXPECT_EQ(g.CellHeight(), g.RowHeight(2));

  // The operator's click on another cell: LeaveCell still names the old one.
  f.left.clear();
  // With whole-row selection, clicking a cell moves RowSel to that row as well.
  g.SetSelectionByRow(true);
  formstest::ClickCell(g, 3, 2);
  EXPECT_EQ(f.left, (std::vector<std::pair<long, long>>{{2, 1}}));
  EXPECT_EQ(g.Row(), 3);
  EXPECT_EQ(g.Col(), 2);
  EXPECT_EQ(g.RowSel(), 3);
  formstest::DoubleClickCell(g, 3, 2);
  EXPECT_EQ(f.dbl, 1);
  formstest::TypeText(g, "7");
  EXPECT_EQ(f.keys, (std::vector<int>{'7'}));
  // Clear empties the cell texts but keeps the row count.
  g.Clear();
  EXPECT_EQ(g.TextMatrix(2, 1), "");
  EXPECT_EQ(g.Rows(), 4);
  f.Unload();
}

// A grid on a frame, as a wizard page holds one: fitting columns, paths.
class FittingGridForm : public Form {
 public:
  // The grid is added inside the frame, so the frame's width is the room that fitting may use.
  FittingGridForm() : Form("frmFit") {
    Move(0, 0, 9000, 5000);
    fra.Move(0, 0, 9000, 4500);
    grid.SetCols(3);
    grid.SetRows(2);
    grid.Move(240, 300, 3000, 1200);
  }
  Frame &fra = Add<Frame>("fra");
  FlexGrid &grid = Add<FlexGrid>("grid", &fra);
};

// How much more ink the right third of a cell shows than its left third:
// a text of dots ending in heavy letters shows its end where the right
// third is much the darker.
double RightInkOverLeft(FlexGrid &g, int row, int col) {
  // The grid's widget is taken as a QTableWidget, so the cell's rectangle can be found in its
  // viewport.
  auto *t = static_cast<QTableWidget *>(WidgetOf(g));
  const QImage cell = t->viewport()->grab(t->visualRect(t->model()->index(row, col))).toImage();
  long left = 0, right = 0;
  for (int y = 0; y < cell.height(); ++y) {
    for (int x = 0; x < cell.width(); ++x) {
      // Pixels with a gray level of 128 or more count as background. Only darker pixels are
      // tallied, each in the left or the right third.
      if (qGray(cell.pixel(x, y)) >= 128) continue;
      left += x < cell.width() / 3;
      right += x >= cell.width() * 2 / 3;
    }
  }
  // Adding 1 to both counts keeps the ratio finite when the left third has no ink. For example,
  // 300 dark pixels on the right and none on the left give 301.
  return (static_cast<double>(right) + 1) / (static_cast<double>(left) + 1);
}

bool HorizontalScrollBarShown(FlexGrid &g) {
  auto *t = static_cast<QTableWidget *>(WidgetOf(g));
  // The scroll range is above zero only when the columns are wider than the viewport.
  return t->horizontalScrollBar()->maximum() > 0;
}

// Headers are never cut in a fitting grid, texts widen their columns as
// far as the frame leaves room, a long path shows its end, and the grid
// grows up to the frame's margin, then scrolls.
TEST_F(FormsTest, FittingGridColumnsTakeHeadersAndTexts) {
  // Light dots, then heavy letters at its end.
  const std::string longPath = "/dev/" + std::string(250, '.') + "WWWWWWWWWW";
  struct Case {
    const char *what;
    bool fit;
    std::vector<std::string> header, row;
    bool headersWhole, textsWhole, scrolls;
  };
  // The expected flags give, in order, whether the headers are whole, whether the texts are whole
  // and whether the grid scrolls.
  const Case cases[] = {
      {"narrow columns, fit off: headers cut", false, {"Size in MB", "Device name", "Bus Type"}, {"1", "/dev/sda", "SCSI"},
       false, false, false},
      {"narrow columns, fit on", true, {"Size in MB", "Device name", "Bus Type"}, {"1", "/dev/sda", "SCSI"}, true, true,
       false},
      {"a text longer than its header", true, {"Pos", "Label", "FS"}, {"1", "A rather long volume label", "NTFS"},
       true, true, false},
      {"a path longer than the room", true, {"Size in MB", "Device name", "Bus Type"}, {"1", longPath, "Unknown"},
       true, false, false},
      {"headers wider than the room", true,
       {std::string(60, 'H'), std::string(60, 'M'), std::string(60, 'W')}, {"1", "2", "3"}, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FittingGridForm f;
    auto &g = f.grid;
    g.SetFitColumns(c.fit);
    EXPECT_EQ(g.FitColumns(), c.fit);
    ASSERT_TRUE(f.Show());
    // Widths are set after Show, and the grid is made three 600-twip columns plus 98 twips wide,
    // so any widening comes from fitting.
    for (long col = 0; col < 3; ++col) g.SetColWidth(col, 600);
    g.SetWidth(98 + 3 * 600);
    for (long col = 0; col < 3; ++col) {
      g.SetTextMatrix(0, col, c.header[static_cast<size_t>(col)]);
      g.SetTextMatrix(1, col, c.row[static_cast<size_t>(col)]);
    }
    // The fitting and layout are let to run before anything is measured.
    QApplication::processEvents();
    const std::vector<std::string> cut = formstest::CutTexts(f);
    // CutTexts lists the texts that are shown cut. The first one is printed if any is found.
    EXPECT_EQ(cut.empty(), c.headersWhole) << (cut.empty() ? "" : cut.front());
    auto *t = static_cast<QTableWidget *>(WidgetOf(g));
    const QFontMetrics fm(t->font());
    bool textsWhole = true;
    for (int col = 0; col < 3; ++col) {
      EXPECT_GE(g.ColWidth(col), 600) << "never narrower than set";
      // A row text counts as whole only if its pixel advance is less than its column's width in
      // pixels.
      textsWhole &= fm.horizontalAdvance(QString::fromStdString(c.row[static_cast<size_t>(col)])) < t->columnWidth(col);
    }
    EXPECT_EQ(textsWhole, c.textsWhole);
    if (c.fit) {
      // The grid within the frame, its margin on the right as wide as on
      // the left; the columns all in it unless it scrolls.
      long sum = 0;
      for (int col = 0; col < 3; ++col) sum += g.ColWidth(col);
      // With the grid at 240 twips from the frame's left, its right edge may come no closer to the
      // frame's right edge than 240 twips, give or take one pixel.
      EXPECT_LE(g.Left() + g.Width(), f.fra.Width() - g.Left() + kTwipsPerPixel);
      EXPECT_EQ(HorizontalScrollBarShown(g), c.scrolls);
      if (!c.scrolls) {
        EXPECT_GE(g.Width(), sum);
      }
    }
    if (c.row[1] == longPath) {
      EXPECT_GT(RightInkOverLeft(g, 1, 1), 2.0) << "the path shows its end";
    }
    f.Unload();
  }
}

// A column set to width 0 stays hidden in a fitting grid, and the width
// set for the grid is kept when only its place changes.
TEST_F(FormsTest, FittingGridKeepsHiddenColumnsAndItsPlace) {
  FittingGridForm f;
  auto &g = f.grid;
  g.SetFitColumns(true);
  ASSERT_TRUE(f.Show());
  g.SetTextMatrix(0, 2, "Hidden header");
  // Width 0 hides the column, even though its header has text that fitting would otherwise make
  // room for.
  g.SetColWidth(2, 0);
  EXPECT_EQ(g.ColWidth(2), 0);
  g.SetColWidth(1, 900);
  g.SetTextMatrix(1, 1, std::string(200, 'x'));  // scrolls: taller by its bar
  const long height = g.Height();
  // The grid is placed at 300, 315 and then 330. Only the last place is kept, and the height must
  // not change with moving.
  for (int i = 0; i < 3; ++i) g.SetLeft(300 + 15 * i);
  EXPECT_EQ(g.Height(), height) << "moving does not grow the grid";
  EXPECT_EQ(g.Left(), 330);
  // Turning fitting off brings back the width that was set, 900.
  g.SetFitColumns(false);
  EXPECT_EQ(g.ColWidth(1), 900);
  f.Unload();
}

// A frame's caption starts where the form says, from its left edge; by
// default where the toolkit draws it.
TEST_F(FormsTest, FrameCaptionIndent) {
  FittingGridForm f;
  f.fra.SetCaption("Source Disks");
  ASSERT_TRUE(f.Show());
  // Twips are divided by twips per pixel, so the caption's left is compared in pixels.
  auto labelLeft = [&] { return formstest::CaptionLeft(f.fra) / kTwipsPerPixel; };
  EXPECT_EQ(f.fra.CaptionIndent(), -1);
  const int toolkit = labelLeft();
  EXPECT_LT(toolkit, 240 / kTwipsPerPixel);
  // Each indent, 0 included, puts the caption that many twips from the frame's left edge.
  for (long indent : {240L, 600L, 0L}) {
    f.fra.SetCaptionIndent(indent);
    EXPECT_EQ(f.fra.CaptionIndent(), indent);
    EXPECT_EQ(labelLeft(), indent / kTwipsPerPixel);
  }
  // An indent of -1 returns to the place where the toolkit draws the caption.
  f.fra.SetCaptionIndent(-1);
  EXPECT_EQ(labelLeft(), toolkit);
  // A caption too long for its frame is reported cut.
  f.fra.SetCaptionIndent(240);
  f.fra.SetCaption(std::string(300, 'T'));
  const auto cut = formstest::CutTexts(f);
  ASSERT_EQ(cut.size(), 1u);
  // rfind at position 0 equal to 0 means the report starts with the frame's name.
  EXPECT_EQ(cut[0].rfind("fra: ", 0), 0u) << cut[0];
  f.Unload();
}

// When a message box or a form that had the keyboard closes, the keyboard
// goes back to the window that had it before, else to the form shown last.
TEST_F(FormsTest, KeyboardReturnsToTheFormWhenABoxOrFormCloses) {
  SampleForm f;
  ASSERT_TRUE(f.Show());
  QApplication::processEvents();
  // The test only holds if the form had the keyboard first, so that precondition stops the test
  // when it fails.
  ASSERT_EQ(QApplication::activeWindow(), WindowOf(f));
  {
    ScriptedAnswers answers({{"Shown", vbOK}});
    MsgBox("Shown");
  }
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeWindow(), WindowOf(f)) << "after a box";
  GridForm other;
  ASSERT_TRUE(other.Show());
  QApplication::processEvents();
  ASSERT_EQ(QApplication::activeWindow(), WindowOf(other));
  // Closing the second form must give the keyboard back to the first one.
  other.Unload();
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeWindow(), WindowOf(f)) << "after a form";
  f.Unload();
}

TEST_F(FormsTest, FileDialogFiltersCancelAndDefaultExtension) {
  class DialogForm : public Form {
   public:
    DialogForm() : Form("frmDialog") {}
    FileDialog &dlg = Add<FileDialog>("dlg");
  } f;
  // Each description is paired with its pattern, and the separators split them into the two
  // filters seen by the answerer.
  f.dlg.Filter = "Virtual Disk (*.vmdk)|*.vmdk|All Files (*.*)|*.*";
  f.dlg.DefaultExt = "vmdk";
  f.dlg.FileName = "/old/name.vmdk";
  std::vector<FileDialogCall> calls;
  // The replies are taken in order. The empty reply acts as Cancel, the second gets the default
  // extension, and the third already has an extension and is kept as given.
  std::vector<std::string> replies = {"", "/new/disk", "/new/other.img"};
  {
    // While the answerer is alive, each dialog call is recorded and answered with the next reply
    // instead of opening a real dialog.
    formstest::ScopedFileDialogAnswerer answerer([&](const FileDialogCall &c) {
      calls.push_back(c);
      std::string r = replies.front();
      replies.erase(replies.begin());
      return r;
    });
    f.dlg.ShowSave();
    EXPECT_EQ(f.dlg.FileName, "/old/name.vmdk") << "Cancel keeps the name";
    f.dlg.ShowSave();
    EXPECT_EQ(f.dlg.FileName, "/new/disk.vmdk");
    f.dlg.ShowOpen();
    EXPECT_EQ(f.dlg.FileName, "/new/other.img");
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].save);
  EXPECT_FALSE(calls[2].save);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(calls[0].filters, (std::vector<P>{{"Virtual Disk (*.vmdk)", "*.vmdk"}, {"All Files (*.*)", "*.*"}}));
  // Filter numbers count from 1, so the first filter is the one chosen.
  EXPECT_EQ(calls[0].filterIndex, 1);
}

TEST_F(FormsTest, ResourceStrings) {
  // An id mapped to an empty string is still found. An id not in the table makes the load return
  // false.
  SetResStrings({{101, "Cancel"}, {200, ""}});
  std::string s;
  ASSERT_TRUE(LoadResString(101, &s));
  EXPECT_EQ(s, "Cancel");
  ASSERT_TRUE(LoadResString(200, &s));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(LoadResString(102, &s));
}

// Menu items, a tab strip, a tool bar and a list view's column headers.
class PartsForm : public Form {
 public:
  PartsForm() : Form("frmParts") {
    Move(0, 0, 6000, 4500);
    tabs.Move(120, 600, 4500, 450);
    bar.Move(120, 1200, 4500, 450);
    list.Move(120, 1800, 4500, 1500);
  }
  Menu &mnuFile = Add<Menu>("mnuFile");
  // Made inside mnuFile, this item goes into File's drop-down menu rather than into the menu bar.
  Menu &mnuOpen = Add<Menu>("mnuOpen", &mnuFile);
  Menu &mnuHelp = Add<Menu>("mnuHelp");
  TabStrip &tabs = Add<TabStrip>("tabs");
  Toolbar &bar = Add<Toolbar>("bar");
  ListView &list = Add<ListView>("list");
};

// What the form sets shows in the window; a number outside the parts
// reads as "" and writes nothing.
TEST_F(FormsTest, MenusTabsToolbarButtonsAndColumnHeaders) {
  PartsForm f;
  f.mnuFile.SetCaption("&File");
  f.mnuOpen.SetCaption("&Open ...");
  f.mnuHelp.SetCaption("Help");
  EXPECT_EQ(f.mnuOpen.Kind(), ControlKind::Menu);
  EXPECT_TRUE(f.mnuOpen.HasCaption());
  EXPECT_EQ(f.mnuOpen.Caption(), "&Open ...");
  auto *menuBar = WindowOf(f)->findChild<QMenuBar *>();
  ASSERT_NE(menuBar, nullptr);
  ASSERT_EQ(menuBar->actions().size(), 2);
  EXPECT_EQ(menuBar->actions()[0]->text(), "&File");
  EXPECT_EQ(menuBar->actions()[1]->text(), "Help");
  auto *fileMenu = menuBar->actions()[0]->menu<QMenu *>();
  ASSERT_NE(fileMenu, nullptr) << "a menu item made in another is in its menu";
  ASSERT_EQ(fileMenu->actions().size(), 1);
  EXPECT_EQ(fileMenu->actions()[0]->text(), "&Open ...");
  EXPECT_EQ(menuBar->actions()[1]->menu<QMenu *>(), nullptr);

  // AddTab returns tab numbers that start at 1, and Qt's indices are one less. Numbers 3 and 0 lie
  // outside the tabs, so their setters write nothing.
  EXPECT_EQ(f.tabs.AddTab("One"), 1);
  EXPECT_EQ(f.tabs.AddTab("Two"), 2);
  f.tabs.SetTabCaption(2, "Second");
  f.tabs.SetTabToolTipText(1, "first tip");
  f.tabs.SetTabTag(2, "t2");
  f.tabs.SetTabCaption(3, "none");
  f.tabs.SetTabTag(0, "none");
  auto *tabBar = static_cast<QTabBar *>(WidgetOf(f.tabs));
  ASSERT_EQ(tabBar->count(), 2);
  EXPECT_EQ(tabBar->tabText(0), "One");
  EXPECT_EQ(tabBar->tabText(1), "Second");
  EXPECT_EQ(tabBar->tabToolTip(0), "first tip");
  EXPECT_EQ(f.tabs.TabCount(), 2);
  EXPECT_EQ(f.tabs.TabCaption(2), "Second");
  EXPECT_EQ(f.tabs.TabToolTipText(1), "first tip");
  EXPECT_EQ(f.tabs.TabTag(1), "");
  EXPECT_EQ(f.tabs.TabTag(2), "t2");
  EXPECT_EQ(f.tabs.TabCaption(3), "");
  EXPECT_EQ(f.tabs.TabTag(0), "");

  EXPECT_EQ(f.bar.AddButton("Go"), 1);
  EXPECT_EQ(f.bar.AddButton("Stop"), 2);
  f.bar.SetButtonToolTipText(2, "stop the run");
  f.bar.SetButtonTag(1, "b1");
  f.bar.SetButtonToolTipText(3, "none");
  // Tool bar buttons follow the same numbering: button 2 is Qt's action 1.
  auto *toolBar = static_cast<QToolBar *>(WidgetOf(f.bar));
  ASSERT_EQ(toolBar->actions().size(), 2);
  EXPECT_EQ(toolBar->actions()[1]->toolTip(), "stop the run");
  EXPECT_EQ(f.bar.ButtonCount(), 2);
  EXPECT_EQ(f.bar.ButtonCaption(2), "Stop");
  EXPECT_EQ(f.bar.ButtonToolTipText(2), "stop the run");
  EXPECT_EQ(f.bar.ButtonToolTipText(1), "") << "a button without a tool tip has none, not its caption";
  EXPECT_EQ(f.bar.ButtonTag(1), "b1");
  EXPECT_EQ(f.bar.ButtonCaption(3), "");

  EXPECT_EQ(f.list.AddColumnHeader("Name"), 1);
  EXPECT_EQ(f.list.AddColumnHeader("Size"), 2);
  f.list.SetColumnHeaderText(2, "Size (MB)");
  f.list.SetColumnHeaderTag(1, "c1");
  f.list.SetColumnHeaderText(0, "none");
  // Column headers count from 1 and map to header columns 0 and 1 of the tree widget.
  auto *tree = static_cast<QTreeWidget *>(WidgetOf(f.list));
  ASSERT_EQ(tree->columnCount(), 2);
  EXPECT_EQ(tree->headerItem()->text(0), "Name");
  EXPECT_EQ(tree->headerItem()->text(1), "Size (MB)");
  EXPECT_EQ(f.list.ColumnHeaderCount(), 2);
  EXPECT_EQ(f.list.ColumnHeaderText(2), "Size (MB)");
  EXPECT_EQ(f.list.ColumnHeaderTag(1), "c1");
  EXPECT_EQ(f.list.ColumnHeaderTag(3), "");

  // The menu bar spans the window's top, also when the window changes size.
  ASSERT_TRUE(f.Show());
  // The menu bar sits at the window's top, as wide as the window and as tall as it asks to be.
  EXPECT_EQ(menuBar->geometry(), QRect(0, 0, WindowOf(f)->width(), menuBar->sizeHint().height()));
  f.Move(0, 0, 7500, 4500);
  formstest::Wait(10);
  // The new width of 7500 twips reads as 500 pixels, and the menu bar follows it.
  EXPECT_EQ(menuBar->width(), 500);
  const std::string path = formstest::ScreenshotPath("forms-parts");
  ASSERT_TRUE(f.Grab(path));
  EXPECT_TRUE(formstest::PngLooksDrawn(path));
  f.Unload();
}

// The rows of a control's picture that carry text: pixels clearly darker
// than the control's own background, right of its indicator.
int InkRowSpan(Control &c) {
  const QImage image = forms::WidgetOf(c)->grab().toImage();
  // The top-right pixel serves as the control's background.
  const QRgb background = image.pixel(image.width() - 1, 0);
  int first = -1, last = -1;
  for (int y = 0; y < image.height(); ++y) {
    // The scan starts a quarter of the way in, past the indicator, and stops each row at its first
    // inked pixel.
    for (int x = image.width() / 4; x < image.width(); ++x) {
      // Ink means more than 80 gray levels darker than the background.
      if (qGray(image.pixel(x, y)) + 80 < qGray(background)) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  // The span runs from the first inked row to the last one, both included. For example, rows 3 to
  // 14 give 12, and no ink gives 0.
  return first < 0 ? 0 : last - first + 1;
}

// A long caption on a control tall enough for several lines wraps, so the
// whole text shows (an option's explanation on a wizard page); on a
// one-line control it stays one line.
TEST_F(FormsTest, LongCaptionsWrapWhereTheControlIsTall) {
  SampleForm f;
  ASSERT_TRUE(f.Show());
  const std::string text =
      "A long explanation of this choice, which goes on well past the width of the control it belongs to";
  // The check box's line spacing is the unit for both controls' spans.
  const int line = forms::WidgetOf(f.chk)->fontMetrics().lineSpacing();
  for (Control *c : {static_cast<Control *>(&f.other), static_cast<Control *>(&f.chk)}) {
    SCOPED_TRACE(c->Name());
    c->SetCaption(text);
    c->Move(120, 3000, 3000, 300);
    QApplication::processEvents();
    const int oneLine = InkRowSpan(*c);
    EXPECT_GT(oneLine, 0);
    // At 300 twips tall the caption keeps to one line.
    EXPECT_LE(oneLine, line);
    c->Move(120, 3000, 3000, 900);
    QApplication::processEvents();
    // At 900 twips tall the caption wraps, so its ink spans more than one and a half lines.
    EXPECT_GT(InkRowSpan(*c), line + line / 2) << "the caption runs on below its first line";
  }
  f.Unload();
}

TEST_F(FormsTest, ScreenshotOfAForm) {
  SampleForm f;
  ASSERT_TRUE(f.Show());
  // The bar is set to 4 of 10 so that the screenshot shows it partly filled.
  f.bar.SetMax(10);
  f.bar.SetValue(4);
  const std::string path = formstest::ScreenshotPath("frmSample");
  ASSERT_TRUE(f.Grab(path));
  EXPECT_TRUE(formstest::PngLooksDrawn(path, 8));
  f.Unload();
}

}  // namespace
