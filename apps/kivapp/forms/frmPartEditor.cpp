#include "apps/kivapp/forms/frmPartEditor.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "lib/public/round.h"
#include "os/backupStream.h"

namespace kiv {

namespace {

constexpr int64_t kSectorsPerMB = 2048;
constexpr int64_t kLargestValue = 2147483647;  // what a size may be typed as
constexpr const char *kHeaders = "Pos:Type:Id:Formatted:Used MB:Total MB:New Total MB:Copy?";

std::vector<std::string> PartEditorSplit(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The typed character (a UTF-16 unit, as the toolkit reports keys) as text.
std::string PartEditorCharText(int keyAscii) {
  const auto unit = static_cast<uint16_t>(keyAscii);
  const char le[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  std::string text;
  plat::Utf16LeToUtf8(std::string_view(le, 2), &text);
  return text;
}

// A size as the operator may type it: a whole number of MB in digits only.
// A sign, a fraction, an exponent or a blank would otherwise be read as
// some other number (a negative size shrinks the entry past its start and
// grows the next one past the end of the disk).
bool PartEditorParseMB(const std::string &text, int64_t &mb, std::string &why) {
  if (!std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    why = "\"" + text + "\" is not a whole number of MB; type digits only.";
    return false;
  }
  const size_t first = std::min(text.find_first_not_of('0'), text.size());
  const std::string digits = text.substr(first);
  if (digits.size() > 10 || (digits.empty() ? 0 : std::stoll(digits)) > kLargestValue) {
    why = "\"" + text + "\" is too large.";
    return false;
  }
  mb = digits.empty() ? 0 : std::stoll(digits);
  return true;
}

}  // namespace

frmPartEditor::frmPartEditor()
    : forms::Form("frmPartEditor"),
      lblPartEditor(Add<forms::Label>("lblPartEditor")),
      grid(Add<forms::FlexGrid>("grid")),
      // After the grid, so that it lies above it.
      txtCell(Add<forms::TextBox>("txtCell")),
      cmdSave(Add<forms::CommandButton>("cmdSave")),
      cmdCancel(Add<forms::CommandButton>("cmdCancel")) {
  SetCaption("Disk Partition Editor");
  Move(2400, 2400, 9480, 5280);
  lblPartEditor.Move(240, 120, 9000, 1140);
  lblPartEditor.SetCaption(
      "Use this window to resize partitions and select which partitions to copy to the target "
      "disk. When you change a partition's size, the next adjacent partition or empty space "
      "shrinks or expands to compensate. Enter 'n' in the 'Copy?' column if you don't want to "
      "copy the contents of a partition. Click OK to proceed to cloning, or Cancel to discard "
      "changes and return to the previous screen.");
  gridDesignHeight_ = 3000;
  grid.Move(240, 1380, 9000, gridDesignHeight_);
  grid.SetCols(kColumns);
  grid.SetRows(1);
  txtCell.SetVisible(false);
  cmdSave.Move(3000, 4620, 1335, 405);
  cmdSave.SetCaption("OK");
  cmdCancel.Move(5145, 4620, 1335, 405);
  cmdCancel.SetCaption("Cancel");

  grid.DblClick = [this] { grid_DblClick(); };
  grid.KeyPress = [this](int &keyAscii) { grid_KeyPress(keyAscii); };
  grid.LeaveCell = [this] { EndCellEdit(); };
  grid.GotFocus = [this] { EndCellEdit(); };
  txtCell.KeyDown = [this](int &keyCode, int shift) { txtCell_KeyDown(keyCode, shift); };
  // Enter was handled on its way down; typed, it would only beep.
  txtCell.KeyPress = [](int &keyAscii) {
    if (keyAscii == 13) keyAscii = 0;
  };
  cmdSave.Click = [this] { cmdSave_Click(); };
  cmdCancel.Click = [this] { cmdCancel_Click(); };
}

void frmPartEditor::Init(const VolumeArray &partitionMap, const engine::KseLayout &oldList,
                         engine::KseLayout &newList) {
  partitionMap_ = partitionMap;
  oldList_ = &oldList;
  newList_ = &newList;
  // Only OK says the edits are wanted; any other way out is a cancel.
  cancelled = true;
}

void frmPartEditor::Form_Load() {
  cancelled = true;
  txtCell.SetVisible(false);
  const long count = newList_ ? newList_->Count() : 0;
  commitBusy_ = true;  // the grid moves below apply nothing

  // One row per entry below the header row.
  grid.SetRows(1);
  grid.SetRows(count + 1);
  grid.SetCols(kColumns);
  grid.Clear();
  grid.SetRow(0);

  // Headers and column widths.
  grid.SetHeight(gridDesignHeight_);
  const auto headers = PartEditorSplit(kHeaders, ':');
  const long w = Round_HalfEvenRatio(grid.Width() - 65, kColumns);
  for (long c = 0; c < kColumns; ++c) {
    grid.SetCol(c);
    grid.SetText(headers[static_cast<size_t>(c)]);
    grid.SetColAlignment(c, forms::flexAlignCenterCenter);
    grid.SetColWidth(c, c == kColumns - 1 ? w + 15 : w);
  }
  grid.SetColWidth(kColPos, grid.ColWidth(kColPos) - 400);
  grid.SetColWidth(kColId, grid.ColWidth(kColId) - 500);
  grid.SetColWidth(kColType, grid.ColWidth(kColType) + 300);
  grid.SetColWidth(kColNewTotalMB, grid.ColWidth(kColNewTotalMB) + 600);

  // No empty band below the last row (the frame's two pixels kept).
  long rowsHeight = 0;
  for (long r = 0; r < grid.Rows(); ++r) rowsHeight += grid.RowHeight(r);
  rowsHeight += 2 * forms::kTwipsPerPixel;
  if (grid.Height() > rowsHeight) grid.SetHeight(rowsHeight);

  // The source volumes in their entries. Their sizes are read once: the
  // red size check below uses them on every change.
  rowVolumes_.assign(static_cast<size_t>(count + 1), {});
  for (const auto &volume : partitionMap_) {
    if (!volume) continue;
    try {
      const long row = volume->Index();
      if (row < 1 || row > count) continue;
      grid.SetRow(row);
      grid.SetTextMatrix(row, kColFormatted, volume->FileSystem());
      if (!IsFatOrNtfsVolume(*volume)) continue;
      const VolumeFacts facts{volume->TotalKB(), volume->UsedKB()};
      rowVolumes_[static_cast<size_t>(row)].push_back(facts);
      grid.SetTextMatrix(row, kColUsedMB, std::to_string(Round_HalfEvenRatio(facts.usedKB, 1024)));
      grid.SetCol(kColCopy);
      grid.SetText(newList_->Item(row).Copy() ? "y" : "n");
      grid.SetCellForeColor(kBlue);
    } catch (const std::exception &) {
      // A volume the engine cannot describe is shown without Used MB and
      // cannot be chosen for copying here.
    }
  }

  // The entries.
  for (long i = 1; i <= count; ++i) {
    const engine::KsePartition &n = newList_->Item(i);
    grid.SetRow(i);
    if (!n.IsEmpty()) grid.SetTextMatrix(i, kColPos, std::to_string(n.Position()));
    std::string type = n.IsEmpty() ? "(empty space)" : n.IsLogical() ? "Logical" : "Primary";
    if (n.IsActive()) type += "-Active";
    grid.SetTextMatrix(i, kColType, type);
    if (!n.IsEmpty()) grid.SetTextMatrix(i, kColId, HexText(n.Id()));
    if (oldList_ && i <= oldList_->Count()) {
      grid.SetTextMatrix(i, kColTotalMB,
                         std::to_string(Round_HalfEvenRatio(static_cast<int64_t>(oldList_->Item(i).SectLen()),
                                                        kSectorsPerMB)));
    }
    grid.SetCol(kColNewTotalMB);
    ShowRowSize();
  }
  if (count > 0) grid.SetRow(1);

  // A fresh session: the warning may be shown again.
  spaceWarningShown_ = false;
  commitBusy_ = false;
}

void frmPartEditor::Form_Unload() {
  // Leaving by Cancel or the close box drops an open edit.
  txtCell.SetVisible(false);
}

bool frmPartEditor::RowTooSmall(long row) const {
  if (!newList_ || row < 1 || row > newList_->Count()) return false;
  if (static_cast<size_t>(row) >= rowVolumes_.size()) return false;
  const engine::KsePartition &entry = newList_->Item(row);
  if (!entry.Copy()) return false;
  // The very rule and values the layout check applies when the target page
  // is left, so that a size shown fine here is never refused there.
  for (const VolumeFacts &v : rowVolumes_[static_cast<size_t>(row)]) {
    if (!SizeIsSufficient(static_cast<int64_t>(entry.SectLen()), v.totalKB * 2, v.usedKB * 2)) {
      return true;
    }
  }
  return false;
}

void frmPartEditor::ShowRowSize() { ShowRowSizeOf(grid.Row()); }

void frmPartEditor::ShowRowSizeOf(long row) {
  if (!newList_ || row < 1 || row > newList_->Count()) return;
  grid.SetText(std::to_string(
      Round_HalfEvenRatio(static_cast<int64_t>(newList_->Item(row).SectLen()), kSectorsPerMB)));
  if (RowTooSmall(row)) {
    grid.SetCellForeColor(kRed);
  } else if (row == grid.Rows() - 1) {
    grid.SetCellForeColor(kBlack);
  } else {
    grid.SetCellForeColor(kBlue);
  }
}

bool frmPartEditor::CellEditable() const {
  const long row = grid.Row();
  if (row < 1 || row >= grid.Rows() || grid.Text().empty()) return false;
  if (grid.Col() == kColCopy) return true;
  return grid.Col() == kColNewTotalMB && row < grid.Rows() - 1;
}

void frmPartEditor::grid_DblClick() {
  if (CellEditable()) GridEdit(32);
}

void frmPartEditor::grid_KeyPress(int &keyAscii) {
  if (!CellEditable()) return;
  GridEdit(keyAscii);
  keyAscii = 0;
}

void frmPartEditor::GridEdit(int KeyAscii) {
  txtCell.SetFontName(grid.FontName());
  txtCell.SetFontSize(grid.FontSize());
  if (KeyAscii > 32 || KeyAscii < 0) {
    txtCell.SetText(PartEditorCharText(KeyAscii));
  } else {
    txtCell.SetText(grid.Text());
  }
  txtCell.SetSelStart(static_cast<long>(txtCell.Text().size()));
  txtCell.Move(grid.Left() + grid.CellLeft(), grid.Top() + grid.CellTop(), grid.CellWidth(),
               grid.CellHeight());
  txtCell.SetVisible(true);
  txtCell.SetFocus();
}

void frmPartEditor::txtCell_KeyDown(int &keyCode, int shift) {
  (void)shift;
  switch (keyCode) {
    case 27:  // Esc: the edit is dropped
      txtCell.SetVisible(false);
      grid.SetFocus();
      keyCode = 0;
      break;
    case 13:  // Enter
      grid.SetFocus();
      EndCellEdit();
      keyCode = 0;
      break;
    case 40:  // Down
    case 38: {  // Up
      const bool down = keyCode == 40;
      grid.SetFocus();
      EndCellEdit();
      forms::DoEvents();
      const long row = grid.Row();
      if (down && row < grid.Rows() - 1) grid.SetRow(row + 1);
      if (!down && row > 1) grid.SetRow(row - 1);
      keyCode = 0;
      break;
    }
    default:
      break;
  }
}

void frmPartEditor::EndCellEdit() {
  if (!txtCell.Visible()) return;
  // Hidden first: the box a commit may show and the grid moves it makes
  // raise the events that end an edit, and this one must apply only once.
  const std::string text = txtCell.Text();
  txtCell.SetVisible(false);
  CommitCellValue(text);
}

void frmPartEditor::CommitCellValue(const std::string &text) {
  if (commitBusy_ || text.empty() || !newList_) return;
  const long row = grid.Row();
  const long count = newList_->Count();
  if (row < 1 || row > count) return;

  if (grid.Col() == kColCopy) {
    // Only the two exact answers; anything else is ignored.
    if (text != "y" && text != "n") return;
    if (grid.Text().empty()) return;  // no copyable volume in this entry
    commitBusy_ = true;
    grid.SetText(text);
    newList_->Item(row).SetCopy(text == "y");
    grid.SetCol(kColNewTotalMB);  // its colour follows the copy flag
    ShowRowSize();
    grid.SetCol(kColCopy);
    commitBusy_ = false;
    return;
  }

  if (grid.Col() != kColNewTotalMB) return;
  if (row == count) return;  // the last entry takes what the others leave
  int64_t n = 0;
  std::string why;
  if (!PartEditorParseMB(text, n, why)) {
    forms::MsgBox("Invalid value: " + why, forms::vbCritical);
    return;
  }
  engine::KsePartition &entry = newList_->Item(row);
  engine::KsePartition &next = newList_->Item(row + 1);
  const auto current = static_cast<int64_t>(entry.SectLen());
  if (n * kSectorsPerMB == current) return;

  commitBusy_ = true;
  n = std::min(n, kMaxPartitionMB);
  int64_t newLength = n == 0 ? 1 : n * kSectorsPerMB;
  const auto nextLength = static_cast<int64_t>(next.SectLen());
  if (newLength < current) {
    next.SetSectLen(static_cast<uint64_t>(nextLength + (current - newLength)));
  } else {
    // The next entry keeps at least one sector.
    const int64_t available = std::max<int64_t>(0, nextLength - 1);
    int64_t needed = newLength - current;
    if (needed > available) {
      needed = available;
      newLength = current + available;
      if (!spaceWarningShown_) {
        spaceWarningShown_ = true;
        forms::MsgBox("The next adjacent partition does not have enough space to satisfy\r\n"
               "your expansion request. Your selected partition will be expanded\r\n"
               "by the maximum of " +
                   std::to_string(available / kSectorsPerMB) + " MB to reach a total of " +
                   std::to_string(newLength / kSectorsPerMB) +
                   " MB.\r\n\r\n"
                   "Tip: you can acquire space from other partitions further down the\r\n"
                   "list by moving MBs from bottom to top, one row at a time.\r\n\r\n"
                   "(This warning is shown once per partition editing session)",
               forms::vbInformation);
      }
    }
    next.SetSectLen(static_cast<uint64_t>(nextLength - needed));
  }
  entry.SetSectLen(static_cast<uint64_t>(newLength));

  ShowRowSize();
  grid.SetRow(row + 1);
  ShowRowSize();
  grid.SetRow(row);
  commitBusy_ = false;
}

void frmPartEditor::cmdSave_Click() {
  EndCellEdit();
  cancelled = false;
  Unload();
}

void frmPartEditor::cmdCancel_Click() {
  txtCell.SetVisible(false);  // an open edit is not applied
  cancelled = true;
  Unload();
}

}  // namespace kiv
