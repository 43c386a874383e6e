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

// By page number, each page's own rows; the summary holds its text alone.
const std::span<const ControlPlace> kPagePlaces[kPageCount] = {
    IntroPage::Places(),          SrcComputerPage::Places(),  SrcDisksPage::Places(),
    SrcVolumesPage::Places(),     ImportMethodPage::Places(), CloningOptionsPage::Places(),
    TgtDiskPage::Places(),        TgtVolumesPage::Places(),   SysupOptionsPage::Places(),
    ServicePackPage::Places(),    HotfixPage::Places(),       {},
    FinishedPage::Places(),
};

// The controls never shown: the source computer's two options (this one
// is always the source) and the internal test options of the source disk
// page.
std::vector<ControlName> Unplaced() {
  std::vector<ControlName> names;
  for (const auto &page : {SrcComputerPage::Unplaced(), SrcDisksPage::Unplaced()}) {
    names.insert(names.end(), page.begin(), page.end());
  }
  return names;
}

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

std::span<const ControlName> UnplacedControls() {
  static const std::vector<ControlName> names = Unplaced();
  return names;
}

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
