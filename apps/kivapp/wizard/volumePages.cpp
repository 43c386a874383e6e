/*
 * Fills a grid with the volumes of an analysed disk and puts the guest system's name on the row of
 * its system volume. It also checks, when the source volumes page is left forward, whether this
 * host's Windows version can clone that guest. The source and target enter hooks share
 * FillVolumeGrid and differ only in which volume array of the state they pass. The name labels are
 * reset on every fill, so a stale name never survives a refill.
 */
#include "apps/kivapp/wizard/volumePages.h"

namespace kiv {

namespace {

enum : int { kAlignLeftCenter = 1, kAlignCenterCenter = 4 };

}  // namespace

void SetOsNameLabels(std::span<forms::Label *const> labels, const std::string &text) {
  for (forms::Label *label : labels) label->SetCaption(text);
}

void FillVolumeGrid(forms::FlexGrid &grid, const VolumeArray &volumes, long sysVolPos, double osVersion,
                    const std::string &osName, std::span<forms::Label *const> osNameLabels) {
  // upper is the highest volume position, since element 0 is unused. For example, 4 elements give
  // upper 3 and 4 grid rows: the header row 0 plus positions 1 to 3. An empty array gives the
  // header row only.
  const long upper = volumes.empty() ? 0 : static_cast<long>(volumes.size()) - 1;
  grid.Clear();
  grid.SetSelectionByRow(true);
  grid.SetCols(5);
  grid.SetRows(upper + 1);
  for (long c = 0; c <= 3; ++c) grid.SetColAlignment(c, kAlignCenterCenter);
  grid.SetColAlignment(4, kAlignLeftCenter);
  const std::pair<const char *, long> header[] = {
      {"Pos", 700}, {"Label", 1300}, {"Size in MB", 800}, {"File System", 1200}, {"Operating System", 3000}};
  for (long c = 0; c < 5; ++c) {
    grid.SetTextMatrix(0, c, header[c].first);
    grid.SetColWidth(c, header[c].second);
  }
  // Reset before the loop, so the labels keep the no-system text unless a row below names the
  // guest.
  SetOsNameLabels(osNameLabels, "(No Operating System Found)");
  for (long p = 1; p <= upper; ++p) {
    grid.SetTextMatrix(p, 0, std::to_string(p));
    const auto &volume = volumes[static_cast<size_t>(p)];
    // A null entry gets only its position and this text; its label, size and file system cells
    // stay empty.
    if (!volume) {
      grid.SetTextMatrix(p, 4, "(Unrecognized Partition)");
      continue;
    }
    grid.SetTextMatrix(p, 1, volume->Label());
    grid.SetTextMatrix(p, 2, std::to_string(volume->SizeMB()));
    grid.SetTextMatrix(p, 3, volume->FileSystem());
    // With osVersion 0, no row gets the name and the labels stay reset, even when sysVolPos
    // matches.
    if (osVersion != 0 && p == sysVolPos) {
      grid.SetTextMatrix(p, 4, osName);
      SetOsNameLabels(osNameLabels, osName);
    }
  }
  // The whole table in sight.
  long width = 98, height = 85;
  for (long c = 0; c < grid.Cols(); ++c) width += grid.ColWidth(c);
  for (long r = 0; r < grid.Rows(); ++r) height += grid.RowHeight(r);
  grid.SetWidth(width);
  grid.SetHeight(height);
  // Leaves the current cell at the top-left header cell after the fill.
  grid.SetRow(0);
  grid.SetCol(0);
}

void ToSrcVolumes(const WizardState &s, forms::FlexGrid &grid, std::span<forms::Label *const> osNameLabels) {
  FillVolumeGrid(grid, s.srcVolumes, s.sysVolPos, s.osVersion, s.osName, osNameLabels);
}

void ToTgtVolumes(const WizardState &s, forms::FlexGrid &grid, std::span<forms::Label *const> osNameLabels) {
  FillVolumeGrid(grid, s.tgtVolumes, s.sysVolPos, s.osVersion, s.osName, osNameLabels);
}

bool FromSrcVolumes(const WizardState &s, int nDirection, double hostVersion) {
  // Any direction other than Next is accepted without a check.
  if (nDirection != DIR_NEXT) return true;
  const double guest = s.osVersion;
  bool accepted = true;
  std::string required;
  // Exact comparisons: the versions are the values the detection makes.
  if (guest == 4.0) {
    accepted = hostVersion == 4.0;
    required = OSDisplayName(4.0);
  } else if (guest == 5.0 || guest == 5.1) {
    accepted = hostVersion >= 5.0;
    required = OSDisplayName(5.0) + " or higher";
  } else if (guest >= 5.2) {
    accepted = hostVersion >= 5.1;
    required = OSDisplayName(5.1) + " or higher";
  }
  if (accepted) return true;
  MsgBox("We're sorry. The Kiv Divevuvod is unable to clone " + OSDisplayName(guest) +
             "\r\nwhen run from a " + OSDisplayName(hostVersion) + " system.\r\n\r\n" +
             "To clone this system, run the Kiv Divevuvod on a system running \r\n" + required +
             ", or use a third party imaging tool as described\r\nin the User's Guide.",
         kMbCritical);
  return false;
}

}  // namespace kiv
