/*
 * Builds page 1: a frame with an address box and a port box. Each box's Change handler copies its
 * text into s_.sourceHost or s_.sourcePortText, and the port box starts at "7000". Two source
 * option buttons are added hidden, with no place entry, so they are listed as unplaced instead,
 * and option 0 is selected. OwnLeave opens a StepWait on the view and passes FromSrcComputer
 * whether option 0 is chosen, the stored host and port text, and the wait's opener. Shown puts
 * focus on the address box.
 */
#include "apps/kivapp/pages/srcComputerPage.h"

#include "apps/kivapp/wizard/srcComputer.h"
#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

namespace {

constexpr ControlPlace kPlaces[] = {
    {"fraSourceIP", -1, 240, 1080, kPageWidth - 480, 1500},
    {"lblIpAddress", -1, 240, 420, 1800, 315},
    {"txtIpAddress", -1, 2160, 360, 3000, 315},
    {"lblPortNumber", -1, 240, 900, 1800, 315},
    {"txtPortNumber", -1, 2160, 840, 1200, 315},
};

// These controls have no row in kPlaces, so they are named here as unplaced.
constexpr ControlName kUnplaced[] = {{"optSourceComputer", 0}, {"optSourceComputer", 1}};

}  // namespace

std::span<const ControlPlace> SrcComputerPage::Places() { return kPlaces; }
std::span<const ControlName> SrcComputerPage::Unplaced() { return kUnplaced; }

SrcComputerPage::SrcComputerPage(WizardView &view, forms::Designer &designer)
    : WizardPage(view, designer, kPageSrcComputer),
      fraSourceIP(Add<forms::Frame>("fraSourceIP", &Frame())),
      lblIpAddress(Add<forms::Label>("lblIpAddress", &fraSourceIP)),
      txtIpAddress(Add<forms::TextBox>("txtIpAddress", &fraSourceIP)),
      lblPortNumber(Add<forms::Label>("lblPortNumber", &fraSourceIP)),
      txtPortNumber(Add<forms::TextBox>("txtPortNumber", &fraSourceIP)) {
  Text().SetCaption(
      "Select the source computer to clone. If it is a remote computer, reboot it from the Ravlen "
      "Kiv Boot CD, and then enter its network address below.");
  fraSourceIP.SetCaption("Select a source computer");
  lblIpAddress.SetCaption("IP Address");
  lblPortNumber.SetCaption("Port Number");
  // The address as typed; the source disks page connects to it again.
  txtIpAddress.Change = [this] { s_.sourceHost = txtIpAddress.Text(); };
  // The port is stored as typed text; nothing on this page parses it.
  txtPortNumber.Change = [this] { s_.sourcePortText = txtPortNumber.Text(); };
  txtPortNumber.SetText("7000");
  const char *sources[] = {"Networked computer running the Kiv Divevuvod Boot CD",
                           "This computer (the one hosting the Kiv Divevuvod)"};
  for (int i = 0; i < 2; ++i) {
    auto &o = AddTo(optSourceComputer, "optSourceComputer", i, &fraSourceIP);
    o.SetCaption(sources[i]);
    // The option buttons are created and selectable in code but never shown, so the user cannot
    // change the choice on this page.
    o.SetVisible(false);
  }
  // Option 0 is selected at start, so FromSrcComputer receives true unless the selection is
  // changed in code.
  optSourceComputer(0).SetValue(true);
}

bool SrcComputerPage::OwnLeave(int nDirection) {
  // wait is a local of this call, so it lasts exactly as long as FromSrcComputer runs with its
  // opener.
  StepWait wait(v_);
  return FromSrcComputer(s_, nDirection, optSourceComputer(0).Value(), s_.sourceHost, s_.sourcePortText,
                         wait.Opener());
}

// Focus goes to the address box each time the page is shown.
void SrcComputerPage::Shown() { txtIpAddress.SetFocus(); }

}  // namespace kiv
