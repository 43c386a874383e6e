#include "apps/kivapp/wizard/summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "apps/kivapp/wizard/clone.h"
#include "apps/kivapp/wizard/runFolders.h"
#include "lib/public/memwipe.h"
#include "platform/engine/core/encrypt.h"
#include "platform/engine/core/process.h"
#include "platform/engine/disks/disks.h"
#include "os/xattrs.h"

namespace kiv {
namespace {

constexpr const char *kReconfigName = "System Reconfiguration";
constexpr const char *kGuestCopyFailed = "Failed to save support file to guest disk.";

// An empty private file of ours below folder, named after stem.
std::string SupportPrivateFile(const std::string &folder, const std::string &stem) {
  std::string pattern = folder + "/" + stem + ".XXXXXX";
  int fd = mkstemp(pattern.data());  // 0600
  if (fd < 0) return "";
  close(fd);
  return pattern;
}

bool SupportSameContents(const std::string &a, const std::string &b) {
  FILE *fa = fopen(a.c_str(), "rbe");
  FILE *fb = fopen(b.c_str(), "rbe");
  bool same = fa != nullptr && fb != nullptr;
  char ba[65536], bb[65536];
  while (same) {
    size_t na = fread(ba, 1, sizeof ba, fa);
    size_t nb = fread(bb, 1, sizeof bb, fb);
    if (na != nb || memcmp(ba, bb, na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

// The run folder goes through the guarded reset (which refuses anything
// outside tempRoot), then its empty self.
void SupportDeleteRunFolder(const WizardState &s) {
  if (s.sessionDir.empty()) return;
  bool ok = false;
  ResetFolder(s.sessionDir, s.tempRoot, ok);
  if (ok) rmdir(s.sessionDir.c_str());
}

// Copies the support file into the guest's folder: readable by SYSTEM and
// the Administrators only (on NTFS by its descriptor, elsewhere mode 0600),
// set before any byte is written, and hidden. Never through a link. A FAT
// volume keeps no owner, mode or descriptor: the copy is hidden through the
// FAT attribute. False with why when the copy could not be placed.
bool SupportCopyToGuest(const std::string &source, const std::string &folder, const std::string &name, bool fat,
                        std::string *why) {
  auto failed = [why](const std::string &what) {
    if (why->empty()) *why = what + ": " + strerror(errno);
    return false;
  };
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return failed(folder);
  int out = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0 || failed("cannot create " + name);
  struct stat st;
  if (ok) ok = (fstat(out, &st) == 0 && S_ISREG(st.st_mode)) || failed(name + " is no plain file");
  const bool ntfs = ok && !fat && plat::IsNtfsFile(out);
  if (ok && ntfs) {
    const std::vector<uint8_t> descriptor = SupportFileDescriptor();
    ok = plat::XattrSet(out, plat::kXattrNtfsAcl, descriptor) || failed("cannot set the descriptor of " + name);
  } else if (ok && !fat) {
    ok = fchmod(out, 0600) == 0 || failed("cannot set the mode of " + name);
  }
  if (ok) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ok = in >= 0 || failed(source);
    char buf[65536];
    while (ok) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n == 0) break;
      ok = (n > 0 && write(out, buf, static_cast<size_t>(n)) == n) || failed("cannot write " + name);
    }
    if (in >= 0) close(in);
  }
  if (ok && !fat) {
    uint32_t attributes = 0;
    if (!plat::ReadAttributes(out, ntfs, &attributes)) attributes = plat::kAttrArchive;
    attributes &= ~static_cast<uint32_t>(plat::kAttrNormal);
    ok = plat::WriteAttributes(out, ntfs, attributes | plat::kAttrHidden) || failed("cannot hide " + name);
  }
  if (out >= 0 && close(out) != 0 && ok) ok = failed("cannot write " + name);
  if (ok && fat) ok = engine::Disks_SetFatHidden(folder + "/" + name, why);
  if (!ok && out >= 0) unlinkat(dir, name.c_str(), 0);
  close(dir);
  return ok;
}

bool SupportIsFat(engine::IKseVolume2 &volume) {
  const std::string fs = volume.FileSystem();
  return fs == "FAT" || fs == "FAT16" || fs == "FAT32";
}

void SupportPutSid(std::vector<uint8_t> &out, std::initializer_list<uint32_t> subAuthorities) {
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(subAuthorities.size()));
  for (uint8_t b : {0, 0, 0, 0, 0, 5}) out.push_back(b);  // NT authority
  for (uint32_t v : subAuthorities) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

void SupportPutLe(std::vector<uint8_t> &out, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> SupportFileDescriptor() {
  constexpr uint32_t kFullAccess = 0x001F01FF;
  std::vector<uint8_t> sd(20, 0);
  sd[0] = 1;  // revision
  // Self-relative, a DACL present and protected from inheritance.
  SupportPutLe(sd, 2, 0x8000 | 0x1000 | 0x0004, 2);
  const size_t daclAt = sd.size();
  sd.insert(sd.end(), {2, 0, 0, 0, 2, 0, 0, 0});  // ACL revision 2, two entries
  for (auto sid : {std::initializer_list<uint32_t>{18}, std::initializer_list<uint32_t>{32, 544}}) {
    const size_t aceAt = sd.size();
    sd.insert(sd.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // allowed, no flags
    SupportPutLe(sd, aceAt + 4, kFullAccess, 4);
    SupportPutSid(sd, sid);
    SupportPutLe(sd, aceAt + 2, static_cast<uint32_t>(sd.size() - aceAt), 2);
  }
  SupportPutLe(sd, daclAt + 2, static_cast<uint32_t>(sd.size() - daclAt), 2);
  const size_t ownerAt = sd.size();
  SupportPutSid(sd, {32, 544});
  const size_t groupAt = sd.size();
  SupportPutSid(sd, {18});
  SupportPutLe(sd, 4, static_cast<uint32_t>(ownerAt), 4);
  SupportPutLe(sd, 8, static_cast<uint32_t>(groupAt), 4);
  SupportPutLe(sd, 16, static_cast<uint32_t>(daclAt), 4);
  return sd;
}

std::string SummaryActionText(const SummaryTask &task) {
  if (!task.cloning) return std::string("perform ") + kReconfigName;
  if (!task.reconfigure) return "clone";
  return std::string("clone and perform ") + kReconfigName;
}

bool FromSummary(WizardState &state, int nDirection, const SummaryTask &task, IReconfiguration &reconfig,
                 CloneWaitWindow *wait) {
  if (nDirection == DIR_BACK) return true;
  if (wait) wait->SetDescription("Preparing to " + SummaryActionText(task) + " ...");
  if (task.cloning) {
    // A run whose source was lost has let its disks go: Next again cannot
    // copy, the disks must be chosen again.
    if (!state.tgtDisk || !state.tgtLayout || !state.srcDisk) {
      if (wait) wait->Unload();
      MsgBox(kDisksReleasedText, kMbCritical);
      return false;
    }
    std::shared_ptr<engine::IKse2Locator> locator;
    try {
      locator = NewLocator();
    } catch (const std::exception &e) {
      if (wait) wait->Unload();
      MsgBox(ExceptionText("FromSummary", e), kMbCritical);
      return false;
    }
    if (!CloneToDisk(state, wait, *locator, state.tgtDisk, *state.tgtLayout, task.vmdkName, task.clone)) {
      return false;
    }
  }
  if (!task.cloning || task.reconfigure) {
    if (!reconfig.UpdateSystemFiles(state, wait)) return false;
  }
  if (wait) wait->Unload();
  return true;
}

FinishPage ShowFinishPage(WizardState &state, bool reconfigurationDone, int selectedProduct) {
  FinishPage page;
  page.instructionsShown = reconfigurationDone;
  std::string version;
  try {
    version = NewLocator()->GetVersionString();
  } catch (const std::exception &) {
    // The support text goes without the engine's version: it is shown for
    // the operator's report, not checked.
  }
  page.supportText = "Product version is " + version + "\n\n";
  if (state.logsWritten) {
    page.supportText += "If you need to contact Ravlen support, please include the\nfollowing support file: " +
                        state.sessionName + ".sup\n\nIt will be written to the following temporary directory "
                        "*after* the\napplication terminates: " + state.tempRoot + "\n\n";
    if (reconfigurationDone && IsEarlyTarget(selectedProduct)) MsgBox(ScsiDriverWarning(), kMbInformation);
  }
  return page;
}

namespace {

// The archive encrypted into the support file, which must open again to
// the very archive (the run folder is deleted only then); false when it
// does not. The pass phrase is wiped and the check's copy deleted on
// every way out; an error of the engine is passed on.
bool SupportEncrypt(engine::IKse2Locator &locator, const std::string &archive, const std::string &supportPath,
                    const std::string &tempRoot, const std::string &runName) {
  std::string passPhrase = engine::Core_SupportPassPhrase();
  const std::string check = SupportPrivateFile(tempRoot, runName + ".chk");
  std::string error;
  bool opens = false;
  try {
    locator.EncryptFile(passPhrase, archive, supportPath);
    chmod(supportPath.c_str(), 0600);
    opens = !check.empty() && engine::Core_DecryptFile(passPhrase, supportPath, check, &error) &&
            SupportSameContents(archive, check);
  } catch (...) {
    Mem_WipeString(passPhrase);
    if (!check.empty()) unlink(check.c_str());
    throw;
  }
  Mem_WipeString(passPhrase);
  if (!check.empty()) unlink(check.c_str());
  return opens;
}

// A copy of the support file in the guest's system32 folder on the target,
// hidden; a copy that cannot be made is a notice with its cause (no run log
// is open any more to take it).
void SupportCopyIntoGuest(WizardState &state, engine::IKse2Locator &locator, engine::IKseDisk2 &tgtDisk,
                          long sysVolPos, const std::string &sysDir, const std::string &supportPath,
                          const std::string &runName) {
  std::shared_ptr<engine::IKseVolume2> volume;
  if (sysVolPos >= 0 && static_cast<size_t>(sysVolPos) < state.tgtVolumes.size()) {
    volume = state.tgtVolumes[static_cast<size_t>(sysVolPos)];
  }
  const long dev = tgtDisk.DevNum();
  bool mounted = false;
  bool saved = false;
  std::string why;
  try {
    if (!volume) {
      why = "The guest system volume is not known.";
    } else if (!IsSafeSystemFolder(sysDir)) {
      why = "The guest system folder is not a plain folder name.";
    } else {
      volume->AddMountPoint(VolumeMountPath(state.mountRoot, dev, sysVolPos, "/"));
      mounted = true;
      const std::string folder = GuestFilePath(StripTrailingBackslash(volume->MountPoint()), sysDir + "/system32");
      if (folder.empty()) why = "The guest has no " + sysDir + "/system32 folder.";
      saved = !folder.empty() &&
              SupportCopyToGuest(supportPath, folder, runName + ".sup", SupportIsFat(*volume), &why);
    }
  } catch (const std::exception &e) {
    why = ErrorDescription(e);
  }
  if (!saved) MsgBox(std::string(kGuestCopyFailed) + (why.empty() ? "" : "\r\n" + why), kMbInformation);
  if (mounted) DismountVolumes(locator, *volume, dev != state.hostBootDisk);
}

// How long a viewer that fails is given to say so: the desktop's opener
// ends at once when it finds no program for text; a viewer that shows the
// file runs on.
constexpr long kViewerFailsWithinMs = 1500;

// The instructions in the desktop's text viewer (notepad's name, the path
// one argument whatever blanks it holds). A viewer that cannot be started,
// or that ends at once with a failure, leaves a box that names the file;
// the cause goes to the console.
void SupportShowInstructions(const std::string &systemRoot, const std::string &path) {
  std::string why;
  try {
    auto locator = NewLocator();
    auto viewer = locator->StartProcess(systemRoot + "/system32/notepad.exe", "notepad " + Quote(path), ".", 1);
    for (long waited = 0; waited < kViewerFailsWithinMs && !viewer->HasExited();) {
      waited += std::max<long>(locator->Sleep(100), 1);
    }
    if (viewer->HasExited() && viewer->ExitCode() != 0) {
      why = "its text viewer ended with exit code " + std::to_string(viewer->ExitCode());
      engine::Core_Log("notepad: " + path + " is not shown: " + why);
    }
  } catch (const std::exception &e) {
    why = ErrorDescription(e);  // the engine has said it on the console
  }
  if (why.empty()) return;
  MsgBox("The instructions could not be shown: no text viewer could be started.\r\n"
         "They are in this file:\r\n" + path,
         kMbInformation);
}

}  // namespace

void CloseRunDisks(WizardState &state, const std::function<WaitWindow *()> &openWait) {
  if (state.srcDisk || state.tgtDisk) {
    WaitWindow *wait = openWait ? openWait() : nullptr;
    if (wait) wait->SetDescription(kReleasingDisksText);
    DoEvents();
    // The target first: its volumes write back what they hold. A source
    // disk is only read, and lets go at once whatever its computer does.
    ReleaseRunDisk(state.tgtDisk, state.tgtVolumes);
    ReleaseRunDisk(state.srcDisk, state.srcVolumes);
    if (wait) wait->Unload();
  }
  engine::Disks_ReleaseScratchFolder();
}

void WriteSupportFiles(WizardState &state, const std::shared_ptr<engine::IKseDisk2> &tgtDisk, long sysVolPos,
                       const std::string &sysDir, const SupportFilesContext &ctx) {
  const std::string instructionsPath = state.tempRoot + "/" + kInstructionsFileName;
  if (ctx.instructionsWanted) {
    auto file = RunLog::Open(instructionsPath, false);
    if (!file || !file->WriteLine(BuildVmInstructions(state.osVersion, state.halKind, ctx.targetIsPhysical,
                                                      ctx.selectedProduct))) {
      MsgBox("Unable to create text file: \r\n" + instructionsPath, kMbCritical);
      return;
    }
    file->Close();
  }

  WaitWindow *wait = nullptr;
  std::string archive;
  bool supportWritten = false;
  try {
    if (state.logsWritten) {
      if (ctx.openWait) wait = ctx.openWait();
      if (wait) wait->SetDescription("Writing support file ...");
      DoEvents();
      if (ctx.instructionsWanted) {
        std::filesystem::copy_file(instructionsPath, state.sessionDir + "/" + kInstructionsFileName,
                                   std::filesystem::copy_options::overwrite_existing);
      }
      const std::string runName = FileNameOf(state.sessionDir);
      const std::string supportPath = state.tempRoot + "/" + runName + ".sup";
      // The plain archive holds the guest's hive and the logs: a private
      // file in the private temporary folder, gone once encrypted.
      archive = SupportPrivateFile(state.tempRoot, runName + ".tgz");
      long exitCode = -1;
      bool started = !archive.empty() &&
                     RunProcessAndWait(state.tarPath, "tar-1.12.msdos.exe -czf " + Quote(archive) + " " + Quote(runName),
                                       state.tempRoot, exitCode);
      if (!started || exitCode != 0) {
        if (wait) wait->Unload();
        wait = nullptr;
        MsgBox("Warning: The support file could not be written!\r\nExit code: " + std::to_string(exitCode) +
                   "\r\nThe logs of this run stay in:\r\n" + state.sessionDir,
               kMbExclamation);
        if (!archive.empty()) unlink(archive.c_str());
        return;
      }
      auto locator = NewLocator();
      const bool opens = SupportEncrypt(*locator, archive, supportPath, state.tempRoot, runName);
      unlink(archive.c_str());
      archive.clear();
      if (!opens) {
        unlink(supportPath.c_str());  // of no use to anyone
        throw engine::EngineError(engine::kEngineErrFailed, "kivapp", "The support file does not open again.");
      }
      supportWritten = true;
      SupportDeleteRunFolder(state);

      if (tgtDisk) SupportCopyIntoGuest(state, *locator, *tgtDisk, sysVolPos, sysDir, supportPath, runName);
      if (wait) wait->Unload();
      wait = nullptr;
    } else {
      SupportDeleteRunFolder(state);
    }
  } catch (const std::exception &) {
    if (wait) wait->Unload();
    if (!archive.empty()) unlink(archive.c_str());
    if (state.logsWritten && !supportWritten) {
      MsgBox("Warning: The support file could not be written!\r\nThe logs of this run stay in:\r\n" + state.sessionDir,
             kMbExclamation);
    }
    return;
  }

  if (ctx.instructionsWanted) SupportShowInstructions(state.systemRoot, instructionsPath);
}

}  // namespace kiv
