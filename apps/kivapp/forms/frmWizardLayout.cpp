#include "apps/kivapp/forms/frmWizardLayout.h"

#include <iterator>
#include <stdexcept>
#include <string>

#include "apps/kivapp/forms/frmWizard.h"

namespace kiv {

namespace {

constexpr long kWindowLeft = 3000, kWindowTop = 2250;
constexpr long kNavHeight = 750;

// The text under a page's title, the same on every page, and the page's
// picture on its right, no taller than the text: page 8's controls start
// right below it.
constexpr long kTextTop = 300, kTextHeight = 600;
constexpr long kPictureSize = 600;  // the pictures' 40 pixels
constexpr long kPictureLeft = kPageWidth - kIndent - kPictureSize;
constexpr long kTextWidth = kPictureLeft - 120 - kIndent;

// Each page's picture by name (forms/pictures): pages of one subject
// share one.
constexpr std::string_view kPagePictures[kPageCount] = {
    "intro", "network", "source", "source", "clone", "clone", "target",
    "target", "options", "updates", "updates", "summary", "finished",
};

// The navigation strip under the pages: Cancel on the left, Back, Next
// and Finish on the right.
constexpr long kFinishLeft = kPageWidth - 2760;
constexpr ControlPlace kNavPlaces[] = {
    {"picNav", -1, 0, kPageHeight, kPageWidth, kNavHeight},
    {"cmdNav", BTN_CANCEL, 240, 150, 1200, 405},
    {"cmdNav", BTN_BACK, kFinishLeft - 2640, 150, 1200, 405},
    {"cmdNav", BTN_NEXT, kFinishLeft - 1320, 150, 1200, 405},
    {"cmdNav", BTN_FINISH, kFinishLeft, 150, 1200, 405},
};

constexpr ControlPlace kIntroPlaces[] = {
    {"fraTasks", -1, 240, 1080, kPageWidth - 480, 1800},
    {"optTaskSysup", -1, 240, 360, kPageWidth - 960, 540},
    {"optTaskImport", -1, 240, 1020, kPageWidth - 960, 540},
};

constexpr ControlPlace kSrcComputerPlaces[] = {
    {"fraSourceIP", -1, 240, 1080, kPageWidth - 480, 1500},
    {"lblIpAddress", -1, 240, 420, 1800, 315},
    {"txtIpAddress", -1, 2160, 360, 3000, 315},
    {"lblPortNumber", -1, 240, 900, 1800, 315},
    {"txtPortNumber", -1, 2160, 840, 1200, 315},
};

constexpr ControlPlace kSrcDisksPlaces[] = {
    {"gridDiskList", -1, 240, 1080, kPageWidth - 480, 3000},
};

constexpr ControlPlace kSrcVolumesPlaces[] = {
    {"lblVolumeInfo", -1, 240, 960, kPageWidth - 480, 315},
    {"gridVolumeList", -1, 240, 1320, kPageWidth - 480, 2400},
};

constexpr ControlPlace kImportMethodPlaces[] = {
    {"fraOsInfo", -1, 240, 1080, kPageWidth - 480, 900},
    {"lblOsName", -1, 240, 360, kPageWidth - 960, 315},
    {"fraImportMethods", -1, 240, 2160, kPageWidth - 480, 1500},
    {"optImportMethod", 1, 240, 360, kPageWidth - 960, 405},
    {"optImportMethod", 0, 240, 840, kPageWidth - 960, 405},
};

constexpr ControlPlace kCloningOptionsPlaces[] = {
    {"fraCloningOptions", -1, 240, 1080, kPageWidth - 480, 1300},
    {"chkSkipTempFiles", -1, 240, 360, kPageWidth - 960, 315},
    {"chkSkipSwapFiles", -1, 240, 780, kPageWidth - 960, 315},
};

// The file's settings indented under its option, the disk's under its.
constexpr ControlPlace kTgtDiskPlaces[] = {
    {"fraTargetFormats", -1, 240, 1080, kPageWidth - 480, 4200},
    {"optTargetType", 0, 240, 300, kPageWidth - 960, 540},
    {"lblTargetName", -1, 600, 930, 1500, 315},
    {"txtVmdkName", -1, 2160, 900, 4800, 315},
    {"cmdBrowseVmdk", -1, 7080, 870, 1200, 375},
    {"lblSizeInMB", -1, 600, 1350, 1500, 315},
    {"txtSizeInMB", -1, 2160, 1320, 1500, 315},
    {"chkVmdkSplit", -1, 600, 1740, kPageWidth - 1440, 300},
    {"chkVmdkFlat", -1, 600, 2040, kPageWidth - 1440, 300},
    {"chkEditPartitions", -1, 600, 2340, kPageWidth - 1440, 300},
    {"optTargetType", 1, 240, 2730, kPageWidth - 960, 720},
    {"cmdSelectRawDisk", -1, 600, 3540, 1200, 375},
    {"lblTargetDiskNumber", -1, 2000, 3600, kPageWidth - 2720, 315},
};

constexpr ControlPlace kTgtVolumesPlaces[] = {
    {"lblTgtVolumeInfo", -1, 240, 960, kPageWidth - 480, 315},
    {"gridTgtVolumeList", -1, 240, 1320, kPageWidth - 480, 2400},
};

// The seven products one under the other.
constexpr ControlPlace kReconfigOptionsPlaces[] = {
    {"fraProduct", -1, 240, 900, kPageWidth - 480, 2250},
    {"optProduct", 0, 240, 300, kPageWidth - 960, 255},
    {"optProduct", 1, 240, 570, kPageWidth - 960, 255},
    {"optProduct", 2, 240, 840, kPageWidth - 960, 255},
    {"optProduct", 3, 240, 1110, kPageWidth - 960, 255},
    {"optProduct", 4, 240, 1380, kPageWidth - 960, 255},
    {"optProduct", 5, 240, 1650, kPageWidth - 960, 255},
    {"optProduct", 6, 240, 1920, kPageWidth - 960, 255},
    {"fraKivImportOptions", -1, 240, 3240, kPageWidth - 480, 1700},
    {"chkPreserveDriveLetters", -1, 240, 300, kPageWidth - 960, 315},
    {"chkInstallSvga", -1, 240, 720, kPageWidth - 960, 855},
};

constexpr ControlPlace kServicePackPlaces[] = {
    {"fraServicePack", -1, 240, 1080, kPageWidth - 480, 2400},
    {"lblSpLevel", -1, 240, 360, kPageWidth - 960, 315},
    {"lblOfficialSpName", -1, 240, 720, kPageWidth - 960, 315},
    {"lblSpLocation", -1, 240, 1200, 1200, 315},
    {"txtSpLocation", -1, 1560, 1140, 4800, 315},
    {"cmdBrowseSp", -1, 6480, 1140, 1095, 345},
    {"cmdBrowseSpOnWeb", -1, 240, 1740, kPageWidth - 960, 405},
};

// Row 0 alone: a wide row with the long web button below it. Row 1 is
// shown only beside a second required hotfix, laid out as row 0 then is.
constexpr ControlPlace kHotfixesPlaces[] = {
    {"fraHotFixes", -1, 240, 1080, kPageWidth - 480, 3000},
    {"lblHotfixKB", 0, 240, 360, kPageWidth - 960, 315},
    {"lblHotfixLocation", 0, 240, 840, 1300, 315},
    {"txtHotfixLocation", 0, 1560, 780, 4800, 315},
    {"cmdBrowseHotfix", 0, 6480, 780, 1095, 345},
    {"cmdBrowseHotfixOnWeb", 0, 240, 1260, kPageWidth - 960, 345},
    {"lblHotfixKB", 1, 240, 1440, kPageWidth - 960, 315},
    {"lblHotfixLocation", 1, 240, 1920, 1300, 315},
    {"txtHotfixLocation", 1, 1560, 1800, 3015, 315},
    {"cmdBrowseHotfix", 1, 4800, 1800, 1095, 345},
    {"cmdBrowseHotfixOnWeb", 1, 6000, 1800, 1095, 345},
};

constexpr ControlPlace kFinishedPlaces[] = {
    {"fraInstructions", -1, 240, 1080, kPageWidth - 480, 1700},
    {"lblInstructions", -1, 240, 300, kPageWidth - 960, 900},
    {"chkInstructions", -1, 240, 1260, kPageWidth - 960, 315},
    {"fraSupport", -1, 240, 2900, kPageWidth - 480, 2400},
    {"lblSupport", -1, 240, 300, kPageWidth - 960, 2000},
};

// By page number; the summary holds its text alone.
const std::span<const ControlPlace> kPagePlaces[kPageCount] = {
    kIntroPlaces,          kSrcComputerPlaces, kSrcDisksPlaces,        kSrcVolumesPlaces, kImportMethodPlaces,
    kCloningOptionsPlaces, kTgtDiskPlaces,     kTgtVolumesPlaces,      kReconfigOptionsPlaces,
    kServicePackPlaces,    kHotfixesPlaces,    {},                     kFinishedPlaces,
};

// The source computer's two options (this one is always the source) and
// the internal test options of the source disk page.
constexpr ControlName kUnplaced[] = {
    {"optSourceComputer", 0}, {"optSourceComputer", 1}, {"chkWriteCleanMBR", -1}, {"chkMountReadOnlyFile", -1},
    {"chkMountReadOnly", -1}, {"chkGrowFast", -1},      {"chkFastRawDisk", -1},
};

}  // namespace

std::span<const ControlPlace> PagePlaces(int page) {
  return page >= 0 && page < kPageCount ? kPagePlaces[page] : std::span<const ControlPlace>();
}

std::vector<ControlPlace> WizardPlaces() {
  std::vector<ControlPlace> rows(std::begin(kNavPlaces), std::end(kNavPlaces));
  for (int page = 0; page < kPageCount; ++page) {
    rows.push_back({"fraStep", page, kOutOfSight, 0, kPageWidth, kPageHeight});
    rows.push_back({"lblStep", page, kIndent, kTextTop, kTextWidth, kTextHeight});
    rows.push_back({"imgStep", page, kPictureLeft, kTextTop, kPictureSize, kPictureSize});
    const auto own = PagePlaces(page);
    rows.insert(rows.end(), own.begin(), own.end());
  }
  return rows;
}

std::span<const ControlName> UnplacedControls() { return kUnplaced; }

std::string_view StepPictureName(int page) {
  return page >= 0 && page < kPageCount ? kPagePictures[page] : std::string_view();
}

void PlaceWizard(forms::Form &window) {
  window.Move(kWindowLeft, kWindowTop, kPageWidth, kPageHeight + kNavHeight);
  for (const ControlPlace &row : WizardPlaces()) {
    forms::Control *c = window.FindControl(row.name, row.index);
    if (c == nullptr) {
      throw std::logic_error("the wizard's layout places " + std::string(row.name) + "(" +
                             std::to_string(row.index) + "), which the window does not hold");
    }
    c->Move(row.left, row.top, row.width, row.height);
  }
}

}  // namespace kiv
