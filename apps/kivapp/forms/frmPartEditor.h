// The partition editor: before the target disk is partitioned the operator
// sets each target partition's size in MB and whether its volume is copied.
// Every accepted change goes at once into the target layout; the space a
// partition gains or gives up is taken from or given to the entry below
// it, so the disk's total stays the same and no entry's start moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "platform/engine/engine.h"
#include "platform/forms/forms.h"

namespace kiv {

class frmPartEditor : public forms::Form {
 public:
  frmPartEditor();

  // partitionMap: the source volumes by position (kept as a copy of the
  // array, the same objects); oldList: the source layout, only read;
  // newList: the target layout, edited in place. Both layouts must outlive
  // the window. Call before showing it; the window starts out cancelled.
  void Init(const VolumeArray &partitionMap, const engine::KseLayout &oldList,
            engine::KseLayout &newList);

  // False only after OK; Cancel and the close box leave it true.
  bool cancelled = true;

  // Opens the in-place editor on the grid's current cell. KeyAscii above 32
  // (or negative) starts it with that character, otherwise with the cell's
  // text.
  void GridEdit(int KeyAscii);
  // Applies an edited value to the current cell's entry.
  void CommitCellValue(const std::string &text);
  // Applies and closes an open edit; nothing when none is open.
  void EndCellEdit();
  // Writes the New Total MB cell of the current row and sets its colour.
  void ShowRowSize();

  // Grid columns.
  enum Column : long {
    kColPos = 0,
    kColType = 1,
    kColId = 2,
    kColFormatted = 3,
    kColUsedMB = 4,
    kColTotalMB = 5,
    kColNewTotalMB = 6,
    kColCopy = 7,
  };
  static constexpr long kColumns = 8;
  static constexpr uint32_t kBlue = forms::RGB(0, 0, 255);
  static constexpr uint32_t kRed = forms::RGB(255, 0, 0);
  static constexpr uint32_t kBlack = forms::RGB(0, 0, 0);
  // The largest size a partition can be given, in MB (its length in
  // sectors must stay a positive 32-bit number).
  static constexpr int64_t kMaxPartitionMB = 1048575;

  forms::Label &lblPartEditor;
  forms::FlexGrid &grid;
  forms::TextBox &txtCell;
  forms::CommandButton &cmdSave;
  forms::CommandButton &cmdCancel;

 protected:
  void Form_Load() override;
  void Form_Unload() override;

 private:
  // What the editor needs of a copyable (FAT or NTFS) source volume.
  struct VolumeFacts {
    int64_t totalKB = 0;
    int64_t usedKB = 0;
  };

  bool CellEditable() const;
  // True when a copied volume in entry `row` would not fit its new size.
  bool RowTooSmall(long row) const;
  void ShowRowSizeOf(long row);
  void grid_DblClick();
  void grid_KeyPress(int &keyAscii);
  void txtCell_KeyDown(int &keyCode, int shift);
  void cmdSave_Click();
  void cmdCancel_Click();

  VolumeArray partitionMap_;
  const engine::KseLayout *oldList_ = nullptr;
  engine::KseLayout *newList_ = nullptr;
  // By layout entry (index 0 unused): the copyable volumes in it.
  std::vector<std::vector<VolumeFacts>> rowVolumes_;
  bool commitBusy_ = false;
  bool spaceWarningShown_ = false;
  long gridDesignHeight_ = 0;
};

}  // namespace kiv
