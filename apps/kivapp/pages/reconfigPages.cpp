/*
 * Builds pages 8 to 10 of the reconfiguration. The options page makes one option button per
 * TargetProducts row, keyed by that row's product number. Next on the options page asks the view's
 * IReconfiguration whether a service pack or hotfixes are needed and skips each page that is not.
 * The service pack and hotfix pages pass s_.reconfigFiles and their controls to shared helpers
 * that fill them in on entry and check them on leaving. Both browse with the window's file dialog,
 * which they receive by reference.
 */
#include "apps/kivapp/pages/reconfigPages.h"

#include "apps/kivapp/reconfig/hotfixPages.h"
#include "apps/kivapp/reconfig/options.h"
#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

namespace {

// The seven products one under the other.
constexpr ControlPlace kSysupPlaces[] = {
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
constexpr ControlPlace kHotfixPlaces[] = {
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

}  // namespace

std::span<const ControlPlace> SysupOptionsPage::Places() { return kSysupPlaces; }

SysupOptionsPage::SysupOptionsPage(WizardView &view, forms::Designer &designer)
    : ReconfigurationPage(view, designer, kPageSysupOptions),
      fraProduct(Add<forms::Frame>("fraProduct", &Frame())),
      fraKivImportOptions(Add<forms::Frame>("fraKivImportOptions", &Frame())),
      chkPreserveDriveLetters(Add<forms::CheckBox>("chkPreserveDriveLetters", &fraKivImportOptions)),
      chkInstallSvga(Add<forms::CheckBox>("chkInstallSvga", &fraKivImportOptions)) {
  Text().SetCaption("These options let you customize the System Reconfiguration operation.");
  fraProduct.SetCaption("Target Ravlen Product / Virtual Hardware");
  for (const TargetProductRow &row : TargetProducts()) {
    // The array index is the product number, not the row's position, so optProduct(p) finds the
    // button for product p.
    auto &o = AddTo(optProduct, "optProduct", row.product, &fraProduct);
    o.SetCaption(row.caption);
    // The product number is copied into the lambda, so each button keeps its own value after the
    // loop ends.
    o.Click = [this, p = row.product] { s_.targetProduct = p; };
  }
  // s_.targetProduct must already be one of the product numbers added above for this lookup to
  // name a button.
  optProduct(s_.targetProduct).SetValue(true);
  fraKivImportOptions.SetCaption("System Reconfiguration Options");
  chkPreserveDriveLetters.SetCaption("Attempt to preserve drive letter to volume mappings");
  chkPreserveDriveLetters.SetValue(forms::vbChecked);
  chkInstallSvga.SetCaption(
      "Preinstall a temporary Ravlen SVGA driver to improve mouse and graphics responsiveness at "
      "first boot. It will be replaced by the full driver when you install Ravlen Tools in the "
      "migrated guest operating system.");
  chkInstallSvga.SetValue(forms::vbChecked);
  Keep(chkPreserveDriveLetters, s_.preserveDriveLetters);
  Keep(chkInstallSvga, s_.installSvga);
}

void SysupOptionsPage::OwnEnter(int) {
  SetupSysupOptions(s_, optProduct, chkPreserveDriveLetters, chkInstallSvga);
}

bool SysupOptionsPage::OwnLeave(int nDirection) { return FromSysupOptions(s_, nDirection); }

// Example: if a service pack is needed, the next page is kPageServicePack. If not, but hotfixes
// are, it is kPageHotfix. With neither, it goes to kPageSummary.
int SysupOptionsPage::Next() {
  IReconfiguration &r = v_.Reconfiguration();
  return r.NeedsServicePack() ? kPageServicePack : r.NeedsHotfixes() ? kPageHotfix : kPageSummary;
}

// A clone reached this page from the target disk page; a plain reconfiguration came through the
// target volumes page.
int SysupOptionsPage::Back() { return s_.cloningTask ? kPageTgtDisk : kPageTgtVolumes; }

std::span<const ControlPlace> ServicePackPage::Places() { return kServicePackPlaces; }

ServicePackPage::ServicePackPage(WizardView &view, forms::Designer &designer, forms::FileDialog &dlgInput)
    : ReconfigurationPage(view, designer, kPageServicePack),
      fraServicePack(Add<forms::Frame>("fraServicePack", &Frame())),
      lblSpLevel(Add<forms::Label>("lblSpLevel", &fraServicePack)),
      lblOfficialSpName(Add<forms::Label>("lblOfficialSpName", &fraServicePack)),
      lblSpLocation(Add<forms::Label>("lblSpLocation", &fraServicePack)),
      txtSpLocation(Add<forms::TextBox>("txtSpLocation", &fraServicePack)),
      cmdBrowseSp(Add<forms::CommandButton>("cmdBrowseSp", &fraServicePack)),
      cmdBrowseSpOnWeb(Add<forms::CommandButton>("cmdBrowseSpOnWeb", &fraServicePack)) {
  Text().SetCaption(
      "A service pack was applied to the operating system on the source computer. You must supply the "
      "official Microsoft service pack archive corresponding to the operating system's service pack level. "
      "A small number of files will be extracted from the service pack and copied to the target disk.");
  fraServicePack.SetCaption("Required Service Pack");
  lblSpLocation.SetCaption("File path:");
  cmdBrowseSp.SetCaption("Browse ...");
  cmdBrowseSpOnWeb.SetCaption("I don't have the service pack archive. Help me find it on the Web ...");
  // dlgInput is captured by reference, so the dialog must outlive this page.
  cmdBrowseSp.Click = [this, &dlgInput] { BrowseServicePack(s_.reconfigFiles, dlgInput, txtSpLocation); };
  cmdBrowseSpOnWeb.Click = [] { OpenServicePackPage(); };
}

void ServicePackPage::OwnEnter(int) { ServicePackText(s_.reconfigFiles, lblSpLevel, lblOfficialSpName); }

// The helper receives both the leaving direction and DIR_BACK.
bool ServicePackPage::OwnLeave(int nDirection) { return CheckServicePackPath(s_.reconfigFiles, txtSpLocation, nDirection, DIR_BACK); }

// The same hotfix check as on the options page, made again after the service pack step.
int ServicePackPage::Next() { return v_.Reconfiguration().NeedsHotfixes() ? kPageHotfix : kPageSummary; }

std::span<const ControlPlace> HotfixPage::Places() { return kHotfixPlaces; }

HotfixPage::HotfixPage(WizardView &view, forms::Designer &designer, forms::FileDialog &dlgInput)
    : ReconfigurationPage(view, designer, kPageHotfix), fraHotFixes(MakeRows()) {
  Text().SetCaption(
      "One or more Hotfix or Security Patch was applied to the Operating System on the source computer. You "
      "must supply the official Microsoft installers for these Hotfixes. A small number of files will be "
      "extracted from these installers and copied to the target disk.");
  fraHotFixes.SetCaption("Required Hotfixes");
  // Both rows get captions and handlers, even though row 1 starts hidden. i is copied into each
  // lambda so each button acts on its own row.
  for (int i = 0; i < 2; ++i) {
    lblHotfixKB(i).SetCaption("Microsoft KB article for hotfix:");
    lblHotfixLocation(i).SetCaption("Installer path:");
    cmdBrowseHotfix(i).SetCaption("Browse ...");
    cmdBrowseHotfix(i).Click = [this, i, &dlgInput] { BrowseHotfix(i, txtHotfixLocation, dlgInput); };
    cmdBrowseHotfixOnWeb(i).Click = [this, i] { OpenHotfixArticle(s_.reconfigFiles, i); };
  }
  cmdBrowseHotfixOnWeb(0).SetCaption("I don't have the hotfix installer. Help me find it on the Web ...");
  // Row 1's web button sits at the end of its row, beside the browse button, so it gets the short
  // caption.
  cmdBrowseHotfixOnWeb(1).SetCaption("Download ...");
  for (forms::Control *c : std::initializer_list<forms::Control *>{
           &lblHotfixKB(1), &lblHotfixLocation(1), &txtHotfixLocation(1), &cmdBrowseHotfix(1),
           &cmdBrowseHotfixOnWeb(1)}) {
    // Row 1 is both hidden and disabled, so it can neither be seen nor take focus or clicks.
    c->SetVisible(false);
    c->SetEnabled(false);
  }
}

// Adds the frame to the page, then the five controls of rows 0 and 1 into it, each at its row's
// index in its array.
forms::Frame &HotfixPage::MakeRows() {
  auto &frame = Add<forms::Frame>("fraHotFixes", &Frame());
  for (int i = 0; i < 2; ++i) {
    AddTo(lblHotfixKB, "lblHotfixKB", i, &frame);
    AddTo(lblHotfixLocation, "lblHotfixLocation", i, &frame);
    AddTo(txtHotfixLocation, "txtHotfixLocation", i, &frame);
    AddTo(cmdBrowseHotfix, "cmdBrowseHotfix", i, &frame);
    AddTo(cmdBrowseHotfixOnWeb, "cmdBrowseHotfixOnWeb", i, &frame);
  }
  return frame;
}

void HotfixPage::OwnEnter(int) {
  // All five arrays go to the helper together, so it can fill in or change both rows.
  FillHotfixRows(s_.reconfigFiles, lblHotfixKB, lblHotfixLocation, txtHotfixLocation, cmdBrowseHotfix, cmdBrowseHotfixOnWeb);
}

bool HotfixPage::OwnLeave(int nDirection) { return CheckHotfixPaths(s_.reconfigFiles, txtHotfixLocation, nDirection, DIR_BACK); }

}  // namespace kiv
