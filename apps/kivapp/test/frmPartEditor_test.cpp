// The partition editor, driven as the operator drives it: cells clicked,
// sizes typed, Enter, Esc, Up and Down pressed, the window closed by its
// buttons or its close box; the target layout read back afterwards.
#include <gtest/gtest.h>

#include <qnamespace.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/kivapp/forms/frmPartEditor.h"
#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "platform/forms/test/support/formsTest.h"
#include "test/support/fakeEngine.h"

using namespace kiv;

namespace {

constexpr int64_t MB = 2048;  // sectors
constexpr long kSize = frmPartEditor::kColNewTotalMB;
constexpr long kCopy = frmPartEditor::kColCopy;

struct EntryDef {
  int64_t newLen;            // sectors
  int64_t oldLen = -1;       // -1: as newLen
  int id = 0x07;             // 0: free space
  bool logical = false;
  bool active = false;
  bool copy = true;
};

struct VolumeDef {
  long index;
  std::string fs;
  int64_t totalKB;
  int64_t usedKB;
};

// A source layout, its target copy and the volumes in it.
struct Disk {
  engine::KseLayout oldList, newList;
  VolumeArray volumes;

  Disk(const std::vector<EntryDef> &entries, const std::vector<VolumeDef> &vols) {
    int position = 0;
    for (const EntryDef &e : entries) {
      engine::KsePartition p;
      p.SetIsEmpty(e.id == 0);
      if (e.id != 0) {
        p.SetId(e.id);
        p.SetPosition(++position);
      }
      p.SetIsLogical(e.logical);
      p.SetIsActive(e.active);
      p.SetCopy(e.copy);
      p.SetSectLen(static_cast<uint64_t>(e.oldLen < 0 ? e.newLen : e.oldLen));
      oldList.Entries().push_back(p);
      p.SetSectLen(static_cast<uint64_t>(e.newLen));
      newList.Entries().push_back(p);
    }
    volumes.resize(vols.size() + 1);  // position 0 holds no volume
    for (size_t i = 0; i < vols.size(); ++i) {
      auto v = std::make_shared<rvxtest::FakeVolume>();
      v->index = vols[i].index;
      v->position = static_cast<long>(i + 1);
      v->fileSystem = vols[i].fs;
      v->totalKB = vols[i].totalKB;
      v->usedKB = vols[i].usedKB;
      v->sizeMB = static_cast<long>(vols[i].totalKB / 1024);
      volumes[i + 1] = v;
    }
  }

  std::vector<int64_t> Lengths() const {
    std::vector<int64_t> out;
    for (const auto &p : newList.Entries()) out.push_back(static_cast<int64_t>(p.SectLen()));
    return out;
  }
};

// The usual disk: an active NTFS system partition of 1000 MB (300 MB
// used), 500 MB of free space, a logical FAT32 volume of 800 MB (100 MB
// used), a Linux partition of 200 MB.
std::vector<EntryDef> UsualEntries() {
  return {{1000 * MB, -1, 0x07, false, true},
          {500 * MB, -1, 0},
          {800 * MB, -1, 0x0B, true},
          {200 * MB, -1, 0x83, true, false, false}};
}
std::vector<VolumeDef> UsualVolumes() {
  return {{1, "NTFS", 1000 * 1024, 300 * 1024}, {3, "FAT32", 800 * 1024, 100 * 1024},
          {4, "EXT3", 200 * 1024, 50 * 1024}};
}

class PartEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    formstest::EnsureApplication();
    forms::SetAppTitle(kProductName);
  }
};

uint32_t ColourAt(frmPartEditor &f, long row, long col) {
  f.grid.SetRow(row);
  f.grid.SetCol(col);
  return f.grid.CellForeColor();
}

// One act of the operator on a cell: a click on it, `typed` (its first
// character to the grid, the rest into the editor that opens), then `key`.
struct Edit {
  long row;
  long col;
  std::string typed;
  int key = Qt::Key_Return;
  bool opens = true;  // the cell can be edited
};

void Apply(frmPartEditor &f, const Edit &e) {
  formstest::ClickCell(f.grid, e.row, e.col);
  ASSERT_EQ(f.grid.Row(), e.row);
  ASSERT_EQ(f.grid.Col(), e.col);
  formstest::TypeText(f.grid, e.typed.substr(0, 1));
  ASSERT_EQ(f.txtCell.Visible(), e.opens) << "row " << e.row << " col " << e.col;
  if (!e.opens) return;
  formstest::TypeText(f.txtCell, e.typed.substr(1));
  ASSERT_EQ(f.txtCell.Text(), e.typed);
  formstest::PressKey(f.txtCell, e.key);
  EXPECT_FALSE(f.txtCell.Visible());
}

TEST_F(PartEditorTest, GridShowsEveryEntryWithItsColours) {
  Disk d(UsualEntries(), UsualVolumes());
  // The source partition of entry 1 was larger; used sizes round to even.
  d.oldList.Item(1).SetSectLen(1200 * MB + MB / 2);
  dynamic_cast<rvxtest::FakeVolume &>(*d.volumes[2]).usedKB = 100 * 1024 + 512;
  frmPartEditor f;
  f.Init(d.volumes, d.oldList, d.newList);
  ASSERT_TRUE(f.Show());
  EXPECT_EQ(f.Caption(), "Disk Partition Editor");
  EXPECT_NE(f.FindByCaption("OK"), nullptr);
  EXPECT_NE(f.FindByCaption("Cancel"), nullptr);
  EXPECT_EQ(f.lblPartEditor.Caption().rfind("Use this window to resize partitions and select", 0), 0u);

  const std::vector<std::vector<std::string>> expected = {
      {"Pos", "Type", "Id", "Formatted", "Used MB", "Total MB", "New Total MB", "Copy?"},
      {"1", "Primary-Active", "7", "NTFS", "300", "1200", "1000", "y"},
      {"", "(empty space)", "", "", "", "500", "500", ""},
      {"2", "Logical", "B", "FAT32", "100", "800", "800", "y"},
      {"3", "Logical", "83", "EXT3", "", "200", "200", ""},
  };
  ASSERT_EQ(f.grid.Rows(), 5);
  ASSERT_EQ(f.grid.Cols(), 8);
  for (long r = 0; r < 5; ++r) {
    for (long c = 0; c < 8; ++c) {
      EXPECT_EQ(f.grid.TextMatrix(r, c), expected[r][c]) << "row " << r << " col " << c;
    }
  }
  // Sizes blue where they can be edited, black in the last row; copy
  // answers blue.
  const std::vector<std::pair<long, uint32_t>> sizeColours = {
      {1, frmPartEditor::kBlue}, {2, frmPartEditor::kBlue}, {3, frmPartEditor::kBlue},
      {4, frmPartEditor::kBlack}};
  for (auto [row, colour] : sizeColours) EXPECT_EQ(ColourAt(f, row, kSize), colour) << "row " << row;
  EXPECT_EQ(ColourAt(f, 1, kCopy), frmPartEditor::kBlue);
  EXPECT_EQ(ColourAt(f, 3, kCopy), frmPartEditor::kBlue);
  // The widths: Type and New Total MB wider, Pos and Id narrower.
  EXPECT_GT(f.grid.ColWidth(frmPartEditor::kColType), f.grid.ColWidth(frmPartEditor::kColFormatted));
  EXPECT_GT(f.grid.ColWidth(kSize), f.grid.ColWidth(frmPartEditor::kColType));
  EXPECT_LT(f.grid.ColWidth(frmPartEditor::kColPos), f.grid.ColWidth(frmPartEditor::kColFormatted));
  EXPECT_LT(f.grid.ColWidth(frmPartEditor::kColId), f.grid.ColWidth(frmPartEditor::kColPos));

  const std::string path = formstest::ScreenshotPath("frmPartEditor");
  EXPECT_TRUE(f.Grab(path));
  EXPECT_TRUE(formstest::PngLooksDrawn(path, 8));
  f.Unload();
}

struct EdgeCase {
  const char *what;
  std::vector<EntryDef> entries;
  std::vector<Edit> edits;
  std::vector<int64_t> lengths;         // of the target entries afterwards
  std::vector<std::string> boxes = {};  // what the boxes shown say
  std::vector<bool> copies = {};        // afterwards (empty: as the entries give them)
  long rowAfter = -1;                   // the current row afterwards (-1: not checked)
};

TEST_F(PartEditorTest, EditsChangeTheEntryAndTheOneBelow) {
  const int64_t big = 1100000 * MB;
  const std::string warning =
      "The next adjacent partition does not have enough space to satisfy\r\n"
      "your expansion request. Your selected partition will be expanded\r\n"
      "by the maximum of 499 MB to reach a total of 1499 MB.\r\n\r\n"
      "Tip: you can acquire space from other partitions further down the\r\n"
      "list by moving MBs from bottom to top, one row at a time.\r\n\r\n"
      "(This warning is shown once per partition editing session)";
  const std::vector<EdgeCase> cases = {
      {"0 leaves one sector, the next entry takes the rest",
       UsualEntries(), {{2, kSize, "0"}}, {1000 * MB, 1, 1300 * MB - 1, 200 * MB}},
      {"shrinking gives the space to the next entry",
       UsualEntries(), {{1, kSize, "600"}}, {600 * MB, 900 * MB, 800 * MB, 200 * MB}},
      {"2000000 is capped at 1048575 MB before the next entry is asked",
       {{1000 * MB}, {big, -1, 0}, {800 * MB}, {200 * MB}},
       {{1, kSize, "2000000"}},
       {1048575 * MB, big - (1048575 - 1000) * MB, 800 * MB, 200 * MB}},
      {"2 MB typed over 4096 sectors changes nothing",
       {{4096}, {500 * MB, -1, 0}, {800 * MB}, {200 * MB}},
       {{1, kSize, "2"}}, {4096, 500 * MB, 800 * MB, 200 * MB}},
      {"2 MB typed over 4095 sectors grows it by one sector",
       {{4095}, {500 * MB, -1, 0}, {800 * MB}, {200 * MB}},
       {{1, kSize, "2"}}, {4096, 500 * MB - 1, 800 * MB, 200 * MB}},
      {"growth beyond the next entry stops at one sector, warned once",
       UsualEntries(),
       {{1, kSize, "5000"}, {3, kSize, "5000"}},
       {1500 * MB - 1, 1, 1000 * MB - 1, 1},
       {warning}},
      {"the last row cannot be edited",
       UsualEntries(), {{4, kSize, "5", Qt::Key_Return, false}},
       {1000 * MB, 500 * MB, 800 * MB, 200 * MB}},
      {"no copy answer for free space or a volume that is not FAT or NTFS",
       UsualEntries(),
       {{2, kCopy, "n", Qt::Key_Return, false}, {4, kCopy, "y", Qt::Key_Return, false}},
       {1000 * MB, 500 * MB, 800 * MB, 200 * MB}},
      {"Y in upper case is no copy answer",
       UsualEntries(), {{1, kCopy, "Y"}, {3, kCopy, "yes"}},
       {1000 * MB, 500 * MB, 800 * MB, 200 * MB}},
      {"n and y are", UsualEntries(), {{1, kCopy, "n"}, {3, kCopy, "n"}, {3, kCopy, "y"}},
       {1000 * MB, 500 * MB, 800 * MB, 200 * MB}, {}, {false, true, true, false}},
      {"Esc after typing changes nothing",
       UsualEntries(), {{1, kSize, "600", Qt::Key_Escape}},
       {1000 * MB, 500 * MB, 800 * MB, 200 * MB}, {}, {}, 1},
      {"Down after typing applies and moves down",
       UsualEntries(), {{1, kSize, "600", Qt::Key_Down}},
       {600 * MB, 900 * MB, 800 * MB, 200 * MB}, {}, {}, 2},
      {"Up after typing applies and moves up",
       UsualEntries(), {{3, kSize, "700", Qt::Key_Up}},
       {1000 * MB, 500 * MB, 700 * MB, 300 * MB}, {}, {}, 2},
      {"Up on the first row stays there",
       UsualEntries(), {{1, kSize, "700", Qt::Key_Up}},
       {700 * MB, 800 * MB, 800 * MB, 200 * MB}, {}, {}, 1},
      {"Down on the row above the last moves to the last",
       UsualEntries(), {{3, kSize, "700", Qt::Key_Down}},
       {1000 * MB, 500 * MB, 700 * MB, 300 * MB}, {}, {}, 4},
      {"leading zeros are still a whole number",
       UsualEntries(), {{1, kSize, "0600"}}, {600 * MB, 900 * MB, 800 * MB, 200 * MB}},
      // A size is a whole number of MB in digits: signs, fractions, exponents,
      // blanks and letters would be read as another number (-5 as a negative
      // size, Y as 0).
      {"sizes that are not digits are refused",
       UsualEntries(),
       {{1, kSize, "-5"}, {1, kSize, "1e3"}, {1, kSize, "Y"}, {1, kSize, "7000.5"},
        {1, kSize, "5 "}, {1, kSize, "+5"}, {2, kSize, "0x10"}, {1, kSize, "99999999999"}},
       {1000 * MB, 500 * MB, 800 * MB, 200 * MB},
       {"Invalid value: \"-5\" is not a whole number of MB",
        "Invalid value: \"1e3\" is not a whole number of MB",
        "Invalid value: \"Y\" is not a whole number of MB",
        "Invalid value: \"7000.5\" is not a whole number of MB",
        "Invalid value: \"5 \" is not a whole number of MB",
        "Invalid value: \"+5\" is not a whole number of MB",
        "Invalid value: \"0x10\" is not a whole number of MB",
        "Invalid value: \"99999999999\" is too large"}},
  };
  for (const EdgeCase &c : cases) {
    SCOPED_TRACE(c.what);
    Disk d(c.entries, UsualVolumes());
    formstest::ScriptedAnswers answers;
    for (const std::string &box : c.boxes) answers.Expect(box, forms::vbOK);
    frmPartEditor f;
    f.Init(d.volumes, d.oldList, d.newList);
    ASSERT_TRUE(f.Show());
    for (const Edit &e : c.edits) Apply(f, e);
    EXPECT_EQ(d.Lengths(), c.lengths);
    std::vector<bool> copies;
    for (const auto &p : d.newList.Entries()) copies.push_back(p.Copy());
    std::vector<bool> expectedCopies = c.copies;
    if (expectedCopies.empty()) {
      for (const EntryDef &e : c.entries) expectedCopies.push_back(e.copy);
    }
    EXPECT_EQ(copies, expectedCopies);
    if (c.rowAfter >= 0) {
      EXPECT_EQ(f.grid.Row(), c.rowAfter);
    }
    // What the grid shows is what the layout holds.
    for (long r = 1; r <= d.newList.Count(); ++r) {
      EXPECT_EQ(f.grid.TextMatrix(r, kSize), std::to_string((d.Lengths()[r - 1] + MB / 2) / MB))
          << "row " << r;
    }
    for (const auto &seen : answers.Seen()) {
      const bool invalid = seen.prompt.rfind("Invalid value: ", 0) == 0;
      EXPECT_EQ(seen.icon, invalid ? "critical" : "information") << seen.prompt;
    }
    f.Unload();
  }
}

TEST_F(PartEditorTest, TheWarningComesBackWithTheNextOpening) {
  Disk d(UsualEntries(), UsualVolumes());
  formstest::ScriptedAnswers answers;
  answers.Expect("by the maximum of 499 MB to reach a total of 1499 MB.", forms::vbOK);
  answers.Expect("by the maximum of 0 MB to reach a total of 1000 MB.", forms::vbOK);
  frmPartEditor f;
  f.Init(d.volumes, d.oldList, d.newList);
  ASSERT_TRUE(f.Show());
  Apply(f, {1, kSize, "5000"});
  Apply(f, {1, kSize, "6000"});  // nothing left below; no second box
  f.Unload();
  // Reset the first entry and open again: a new session, a new warning.
  d.newList.Item(1).SetSectLen(1000 * MB);
  d.newList.Item(2).SetSectLen(1);
  ASSERT_TRUE(f.Show());
  Apply(f, {1, kSize, "5000"});
  f.Unload();
  EXPECT_EQ(d.Lengths(), (std::vector<int64_t>{1000 * MB, 1, 800 * MB, 200 * MB}));
}

// Red marks exactly the sizes that the layout check refuses when the target
// page is left: the volume's own total and used sizes, not the old entry's
// length and the rounded Used MB shown in the grid.
TEST_F(PartEditorTest, RedAgreesWithTheLayoutCheck) {
  struct Volume {
    const char *what;
    int64_t oldLen;  // the source entry, sectors
    int64_t totalKB, usedKB;
  };
  const std::vector<Volume> volumes = {
      {"partition as large as its volume", 1000 * MB, 1000 * 1024, 300 * 1024},
      {"used size just above a whole MB", 1000 * MB, 1000 * 1024, 300 * 1024 + 400},
      {"used size rounding up", 1000 * MB, 1000 * 1024, 300 * 1024 + 700},
      {"partition larger than its nearly full volume", 1200 * MB, 800 * 1024 + 300, 800 * 1024},
      {"an empty volume", 1000 * MB, 1000 * 1024, 0},
      {"a full volume", 1000 * MB, 1000 * 1024, 1000 * 1024},
  };
  int red = 0, fine = 0;
  for (const Volume &v : volumes) {
    SCOPED_TRACE(v.what);
    Disk d({{1000 * MB, v.oldLen}, {4000 * MB, -1, 0}, {200 * MB}},
           {{1, "NTFS", v.totalKB, v.usedKB}});
    frmPartEditor f;
    f.Init(d.volumes, d.oldList, d.newList);
    ASSERT_TRUE(f.Show());
    // Around each threshold: the used data plus 10 MB, the volume, the old
    // entry.
    std::vector<int64_t> sizes = {1, 5, 9, 10, 11};
    for (int64_t t : {(v.usedKB * 2 + kSizeSlackSectors) / MB, v.totalKB * 2 / MB, v.oldLen / MB}) {
      for (int64_t s = t - 1; s <= t + 1; ++s) sizes.push_back(s);
    }
    for (bool copy : {true, false}) {
      Apply(f, {1, kCopy, copy ? "y" : "n"});
      for (int64_t size : sizes) {
        if (size * MB == static_cast<int64_t>(d.newList.Item(1).SectLen())) continue;
        Apply(f, {1, kSize, std::to_string(size)});
        ASSERT_EQ(static_cast<int64_t>(d.newList.Item(1).SectLen()), size * MB);
        const bool refused = ValidateLayout(d.volumes, d.newList) == 2;
        const bool shownRed = ColourAt(f, 1, kSize) == frmPartEditor::kRed;
        EXPECT_EQ(shownRed, refused) << size << " MB, copy " << copy;
        EXPECT_EQ(ColourAt(f, 1, kSize), shownRed ? frmPartEditor::kRed : frmPartEditor::kBlue);
        (shownRed ? red : fine)++;
      }
    }
    f.Unload();
  }
  EXPECT_GT(red, 20);
  EXPECT_GT(fine, 20);
}

TEST_F(PartEditorTest, RedTurnsBlueWhenTheVolumeIsNotCopiedAndOnTheLastRow) {
  // The last entry cannot be edited, but a copied volume too small for it
  // is red there too (the target disk is smaller than the source).
  Disk d({{1000 * MB, -1, 0x07, false, true}, {100 * MB, 900 * MB}},
         {{1, "NTFS", 1000 * 1024, 300 * 1024}, {2, "FAT32", 900 * 1024, 800 * 1024}});
  frmPartEditor f;
  f.Init(d.volumes, d.oldList, d.newList);
  ASSERT_TRUE(f.Show());
  EXPECT_EQ(ColourAt(f, 2, kSize), frmPartEditor::kRed) << "100 MB for 800 MB used";
  Apply(f, {1, kSize, "200"});
  EXPECT_EQ(ColourAt(f, 1, kSize), frmPartEditor::kRed) << "below 300 MB used + 10 MB";
  EXPECT_EQ(ColourAt(f, 2, kSize), frmPartEditor::kBlack) << "900 MB: as large as the source";
  const std::string path = formstest::ScreenshotPath("frmPartEditor-red");
  EXPECT_TRUE(f.Grab(path));
  EXPECT_TRUE(formstest::PngLooksDrawn(path, 8));
  Apply(f, {1, kCopy, "n"});
  EXPECT_EQ(ColourAt(f, 1, kSize), frmPartEditor::kBlue);
  Apply(f, {1, kCopy, "y"});
  EXPECT_EQ(ColourAt(f, 1, kSize), frmPartEditor::kRed);
  Apply(f, {1, kSize, "310"});
  EXPECT_EQ(ColourAt(f, 1, kSize), frmPartEditor::kBlue);
  EXPECT_EQ(ColourAt(f, 2, kSize), frmPartEditor::kRed) << "790 MB for 800 MB used";

  // A double click starts with the cell's text; Esc drops the edit.
  formstest::DoubleClickCell(f.grid, 1, kSize);
  ASSERT_TRUE(f.txtCell.Visible());
  EXPECT_EQ(f.txtCell.Text(), "310");
  formstest::TypeText(f.txtCell, "0");
  formstest::PressKey(f.txtCell, Qt::Key_Escape);
  EXPECT_FALSE(f.txtCell.Visible());
  EXPECT_EQ(d.newList.Item(1).SectLen(), 310u * MB);

  // While a cell is edited, the editor lies over it; another cell clicked
  // ends the edit and applies it.
  formstest::ClickCell(f.grid, 1, kSize);
  formstest::TypeText(f.grid, "4");
  formstest::TypeText(f.txtCell, "00");
  ASSERT_TRUE(f.txtCell.Visible());
  EXPECT_EQ(f.txtCell.Left(), f.grid.Left() + f.grid.CellLeft());
  EXPECT_EQ(f.txtCell.Top(), f.grid.Top() + f.grid.CellTop());
  EXPECT_EQ(f.txtCell.Width(), f.grid.CellWidth());
  const std::string editing = formstest::ScreenshotPath("frmPartEditor-editing");
  EXPECT_TRUE(f.Grab(editing));
  EXPECT_TRUE(formstest::PngLooksDrawn(editing, 8));
  formstest::ClickCell(f.grid, 2, frmPartEditor::kColType);
  EXPECT_FALSE(f.txtCell.Visible());
  EXPECT_EQ(d.Lengths(), (std::vector<int64_t>{400 * MB, 700 * MB}));
  EXPECT_EQ(f.grid.TextMatrix(1, kSize), "400");
  f.Unload();
}

// How the window is left, and what the caller reads afterwards. Only OK
// hands the edits on; the close box counts as Cancel, also when the window
// was once left by OK before.
TEST_F(PartEditorTest, OnlyOkClearsCancelled) {
  enum Exit { kOk, kCancel, kCloseBox };
  struct Case {
    const char *what;
    std::vector<Exit> openings;  // one exit per opening, Init before each
    bool editOpen;               // the last opening ends while a size is typed
    bool cancelled;
    int64_t firstLength;         // entry 1 afterwards
  };
  const std::vector<Case> cases = {
      {"OK", {kOk}, false, false, 1000 * MB},
      {"Cancel", {kCancel}, false, true, 1000 * MB},
      {"close box", {kCloseBox}, false, true, 1000 * MB},
      {"close box after an earlier OK", {kOk, kCloseBox}, false, true, 1000 * MB},
      {"Cancel after an earlier OK", {kOk, kCancel}, false, true, 1000 * MB},
      {"OK applies the open edit", {kOk}, true, false, 600 * MB},
      {"Cancel drops the open edit", {kCancel}, true, true, 1000 * MB},
      {"close box drops the open edit", {kCloseBox}, true, true, 1000 * MB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Disk d(UsualEntries(), UsualVolumes());
    frmPartEditor f;
    for (size_t i = 0; i < c.openings.size(); ++i) {
      const bool last = i + 1 == c.openings.size();
      f.Init(d.volumes, d.oldList, d.newList);
      EXPECT_TRUE(f.cancelled) << "Init";
      formstest::WhenShown("frmPartEditor", [&](forms::Form &) {
        if (last && c.editOpen) {
          formstest::ClickCell(f.grid, 1, kSize);
          formstest::TypeText(f.grid, "6");
          formstest::TypeText(f.txtCell, "00");
          ASSERT_TRUE(f.txtCell.Visible());
        }
        switch (c.openings[i]) {
          case kOk: formstest::Click(f.cmdSave); break;
          case kCancel: formstest::Click(f.cmdCancel); break;
          case kCloseBox: formstest::PressCloseBox(f); break;
        }
      });
      f.Show(forms::vbModal);
      EXPECT_FALSE(f.Loaded());
    }
    EXPECT_EQ(f.cancelled, c.cancelled);
    EXPECT_EQ(static_cast<int64_t>(d.newList.Item(1).SectLen()), c.firstLength);
  }
}

}  // namespace
