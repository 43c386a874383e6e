// The module's ties to its surroundings: the window system, the engine and
// mount-service factories, the scratch folder, settings and error texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "platform/mount/settings.h"
#include "os/msgbox.h"
#include "os/registry.h"

namespace kiv {
namespace {

// Draws nothing: boxes go to the platform's recorded message box.
class HeadlessUi final : public Ui {
 public:
  // Passes the style through to the platform box and puts kAppTitle in place of an empty title.
  int MsgBox(const std::string &text, int style, const std::string &title) override {
    return plat::MsgBoxShow(text.c_str(), title.empty() ? kAppTitle : title.c_str(),
                            static_cast<uint32_t>(style));
  }
  // Headless: there is no event queue to pump, so this returns at once.
  void DoEvents() override {}
};

HeadlessUi gHeadless;
// Starts as the headless UI; SetUi(nullptr) puts it back, so gUi is never null.
Ui *gUi = &gHeadless;
// A thread that works beside the window's has its boxes shown by the
// window's thread: this is its stand-in for the window system.
thread_local Ui *tThreadUi = nullptr;
LocatorFactory gLocatorFactory;
KelvoyFactory gKelvoyFactory;
std::mutex gScratchMutex;
std::string gScratch;

}  // namespace

// A thread's own UI, when one is set, wins over the process-wide one; other threads keep using
// gUi.
Ui &CurrentUi() { return tThreadUi ? *tThreadUi : *gUi; }
void SetUi(Ui *ui) { gUi = ui ? ui : &gHeadless; }
void SetThreadUi(Ui *ui) { tThreadUi = ui; }
// An empty title becomes kAppTitle before the call reaches whichever Ui is current.
int MsgBox(const std::string &text, int style, const std::string &title) {
  return CurrentUi().MsgBox(text, style, title.empty() ? kAppTitle : title);
}
void DoEvents() { CurrentUi().DoEvents(); }

void SetLocatorFactory(LocatorFactory factory) { gLocatorFactory = std::move(factory); }
void SetKelvoyFactory(KelvoyFactory factory) { gKelvoyFactory = std::move(factory); }

// Never returns null: with no factory set, or when the factory yields nothing, it throws an
// EngineError with kEngineErrFailed instead.
std::shared_ptr<engine::IKse2Locator> NewLocator() {
  if (!gLocatorFactory) {
    throw engine::EngineError(engine::kEngineErrFailed, "Kselib2.Kse2Locator",
                              "The importer engine is not available");
  }
  auto locator = gLocatorFactory();
  if (!locator) {
    throw engine::EngineError(engine::kEngineErrFailed, "Kselib2.Kse2Locator",
                              "The importer engine could not be created");
  }
  return locator;
}

// Works like NewLocator, but for the mount service's factory.
std::shared_ptr<mount::IKelvoy2Locator> NewKelvoyLocator() {
  if (!gKelvoyFactory) {
    throw engine::EngineError(engine::kEngineErrFailed, "Kelvoy2Locator",
                              "The mount service is not available");
  }
  auto locator = gKelvoyFactory();
  if (!locator) {
    throw engine::EngineError(engine::kEngineErrFailed, "Kelvoy2Locator",
                              "The mount service could not be created");
  }
  return locator;
}

// Replaces any folder set or made before; the mutex keeps this in step with ScratchFolder on other
// threads.
void SetScratchFolder(const std::string &folder) {
  std::lock_guard<std::mutex> lock(gScratchMutex);
  gScratch = folder;
}

// Makes the folder on first use, as TMPDIR/kiv-XXXXXX or /tmp/kiv-XXXXXX; if mkdtemp fails, it
// returns "" and tries again on the next call.
std::string ScratchFolder() {
  std::lock_guard<std::mutex> lock(gScratchMutex);
  if (gScratch.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) gScratch = pattern;  // mkdtemp makes it 0700
  }
  return gScratch;
}

// A value that is present under kSettingsKey is returned as it stands, even when empty; the
// default is used only when the registry read fails.
std::string Setting(const std::string &name, const std::string &defaultValue) {
  std::string value;
  if (plat::RegGetString(plat::RegRoot::LocalMachine, kSettingsKey, name, &value)) return value;
  return defaultValue;
}

// Tries a DWORD first, then a string that must be wholly decimal: "30" gives 30, while "30s" falls
// back to the default.
long SettingLong(const std::string &name, long defaultValue) {
  uint32_t dword = 0;
  if (plat::RegGetDword(plat::RegRoot::LocalMachine, kSettingsKey, name, &dword)) {
    return static_cast<long>(dword);
  }
  std::string text;
  if (plat::RegGetString(plat::RegRoot::LocalMachine, kSettingsKey, name, &text)) {
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\0') return v;
  }
  return defaultValue;
}

// The password is wiped on the success path and on the failure path, and the failure is then
// rethrown unchanged.
std::shared_ptr<mount::IKelvoy2Service> ConnectMountService(mount::IKelvoy2Locator &locator) {
  std::string user, password;
  try {
    mount::Mount_ReadCredentials(&user, &password);
    auto service = locator.Connect(user, password, 0);
    mount::Mount_Wipe(password);
    return service;
  } catch (...) {
    mount::Mount_Wipe(password);
    throw;
  }
}
// The default of 86400 seconds is one day.
long ProcessTimeLimitSeconds() { return SettingLong("ProcessTimeLimitSeconds", 86400); }

// EngineError carries its own source, description and number; any other exception gets "kivapp",
// what() and kEngineErrFailed.
std::string ErrorSource(const std::exception &error) {
  if (auto *e = dynamic_cast<const engine::EngineError *>(&error)) return e->Source();
  return "kivapp";
}

std::string ErrorDescription(const std::exception &error) {
  if (auto *e = dynamic_cast<const engine::EngineError *>(&error)) return e->Description();
  return error.what();
}

long ErrorNumber(const std::exception &error) {
  if (auto *e = dynamic_cast<const engine::EngineError *>(&error)) return e->Number();
  return engine::kEngineErrFailed;
}

// For example: "Exception in Foo from kivapp:\r\n" followed by the exception's what() text.
std::string ExceptionText(std::string_view procedure, const std::exception &error) {
  return "Exception in " + std::string(procedure) + " from " + ErrorSource(error) + ":\r\n" +
         ErrorDescription(error);
}

}  // namespace kiv
