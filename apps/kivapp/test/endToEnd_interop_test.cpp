// The whole conversion road: the installation laid out by scripts/install.sh,
// a source computer served read-only by the disk server on loopback, the
// wizard driven offscreen through every page of a clone into one growing
// virtual disk file and the reconfiguration of the copied system (pages 8
// to 10), then independent readers of the result: qemu-img's check and
// conversion, sfdisk's layout (the extended partition and its logical
// entry too), ntfs-3g mounts compared by rsync, fusefat mounts and mtools
// for the logical FAT32 volume, the boot sector, the SYSTEM hive before and
// after as hivexregedit exports it, the installed drivers against
// cabextract's reading of their cabinet, the backups against the source's
// files, the instructions file, and the support file opened with python3's
// cryptography.
// Then the cases on the way: Cancel during the copy, the source computer
// gone mid-copy, a source that does not answer, a target folder too small.
// RVX_E2E_KEEP names a folder that keeps the virtual disk and a readers'
// report (scripts/run.sh uses it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <QPainter>
#include <QTimer>

#include "apps/kivapp/reconfig/reconfiguration.h"
#include "apps/kivapp/test/interopReaders.h"
#include "apps/kivapp/test/wizardInterop.h"
#include "apps/kivapp/wizard/clone.h"
#include "apps/kivapp/wizard/sourceWatch.h"
#include "apps/kivapp/wizard/summary.h"
#include "apps/kivapp/wizard/tgtDisk.h"
#include "lib/nbdClient/nbdWire.h"
#include "platform/engine/core/remoteComputer.h"
#include "platform/engine/engine.h"
#include "platform/forms/formsQt.h"
#include "platform/mount/mount.h"
#include "os/registry.h"
#include "os/spawn.h"
#include "test/support/command.h"
#include "test/support/guestFiles.h"
#include "test/support/guestHives.h"
#include "test/support/loopdevice.h"
#include "test/support/scopedenv.h"
#include "test/support/sourceimage.h"
#include "test/support/tempdir.h"

using namespace kiv;
using rvxtest::RunCommand;
namespace fs = std::filesystem;

namespace {

std::string Env(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Folders mounted by the readers are unmounted whatever happens.
struct ReaderMounts {
  std::vector<std::string> folders;
  ~ReaderMounts() {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) RunCommand({"umount", *it});
  }
};

// One partition of sfdisk's JSON listing.
struct SfdiskEntry {
  uint64_t start = 0, size = 0;
  std::string type;
  bool bootable = false;
  int number = 0;  // 5 and up for logical ones
};
struct SfdiskTable {
  std::string labelId;
  std::vector<SfdiskEntry> entries;
};

SfdiskTable ReadTable(const std::string &image) {
  SfdiskTable t;
  std::string json = RunCommand({"sfdisk", "--json", image}).out;
  std::erase_if(json, [](char ch) { return ch == ' ' || ch == '\n'; });
  std::smatch m;
  if (std::regex_search(json, m, std::regex(R"re("id":"([^"]+)")re"))) t.labelId = m[1];
  static const std::regex kEntry(
      R"re(\{"node":"[^"]*?(\d+)","start":(\d+),"size":(\d+),"type":"([0-9a-f]+)"(,"bootable":true)?)re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), kEntry); it != std::sregex_iterator(); ++it) {
    t.entries.push_back(
        {std::stoull((*it)[2]), std::stoull((*it)[3]), (*it)[4], (*it)[5].matched, std::stoi((*it)[1])});
  }
  return t;
}

std::string Hex(const std::vector<uint8_t> &b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) {
    snprintf(x, sizeof x, "%02x", v);
    s += x;
  }
  return s;
}

// What a clone that reconfigured its copy leaves for the readers.
struct Reconfigured {
  std::string install;       // the installation folder: key files, drivers cabinet
  std::string productName;   // the target product page 8 chose, as named to the operator
  std::string instructions;  // kiv_instructions.txt as the finish page wrote it
};

// The keys the reconfiguration restores into the current control set of
// the fixture's guest (Windows XP with an ACPI multiprocessor HAL and
// intelide.sys, the display driver chosen), in the order it restores them:
// the key file below the installation folder and the key it replaces.
constexpr std::pair<const char *, const char *> kXpAcpiRestoredKeys[] = {
    {"C_RVSCSI", "Control\\CriticalDeviceDatabase\\pci#ven_104b&dev_1040"},
    {"E_RVSCSI", "Enum\\PCI\\VEN_104B&DEV_1040&SUBSYS_1040104B&REV_01\\3&61aaa01&0&80"},
    {"CL_RVSCSI", "Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}\\0009"},
    {"S_RVSCSI", "Services\\rvscsi"},
    {"C_PS2KBD", "Control\\CriticalDeviceDatabase\\*pnp0303"},
    {"CL_PS2KBD", "Control\\Class\\{4D36E96B-E325-11CE-BFC1-08002BE10318}\\0009"},
    {"E_PS2KBD", "Enum\\ACPI\\PNP0303"},
    {"C_PS2MOUSE", "Control\\CriticalDeviceDatabase\\*pnp0f13"},
    {"CL_PS2MOUSE", "Control\\Class\\{4D36E96F-E325-11CE-BFC1-08002BE10318}\\0009"},
    {"E_PS2MOUSE", "Enum\\ACPI\\PNP0F13"},
    {"C_ISAPNP", "Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_7110&cc_0601"},
    {"data-2K/RVX_ENUM_PCI", "Enum\\PCI\\VEN_15AD&DEV_0405&SUBSYS_040515AD&REV_00\\3&61aaa01&0&78"},
    {"data-2K/RVX_SERVICES_RVX_SVGA", "Services\\rvx_svga"},
    {"data-2K/RVX_CONTROL", "Control\\Class\\{4D36E968-E325-11CE-BFC1-08002BE10318}\\0009"},
    // The rule file's IDE rule, which intelide.sys in the guest selects.
    {"C_INTELIDE", "Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_7111"},
};

// The files the reconfiguration installs from the drivers cabinet: the
// place below the system folder and the cabinet member.
constexpr std::pair<const char *, const char *> kInstalledDrivers[] = {
    {"INF/rvx_svga.inf", "rvx_svga.inf"},
    {"system32/rvx_fb.dll", "rvx_fb.dll"},
    {"system32/rvx_mode.dll", "rvx_mode.dll"},
    {"system32/drivers/rvx_svga.sys", "rvx_svga.sys"},
    {"system32/drivers/rvscsi.sys", "rvscsi.sys"},
};

// The guest's files the reconfiguration replaced, each kept as <file>.kiv.
constexpr const char *kBackedUp[] = {"system32/config/SYSTEM", "system32/drivers/rvscsi.sys"};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The entry of folder named name in any case (NTFS keeps a name's case but
// matches without it); "" when there is none.
std::string FoldedEntry(const std::string &folder, const std::string &name) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(folder, ec)) {
    if (Lower(e.path().filename().string()) == Lower(name)) return e.path().string();
  }
  return "";
}

std::string ReadFile(const std::string &path) { return rvxtest::TempDir::Read(path); }

std::vector<uint8_t> ReadBytes(const std::string &path, uint64_t offset, size_t n) {
  std::vector<uint8_t> b(n);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<size_t>(in.gcount()));
  return b;
}

// Page 11 as the operator sees it while the run works: the wizard with the
// wait window over it, where it stands on the screen; saved as
// <build>/screenshots/<name>.png.
bool GrabWithWait(const frmWizard &w, const forms::Form &wait, const std::string &name) {
  QWidget *page = forms::WindowOf(w), *top = forms::WindowOf(wait);
  if (page == nullptr || top == nullptr) return false;
  QImage picture = page->grab().toImage();
  const QImage over = top->grab().toImage();
  QPoint at = top->geometry().topLeft() - page->geometry().topLeft();
  at.setX(std::clamp(at.x(), 0, std::max(0, picture.width() - over.width())));
  at.setY(std::clamp(at.y(), 0, std::max(0, picture.height() - over.height())));
  QPainter painter(&picture);
  painter.drawImage(at, over);
  painter.setPen(Qt::darkGray);
  painter.drawRect(QRect(at, over.size()).adjusted(0, 0, -1, -1));
  painter.end();
  const std::string path = formstest::ScreenshotPath(name);
  return picture.save(QString::fromStdString(path), "PNG") && formstest::PngLooksDrawn(path);
}

class EndToEnd : public kivtest::WizardInterop {
 protected:
  void SetUp() override {
    PrepareHost("the conversion road");
    if (HasFatalFailure()) return;
    for (const char *tool : {"qemu-img", "sfdisk", "rsync", "python3", "tar", "mkntfs", "hivexregedit", "cabextract",
                             "iconv"}) {
      ASSERT_FALSE(rvxtest::FindSystemProgram(tool).empty()) << tool << " is not installed";
    }
    for (const char *d : {"vm", "readers"}) mkdir(dir_.File(d).c_str(), 0700);
    // The installation as the installer lays it out, recorded in this
    // test's registry.
    const auto install = RunCommand({"sh", "-c", "bash \"$0\" \"$1\" \"$2\" 2>&1",
                                     Env("RVX_TEST_SRCDIR", ".") + "/scripts/install.sh", Env("RVX_TEST_BINDIR", "."),
                                     dir_.File("install")});
    ASSERT_EQ(install.exitCode, 0) << install.out;
    // The drivers the reconfiguration installs come with the product, not
    // from this project: a cabinet of stand-ins takes their place.
    std::string error;
    ASSERT_TRUE(rvxtest::MakeCabinet(dir_.File("install/ravlen_drivers.cab"), rvxtest::InstallationDrivers(), &error))
        << error;
  }
  // After every case: no ferry or format of the run is left, and nothing
  // stays mounted under its folders.
  void TearDown() override {
    kivtest::ExpectNothingLeftOf({dir_.path(), scratchParent_->path()});
    WizardInterop::TearDown();
  }
  // The run's cloning.log from the support file Readers opened, its
  // UTF-16LE read as ASCII.
  std::string ClonedRunLog() {
    std::string log =
        RunCommand({"tar", "-xzOf", dir_.File("readers/support.tgz"), "--wildcards", "*/cloning.log"}).out;
    std::erase(log, '\0');
    return log;
  }
  // What independent readers find of the source image and the cloned
  // virtual disk, written to out/readers.txt as well.
  // With rawTarget the target is a disk image (a physical disk's) read as
  // it stands, in place of a virtual disk file.
  // With reconfigured, the copied system was reconfigured as it says.
  void Readers(const std::string &image, const std::string &vmdk, const std::string &supportFile,
               const std::string &out, bool rawTarget = false, const Reconfigured *reconfigured = nullptr) {
    const auto facts = rvxtest::SourceImageFactsOf({});
    std::ofstream report(out + "/readers.txt");
    std::string raw = vmdk;
    if (rawTarget) {
      report << "raw target " << vmdk << ": " << fs::file_size(vmdk) << " bytes\n";
    } else {
      // qemu-img: a clean file, and its raw picture.
      const auto check = RunCommand({"qemu-img", "check", vmdk});
      EXPECT_EQ(check.exitCode, 0) << check.out;
      report << "qemu-img check: " << (check.exitCode == 0 ? "clean" : "FAILED\n" + check.out) << "\n";
      raw = dir_.File("readers/target.raw");
      ASSERT_EQ(RunCommand({"qemu-img", "convert", "-O", "raw", vmdk, raw}).exitCode, 0);
    }

    // The layout: the same table, no partition smaller.
    const SfdiskTable src = ReadTable(image), tgt = ReadTable(raw);
    EXPECT_EQ(tgt.labelId, src.labelId);
    ASSERT_EQ(tgt.entries.size(), src.entries.size());
    ASSERT_FALSE(src.entries.empty());
    bool layoutSame = tgt.labelId == src.labelId;
    for (size_t i = 0; i < src.entries.size(); ++i) {
      const SfdiskEntry &a = src.entries[i], &b = tgt.entries[i];
      EXPECT_EQ(b.number, a.number) << i;
      EXPECT_EQ(b.start, a.start) << i;
      EXPECT_EQ(b.type, a.type) << i;
      EXPECT_EQ(b.bootable, a.bootable) << i;
      EXPECT_GE(b.size, a.size) << i;
      layoutSame &= b.number == a.number && b.start == a.start && b.type == a.type && b.bootable == a.bootable &&
                    b.size >= a.size;
      report << "partition " << a.number << ": source start=" << a.start << " size=" << a.size << " type=" << a.type
             << (a.bootable ? " bootable" : "") << "; target " << b.number << " start=" << b.start
             << " size=" << b.size << " type=" << b.type << (b.bootable ? " bootable" : "") << "\n";
    }
    report << "layout: " << (layoutSame ? "same" : "DIFFERENT") << " (label-id " << src.labelId << " / " << tgt.labelId
           << ")\n";
    FatReaders(image, raw, src, tgt, report);

    // The NTFS boot sector: hidden sectors are the partition's start, the
    // code area the source's.
    const uint64_t start = tgt.entries[0].start;
    const auto srcBoot = ReadBytes(image, start * 512, 512), tgtBoot = ReadBytes(raw, start * 512, 512);
    ASSERT_EQ(tgtBoot.size(), 512u);
    const uint32_t hidden = tgtBoot[28] | tgtBoot[29] << 8 | tgtBoot[30] << 16 | static_cast<uint32_t>(tgtBoot[31]) << 24;
    EXPECT_EQ(hidden, start);
    const std::vector<uint8_t> srcCode(srcBoot.begin() + 84, srcBoot.begin() + 510),
        tgtCode(tgtBoot.begin() + 84, tgtBoot.begin() + 510);
    EXPECT_EQ(Hex(tgtCode), Hex(srcCode));
    EXPECT_EQ(std::string(tgtBoot.begin() + rvxtest::kRichBootMarkOffset,
                          tgtBoot.begin() + rvxtest::kRichBootMarkOffset + strlen(rvxtest::kRichBootMark)),
              rvxtest::kRichBootMark)
        << "the source's own boot code, not the formatter's";
    report << "boot sector: hidden sectors " << hidden << (hidden == start ? " = start" : " != start")
           << ", code area " << (tgtCode == srcCode ? "the source's" : "DIFFERENT") << "\n";

    // The trees: read-only mounts of both volumes, compared by content,
    // attributes and streams; the swap file is left out of the copy.
    const std::string srcMnt = dir_.File("readers/src"), tgtMnt = dir_.File("readers/tgt");
    mkdir(srcMnt.c_str(), 0700);
    mkdir(tgtMnt.c_str(), 0700);
    ReaderMounts mounts;
    // (ntfs-3g opens a volume from its first byte: each is cut out first.)
    for (const auto &[file, folder, sectors] : {std::tuple{image, srcMnt, src.entries[0].size},
                                                std::tuple{raw, tgtMnt, tgt.entries[0].size}}) {
      const std::string volume = folder + ".ntfs";
      ASSERT_EQ(RunCommand({"dd", "if=" + file, "of=" + volume, "bs=512", "skip=" + std::to_string(start),
                            "count=" + std::to_string(sectors), "conv=sparse", "status=none"})
                    .exitCode,
                0);
      ASSERT_EQ(RunCommand({"ntfs-3g", "-o", "ro", volume, folder}).exitCode, 0) << file;
      mounts.folders.push_back(folder);
    }
    const auto rsync = RunCommand({"rsync", "-naX", "--delete", "--checksum", "--itemize-changes",
                                   "--exclude=/System Volume Information", srcMnt + "/", tgtMnt + "/"});
    EXPECT_EQ(rsync.exitCode, 0);
    // Each difference as "missing", "extra" (on the target only) or
    // "changed" and its path, in lower case (NTFS matches names without
    // case); folder times follow the copy.
    std::set<std::string> changes;
    std::istringstream lines(rsync.out);
    for (std::string l; std::getline(lines, l);) {
      if (l.size() < 13 || l.rfind(".d..t", 0) == 0) continue;
      const std::string path = Lower(l.substr(12));
      changes.insert(l.rfind("*deleting", 0) == 0                                         ? "extra " + path
                     : l.rfind(">f+++++++++", 0) == 0 || l.rfind("cd+++++++++", 0) == 0 ? "missing " + path
                                                                                        : "changed " + path);
    }
    // The swap file, which the copy leaves out, and the guest's copy of the
    // support file; after a reconfiguration also its files and backups.
    const std::string sys = Lower(facts.systemFolder) + "/";
    std::set<std::string> expected = {"missing pagefile.sys",
                                      "extra " + sys + "system32/" + Lower(fs::path(supportFile).filename().string())};
    if (reconfigured != nullptr) {
      for (const auto &[file, member] : kInstalledDrivers) {
        expected.insert((file == std::string("system32/drivers/rvscsi.sys") ? "changed " : "extra ") + sys + Lower(file));
      }
      for (const char *file : kBackedUp) {
        expected.insert("changed " + sys + Lower(file));
        expected.insert("extra " + sys + Lower(file) + ".kiv");
      }
    }
    std::string changed;
    for (const std::string &c : changes) changed += c + "\n";
    std::string wanted;
    for (const std::string &c : expected) wanted += c + "\n";
    EXPECT_EQ(changed, wanted) << rsync.out;
    report << "tree differences (rsync --delete):\n" << (changed.empty() ? "  none\n" : changed);

    // Streams (user.*), descriptors, attributes and short names of every
    // source entry, read through ntfs-3g by name, equal on the target.
    static const char *kAttributes =
        "import os, sys\n"
        "src, tgt = sys.argv[1], sys.argv[2]\n"
        "def attrs(p):\n"
        "    names = [n for n in os.listxattr(p, follow_symlinks=False) if n.startswith('user.')]\n"
        "    names += ['system.ntfs_acl', 'system.ntfs_attrib', 'system.ntfs_dos_name']\n"
        "    out = {}\n"
        "    for n in names:\n"
        "        try: out[n] = os.getxattr(p, n, follow_symlinks=False)\n"
        "        except OSError: out[n] = None\n"
        "    return out\n"
        "checked = 0\n"
        "for root, dirs, files in os.walk(src):\n"
        "    rel = os.path.relpath(root, src)\n"
        "    if rel == 'System Volume Information' or rel.startswith('System Volume Information/'): continue\n"
        "    for name in [''] + files:\n"
        "        r = os.path.normpath(os.path.join(rel, name))\n"
        "        if r in ('pagefile.sys', '.'): continue\n"
        "        a, b = attrs(os.path.join(src, r)), attrs(os.path.join(tgt, r))\n"
        "        checked += 1\n"
        "        for n in sorted(set(a) | set(b)):\n"
        "            if a.get(n) != b.get(n): print('%s: %s differs' % (r, n))\n"
        "print('%d entries compared' % checked)\n";
    const auto attributes = RunCommand({"python3", "-c", kAttributes, srcMnt, tgtMnt});
    EXPECT_EQ(attributes.exitCode, 0);
    EXPECT_EQ(attributes.out.find(" differs"), std::string::npos) << attributes.out;
    report << "attribute differences (streams, system.ntfs_acl, _attrib, _dos_name):\n" << attributes.out;
    // The streams and short name the fixture set are among those compared.
    EXPECT_NE(RunCommand({"getfattr", "-n", "user.Zone.Identifier", tgtMnt + "/streamed.txt"}).out.find("ZoneId=3"),
              std::string::npos);
    EXPECT_NE(RunCommand({"getfattr", "-n", "system.ntfs_dos_name", tgtMnt + "/A long file name here.txt"})
                  .out.find("ALONGF~1.TXT"),
              std::string::npos);

    // The guest's copy of the support file is hidden.
    const std::string guestCopy = tgtMnt + "/" + facts.systemFolder + "/system32/" + fs::path(supportFile).filename().string();
    const auto attrib = RunCommand({"getfattr", "-e", "hex", "-n", "system.ntfs_attrib_be", guestCopy}).out;
    const size_t at = attrib.find("=0x");
    ASSERT_NE(at, std::string::npos) << guestCopy;
    EXPECT_NE(std::stoul(attrib.substr(at + 3, 8), nullptr, 16) & 0x2, 0u) << attrib;
    report << "guest copy " << fs::path(guestCopy).filename().string() << ": " << attrib.substr(at + 1, 10) << "\n";

    // The support file: AES-GCM with a PBKDF2 key, a tar of the run folder.
    const std::string opened = dir_.File("readers/support.tgz");
    const bool decrypts = kivtest::OpenSupportFile(supportFile, opened);
    EXPECT_TRUE(decrypts) << supportFile;
    // kivdecrypt, installed beside the wizard, opens it to the same archive.
    const std::string byKivdecrypt = dir_.File("readers/kivdecrypt.tgz");
    const auto kivdecrypt = RunCommand({dir_.File("install/kivdecrypt"), supportFile, byKivdecrypt});
    EXPECT_EQ(kivdecrypt.exitCode, 0) << kivdecrypt.out;
    const bool sameArchive = decrypts && ReadFile(byKivdecrypt) == ReadFile(opened);
    EXPECT_TRUE(sameArchive) << "kivdecrypt's archive differs";
    report << "installed kivdecrypt: " << (sameArchive ? "the same archive" : "DIFFERENT") << "\n";
    const std::string listing = RunCommand({"tar", "-tzf", opened}).out;
    for (const char *name : {"/cpd.log", "/cloning.log", "/volume1-SRCVOL-NTFS-"}) {
      EXPECT_NE(listing.find(name), std::string::npos) << name << " in\n" << listing;
    }
    std::error_code ec;
    fs::copy_file(supportFile, out + "/" + fs::path(supportFile).filename().string(),
                  fs::copy_options::overwrite_existing, ec);
    report << "support file " << supportFile << " (" << (decrypts ? "decrypts" : "DOES NOT DECRYPT")
           << "):\n" << listing;
    if (reconfigured != nullptr) {
      ReconfigurationReaders(srcMnt + "/" + facts.systemFolder, tgtMnt + "/" + facts.systemFolder, opened,
                             *reconfigured, report);
    }
  }

  // The copied system as the reconfiguration left it, read by independent
  // tools: the SYSTEM hive before (the source's) and after as hivexregedit
  // exports them, differing in the restored keys only, each as its key
  // file holds it; every installed driver equal to cabextract's reading of
  // its member; every backup the source's file byte for byte; the hive
  // copy and the instructions in the support file (opened as tgz); the
  // instructions naming the chosen product.
  void ReconfigurationReaders(const std::string &srcRoot, const std::string &tgtRoot, const std::string &tgz,
                              const Reconfigured &r, std::ofstream &report) {
    const std::string srcHive = srcRoot + "/system32/config/SYSTEM";
    const std::string tgtHive = FoldedEntry(tgtRoot + "/system32/config", "system");
    const auto before = rvxtest::HiveSections(srcHive), after = rvxtest::HiveSections(tgtHive);
    ASSERT_FALSE(before.empty()) << srcHive;
    ASSERT_FALSE(after.empty()) << tgtHive;
    std::vector<rvxtest::RestoredKey> restored;
    for (const auto &[file, key] : kXpAcpiRestoredKeys) {
      restored.push_back({std::string("\\ControlSet001\\") + key, rvxtest::HiveSections(r.install + "/" + file)});
      EXPECT_FALSE(restored.back().keyFile.empty()) << "key file " << file;
    }
    const std::string hiveDifferences = rvxtest::HiveDifferencesBesides(before, after, restored);
    EXPECT_EQ(hiveDifferences, "");
    report << "SYSTEM hive (hivexregedit --export, source and copy): "
           << (hiveDifferences.empty() ? "the same but for the " + std::to_string(restored.size()) +
                                             " restored keys, each as its key file holds it\n"
                                       : "DIFFERENT\n" + hiveDifferences);
    for (const auto &[file, key] : kXpAcpiRestoredKeys) report << "  ControlSet001\\" << key << " <- " << file << "\n";

    const std::string cabinet = r.install + "/ravlen_drivers.cab";
    for (const auto &[file, member] : kInstalledDrivers) {
      const auto extracted = RunCommand({"cabextract", "-q", "-p", "-F", member, cabinet});
      EXPECT_EQ(extracted.exitCode, 0) << member;
      const std::string installed = ReadFile(tgtRoot + "/" + file);
      const bool same = !extracted.out.empty() && installed == extracted.out;
      EXPECT_TRUE(same) << file << " is not " << member << " of " << cabinet;
      report << "installed " << file << ": " << (same ? "cabextract -p " + std::string(member) : "DIFFERENT") << "\n";
    }

    for (const char *file : kBackedUp) {
      const std::string path = tgtRoot + "/" + file;
      const std::string backup = FoldedEntry(fs::path(path).parent_path().string(), fs::path(path).filename().string() + ".kiv");
      const std::string original = ReadFile(srcRoot + "/" + file);
      ASSERT_FALSE(original.empty()) << file;
      const bool same = !backup.empty() && ReadFile(backup) == original;
      EXPECT_TRUE(same) << file << ".kiv does not restore the original";
      report << "backup " << file << ".kiv: " << (same ? "the original, byte for byte" : "DIFFERENT") << "\n";
    }

    // The run folder in the support file: the hive as it was, the
    // reconfiguration's log and the instructions.
    const auto member = [&](const std::string &name) {
      return RunCommand({"tar", "-xzOf", tgz, "--wildcards", "*/" + name}).out;
    };
    EXPECT_TRUE(member("system.before") == ReadFile(srcHive)) << "system.before is not the source's hive";
    const std::string log = RunCommand({"sh", "-c", "tar -xzOf \"$0\" --wildcards '*/Reconfiguration of *.log' | iconv -f UTF-16 -t UTF-8", tgz}).out;
    EXPECT_NE(log.find("------------ Reconfiguring system files ------------"), std::string::npos) << log;
    const auto instructions = RunCommand({"iconv", "-f", "UTF-16", "-t", "UTF-8", r.instructions});
    EXPECT_EQ(instructions.exitCode, 0) << r.instructions;
    const std::string productLine = "Target virtual machine product: " + r.productName + "\r\n";
    EXPECT_NE(instructions.out.find(productLine), std::string::npos)
        << "kiv_instructions.txt does not name the chosen product:\n" << instructions.out;
    EXPECT_NE(instructions.out.find("Guest OS type: Windows XP\r\n"), std::string::npos) << instructions.out;
    EXPECT_TRUE(member("kiv_instructions.txt") == ReadFile(r.instructions)) << "the support file's copy differs";
    const size_t at = instructions.out.find("Target virtual machine product: ");
    report << "kiv_instructions.txt: "
           << (at == std::string::npos ? std::string("no product line")
                                       : instructions.out.substr(at, instructions.out.find('\r', at) - at))
           << (instructions.out.find(productLine) != std::string::npos ? "" : " (NOT THE CHOSEN PRODUCT)") << "\n";
  }

  // The logical FAT32 volume, where the source has one: both cut out and
  // mounted read-only with fusefat, compared by rsync and getfattr; and
  // mtools' reading of the label and the attributes (hidden, archive) that
  // fusefat does not show; fsck.fat on the written one.
  void FatReaders(const std::string &image, const std::string &raw, const SfdiskTable &src, const SfdiskTable &tgt,
                  std::ofstream &report) {
    const auto isFat = [](const SfdiskEntry &e) { return e.number >= 5 && (e.type == "b" || e.type == "c"); };
    const auto from = std::find_if(src.entries.begin(), src.entries.end(), isFat);
    if (from == src.entries.end()) return;
    const auto to = std::find_if(tgt.entries.begin(), tgt.entries.end(),
                                 [&](const SfdiskEntry &e) { return e.number == from->number; });
    ASSERT_NE(to, tgt.entries.end()) << "no partition " << from->number << " on the target";
    const std::string srcVolume = dir_.File("readers/src.fat"), tgtVolume = dir_.File("readers/tgt.fat");
    const std::string srcMnt = dir_.File("readers/srcfat"), tgtMnt = dir_.File("readers/tgtfat");
    for (const auto &[file, entry, volume] : {std::tuple{image, *from, srcVolume}, std::tuple{raw, *to, tgtVolume}}) {
      ASSERT_EQ(RunCommand({"dd", "if=" + file, "of=" + volume, "bs=512", "skip=" + std::to_string(entry.start),
                            "count=" + std::to_string(entry.size), "conv=sparse", "status=none"})
                    .exitCode,
                0);
    }
    // mtools first, with no mount on the volumes.
    const auto mtools = [](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"});
      return RunCommand(argv);
    };
    const auto fsck = RunCommand({"fsck.fat", "-n", tgtVolume});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
    const std::string srcLabel = mtools({"mlabel", "-s", "-i", srcVolume, "::"}).out,
                      tgtLabel = mtools({"mlabel", "-s", "-i", tgtVolume, "::"}).out;
    EXPECT_NE(srcLabel.find(rvxtest::kLogicalFatLabel), std::string::npos) << srcLabel;
    EXPECT_EQ(tgtLabel, srcLabel);
    // Every entry with its attributes, as mtools reads them off the volume.
    const auto srcAttrib = mtools({"mattrib", "-i", srcVolume, "-/", "::/"}),
               tgtAttrib = mtools({"mattrib", "-i", tgtVolume, "-/", "::/"});
    EXPECT_EQ(srcAttrib.exitCode, 0) << srcAttrib.out;
    EXPECT_EQ(tgtAttrib.exitCode, 0) << tgtAttrib.out;
    EXPECT_NE(srcAttrib.out.find("H      ::/hidden.txt"), std::string::npos) << srcAttrib.out;
    // The same entries, each with its archive bit. fusefat, through which
    // the copy reads and writes FAT, shows short names without their case
    // flags and no attributes: names are compared case-folded, and the
    // hidden, system and read-only bits the copy could not carry are
    // listed in the report.
    const auto entries = [](const std::string &listing) {
      std::string names, flags;
      std::istringstream lines(listing);
      for (std::string l; std::getline(lines, l);) {
        const size_t at = l.find("::/");
        if (at == std::string::npos) continue;
        std::string name = l.substr(at);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        const std::string bits = l.substr(0, at);
        names += (bits.find('A') != std::string::npos ? "A " : "  ") + name + "\n";
        for (const char flag : bits) {
          if (flag != ' ' && flag != 'A') flags += std::string(1, flag) + " " + name + "\n";
        }
      }
      return std::pair{names, flags};
    };
    const auto [srcEntries, srcFlags] = entries(srcAttrib.out);
    const auto [tgtEntries, tgtFlags] = entries(tgtAttrib.out);
    std::string notCarried;
    std::istringstream flagLines(srcFlags);
    for (std::string l; std::getline(flagLines, l);) {
      if (tgtFlags.find(l + "\n") == std::string::npos) notCarried += "  " + l + "\n";
    }
    EXPECT_EQ(tgtEntries, srcEntries);
    report << "FAT32 volume: partition " << from->number << " / " << to->number << ", fsck.fat "
           << (fsck.exitCode == 0 ? "clean" : "FAILED") << ", label " << (tgtLabel == srcLabel ? "the same" : "DIFFERENT")
           << ", entries and archive bits (mattrib) " << (tgtEntries == srcEntries ? "the same" : "DIFFERENT") << "\n";
    if (tgtEntries != srcEntries) report << "source:\n" << srcAttrib.out << "target:\n" << tgtAttrib.out;
    report << "FAT32 attributes not carried (fusefat shows none):\n" << (notCarried.empty() ? "  none\n" : notCarried);
    // Every entry as mtools lists it off the volume: its name, size, 8.3
    // name and date must arrive (fusefat writes short names of its own and
    // months counted from 0, which the engine mends once it is off).
    struct FatEntry {
      std::string size, shortName, stamp;
    };
    const auto listing = [&](const std::string &volume) {
      std::map<std::string, FatEntry> out;
      static const std::regex kLine(R"re(^(.{8}) (.{3}) +(<DIR>|\d+) +(\d{4}-\d{2}-\d{2} +\d+:\d{2}) *(.*)$)re");
      std::istringstream lines(mtools({"mdir", "-/", "-a", "-i", volume, "::/"}).out);
      std::string folder;
      for (std::string l; std::getline(lines, l);) {
        if (l.rfind("Directory for ", 0) == 0) folder = l.substr(14);
        std::smatch m;
        if (!std::regex_match(l, m, kLine)) continue;
        std::string base = m[1].str(), ext = m[2].str();
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        if (base == "." || base == "..") continue;
        const std::string shortName = ext.empty() ? base : base + "." + ext;
        std::string name = folder + (folder.ends_with('/') ? "" : "/") + (m[5].length() > 0 ? m[5].str() : shortName);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        std::string upperShort = shortName;
        std::transform(upperShort.begin(), upperShort.end(), upperShort.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        out[name] = {m[3].str(), upperShort, m[4].str()};
      }
      return out;
    };
    const auto srcListing = listing(srcVolume), tgtListing = listing(tgtVolume);
    std::string sizes, shortNames, stamps;
    for (const auto &[name, a] : srcListing) {
      const auto b = tgtListing.find(name);
      if (b == tgtListing.end()) {
        sizes += "  missing: " + name + "\n";
        continue;
      }
      if (b->second.size != a.size) sizes += "  " + name + ": " + a.size + " -> " + b->second.size + "\n";
      if (b->second.shortName != a.shortName) shortNames += "  " + name + ": " + a.shortName + " -> " + b->second.shortName + "\n";
      if (b->second.stamp != a.stamp) stamps += "  " + name + ": " + a.stamp + " -> " + b->second.stamp + "\n";
    }
    EXPECT_FALSE(srcListing.empty());
    EXPECT_EQ(tgtListing.size(), srcListing.size());
    EXPECT_EQ(sizes, "");
    EXPECT_EQ(shortNames, "");
    EXPECT_EQ(stamps, "");
    report << "FAT32 names and sizes (mdir, " << srcListing.size() << " entries): "
           << (sizes.empty() && tgtListing.size() == srcListing.size() ? "the same\n" : "DIFFERENT\n" + sizes);
    report << "FAT32 8.3 names (mdir): " << (shortNames.empty() ? "the same\n" : "DIFFERENT\n" + shortNames);
    report << "FAT32 dates (mdir): " << (stamps.empty() ? "the same\n" : "DIFFERENT\n" + stamps);

    ReaderMounts mounts;
    for (const auto &[volume, folder] : {std::pair{srcVolume, srcMnt}, std::pair{tgtVolume, tgtMnt}}) {
      mkdir(folder.c_str(), 0700);
      const auto mounted = RunCommand({"fusefat", "-o", "ro", volume, folder});
      ASSERT_EQ(mounted.exitCode, 0) << mounted.out;
      mounts.folders.push_back(folder);
    }
    // fusefat shows the label as an empty file dated by the format; the
    // label itself is compared above.
    std::string label = srcLabel.substr(std::min(srcLabel.size(), srcLabel.find(" is ") + 4));
    label.erase(label.find_last_not_of(" \n") + 1);
    const auto rsync = RunCommand({"rsync", "-naX", "--checksum", "--itemize-changes", "--exclude=/" + label,
                                   srcMnt + "/", tgtMnt + "/"});
    EXPECT_EQ(rsync.exitCode, 0) << rsync.out;
    EXPECT_EQ(rsync.out, "");
    report << "FAT32 tree differences (rsync):\n" << (rsync.out.empty() ? "  none\n" : rsync.out);
    // Whatever fusefat exposes as attributes, read from inside each mount
    // so that the two dumps name the same paths.
    const auto dump = [](const std::string &folder) {
      return RunCommand({"sh", "-c", "cd \"$0\" && getfattr -R -d -m - . 2>&1", folder}).out;
    };
    const std::string srcDump = dump(srcMnt), tgtDump = dump(tgtMnt);
    EXPECT_EQ(tgtDump, srcDump);
    report << "FAT32 attribute dumps (getfattr): " << (tgtDump == srcDump ? "equal" : "DIFFERENT")
           << (srcDump.find("# file:") == std::string::npos ? " (fusefat exposes none)" : "") << "\n";
    if (tgtDump != srcDump) report << "source:\n" << srcDump << "target:\n" << tgtDump;
  }

  // The XP SP2 fixture with its rich tree (and, when asked, the logical
  // FAT32 volume) built at image and served on loopback; the port, 0 when
  // it could not be.
  int ServeFixture(const std::string &image, bool logicalFat32 = false) {
    return BuildFixture(image, logicalFat32) ? source_.Serve({image}) : 0;
  }
  // The same served by the installed rvxsource as a process of its own
  // (source), which the test can kill, stop and start again.
  // With smallFiles, that many small files besides.
  int ServeFixtureAsProcess(kivtest::SourceProcess &source, const std::string &image, size_t smallFiles = 0) {
    return BuildFixture(image, false, smallFiles) ? source.Start(dir_.File("install/rvxsource"), image) : 0;
  }
  // The same for a case that loses the source: the wizard waits for it to
  // answer again at most limitSeconds. The port, 0 on a failure.
  int ServeSourceToLose(kivtest::SourceProcess &source, const std::string &image, long limitSeconds,
                        size_t smallFiles = 0) {
    const int port = ServeFixtureAsProcess(source, image, smallFiles);
    const bool limited =
        plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", limitSeconds);
    EXPECT_TRUE(limited);
    return limited ? port : 0;
  }
  bool BuildFixture(const std::string &image, bool logicalFat32 = false, size_t smallFiles = 0) {
    std::string error;
    rvxtest::SourceImageOptions options;
    options.richTree = true;
    options.smallFiles = smallFiles;
    if (logicalFat32) {
      // Room behind the system volume for the logical FAT32 volume.
      options.logicalFat32 = true;
      options.diskBytes = 128ull << 20;
    }
    if (!rvxtest::BuildSourceImage(image, options, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return true;
  }
  // Next on page 11 runs the task without a box, page 12 (grabbed as
  // grabAs unless ""), Finish; the support file's path, and where the
  // instructions file is written in *instructions.
  std::string CloneAndFinish(frmWizard &w, const std::string &grabAs, std::string *instructions = nullptr) {
    {
      formstest::ScriptedAnswers none;
      formstest::Click(w.cmdNav(BTN_NEXT));
      for (const auto &b : none.Seen()) ADD_FAILURE() << "box: " << b.prompt;
    }
    EXPECT_EQ(w.State().curStep, kPageFinished);
    if (w.State().curStep != kPageFinished) return "";
    if (!grabAs.empty()) {
      EXPECT_TRUE(w.Grab(formstest::ScreenshotPath(grabAs)));
    }
    const std::string supportFile = w.State().tempRoot + "/" + w.State().sessionName + ".sup";
    if (instructions != nullptr) *instructions = w.State().tempRoot + "/" + kInstructionsFileName;
    {
      // Writing the support file and its guest copy shows no box either.
      formstest::ScriptedAnswers none;
      formstest::Click(w.cmdNav(BTN_FINISH));
    }
    return supportFile;
  }
  // Page 0, the cloning task, on to page 1.
  void ToSourceComputer(frmWizard &w) {
    w.introPage.optTaskImport.SetValue(true);
    formstest::ScriptedAnswers answers({{"disk cloning functionality was tested", forms::vbOK}});
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageSrcComputer);
  }
  // Page 1 with the source computer's address; Next.
  void Connect(frmWizard &w, int port) {
    w.srcComputerPage.txtIpAddress.SetText("127.0.0.1");
    w.srcComputerPage.txtPortNumber.SetText(std::to_string(port));
    formstest::Click(w.cmdNav(BTN_NEXT));
  }
  // Pages 0 to 6 for a clone of the first served disk into vmdk; with a
  // product (0 to 6), a clone then reconfiguration for that target
  // product, through page 8.
  void ToSummary(frmWizard &w, int port, const std::string &vmdk, int product = -1) {
    ToTargetDisk(w, port, product >= 0);
    if (HasFatalFailure()) return;
    formstest::Click(w.tgtDiskPage.optTargetType(0));
    w.tgtDiskPage.txtVmdkName.SetText(vmdk);
    EXPECT_FALSE(w.tgtDiskPage.txtSizeInMB.Text().empty()) << "the recommended size";
    formstest::ScriptedAnswers none;
    formstest::Click(w.cmdNav(BTN_NEXT));
    if (product >= 0) {
      // Page 8: the display driver and the drive letters as offered, the
      // product chosen. No service pack or hotfix is asked for an XP guest.
      ASSERT_EQ(w.State().curStep, kPageSysupOptions);
      EXPECT_EQ(w.sysupOptionsPage.chkInstallSvga.Value(), forms::vbChecked);
      EXPECT_TRUE(w.sysupOptionsPage.chkPreserveDriveLetters.Visible());
      EXPECT_EQ(w.sysupOptionsPage.chkPreserveDriveLetters.Value(), forms::vbChecked);
      formstest::Click(w.sysupOptionsPage.optProduct(product));
      EXPECT_TRUE(w.Grab(formstest::ScreenshotPath("endToEnd-page8-options")));
      formstest::Click(w.cmdNav(BTN_NEXT));
    }
    ASSERT_EQ(w.State().curStep, kPageSummary);
  }
  // Pages 0 to 3 for the first served disk.
  void ToSourceVolumes(frmWizard &w, int port) {
    ToSourceComputer(w);
    if (HasFatalFailure()) return;
    formstest::ScriptedAnswers none;
    Connect(w, port);
    ASSERT_EQ(w.State().curStep, kPageSrcDisks);
    formstest::ClickCell(w.srcDisksPage.gridDiskList, 1, 0);
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageSrcVolumes);
    EXPECT_EQ(w.importMethodPage.lblOsName.Caption().rfind("Windows XP SP2", 0), 0u) << w.importMethodPage.lblOsName.Caption();
  }
  // From page 3 to the summary for a clone into vmdk.
  void FromSourceVolumesToSummary(frmWizard &w, const std::string &vmdk) {
    formstest::ScriptedAnswers none;
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageImportMethod);
    formstest::Click(w.importMethodPage.optImportMethod(0));
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageCloningOptions);
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageTgtDisk);
    formstest::Click(w.tgtDiskPage.optTargetType(0));
    w.tgtDiskPage.txtVmdkName.SetText(vmdk);
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageSummary);
  }
  // Pages 0 to 5 for the first served disk; page 4 offers the
  // reconfiguration, taken when reconfigure is set.
  void ToTargetDisk(frmWizard &w, int port, bool reconfigure = false) {
    ToSourceVolumes(w, port);
    if (HasFatalFailure()) return;
    formstest::ScriptedAnswers none;
    // The guest's driver cache is there: the analysis offers the
    // reconfiguration on page 4 (clone only, or clone then reconfigure).
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageImportMethod);
    formstest::Click(w.importMethodPage.optImportMethod(reconfigure ? 1 : 0));
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageCloningOptions);
    EXPECT_EQ(w.CloneOnly(), !reconfigure);
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageTgtDisk);
  }

  // The finish page opens the instructions in the desktop's text viewer
  // where there is a display: none here, whatever the caller's session has.
  rvxtest::ScopedEnv display_{"DISPLAY", nullptr};
  rvxtest::ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
};

// The main job: clone into a growing virtual disk, then reconfigure the
// copy for a target product other than the one page 8 starts with.
TEST_F(EndToEnd, CloneAndReconfigureIntoAGrowingVirtualDiskThenTheReadersAgree) {
  const std::string image = dir_.File("xp.img");
  const int port = ServeFixture(image, true);
  ASSERT_GT(port, 0);
  const std::string out = Env("RVX_E2E_KEEP", dir_.File("vm").c_str());
  const std::string vmdk = out + "/srv1.vmdk";
  std::string supportFile;
  Reconfigured reconfigured{dir_.File("install"), "Ravlen Hux Server 5.0 or higher", ""};
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSummary(w, port, vmdk, 6);
    if (HasFatalFailure()) return;
    // Page 3 listed the logical FAT32 volume behind the system volume.
    ASSERT_EQ(w.srcVolumesPage.gridVolumeList.Rows(), 3);
    EXPECT_EQ(w.srcVolumesPage.gridVolumeList.TextMatrix(2, 1), rvxtest::kLogicalFatLabel);
    EXPECT_EQ(w.srcVolumesPage.gridVolumeList.TextMatrix(2, 3), "FAT32");
    EXPECT_EQ(w.srcVolumesPage.gridVolumeList.TextMatrix(2, 4), "");
    supportFile = CloneAndFinish(w, "endToEnd-page12", &reconfigured.instructions);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0) << "a mount of the run is left";
  EXPECT_EQ(kivtest::MountsBelow(scratchParent_->path()), 0);

  Readers(image, vmdk, supportFile, out, false, &reconfigured);
  EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0) << "a reader's mount is left";
  // The FAT32 source volume's used size (fusefat reports none) came from
  // its FAT: the copy's progress and the sizes rest on it.
  const std::string log = ClonedRunLog();
  const size_t at = log.find(" fs=FAT32 usedKB=");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_GT(std::stoll(log.substr(at + 17)), 64) << log.substr(at, 40);
}

// Cancel once ferry copies: the run stops with its message, ferry gone and
// nothing mounted, page 11 keeps the partial virtual disk; Next again
// completes the clone, which the readers find equal.
TEST_F(EndToEnd, CancelDuringTheCopyThenNextAgainCompletes) {
  const std::string image = dir_.File("xp.img");
  const int port = ServeFixture(image);
  ASSERT_GT(port, 0);
  const std::string vmdk = dir_.File("vm/srv1.vmdk");
  std::string supportFile;
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSummary(w, port, vmdk);
    if (HasFatalFailure()) return;
    // The operator presses Cancel as soon as the wait window says the
    // files are being copied.
    bool pressed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
      if (!pressed && wait != nullptr && wait->lblDescription.Caption().rfind("Copying files from volume", 0) == 0 &&
          wait->progressBar.Visible()) {
        pressed = true;
        // Page 11 with the wait window and the copy's progress, as the
        // operator sees them then.
        EXPECT_TRUE(GrabWithWait(w, *wait, "endToEnd-page11-copying"));
        formstest::Click(wait->cmdCancel);
      }
    });
    poll.start(1);
    {
      formstest::ScriptedAnswers answers(
          {{"File copy operation was cancelled by user", forms::vbOK, "endToEnd-copy-cancelled"}});
      formstest::Click(w.cmdNav(BTN_NEXT));
    }
    poll.stop();
    EXPECT_TRUE(pressed);
    EXPECT_EQ(w.State().curStep, kPageSummary);
    EXPECT_TRUE(fs::exists(vmdk)) << "page 11 keeps the partial virtual disk";
    EXPECT_EQ(kivtest::MountsBelow(dir_.File("drive")), 0);
    {
      // The two disks stay attached for Next; no volume of theirs stays mounted.
      std::ifstream table("/proc/self/mountinfo");
      for (std::string line; std::getline(table, line);) {
        if (line.find(" " + scratchParent_->path()) == std::string::npos) continue;
        EXPECT_NE(line.find(" - fuse.rvxdiskfs "), std::string::npos) << line;
      }
    }
    supportFile = CloneAndFinish(w, "");
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0);
  Readers(image, vmdk, supportFile, dir_.File("vm"));
}

// Not part of the test run: bench/clone_road.sh's driver of the whole road
// (--gtest_also_run_disabled_tests). The fixture, grown and filled by
// "$RVX_BENCH_FILL --fill IMAGE", is cloned as the first case clones; the
// clone's seconds go to RVX_BENCH_OUT/clone_seconds and the image stays
// there for the bench's other rows. The readers still check the clone.
TEST_F(EndToEnd, DISABLED_CloneRoadBench) {
  const std::string out = Env("RVX_BENCH_OUT", ""), fill = Env("RVX_BENCH_FILL", "");
  ASSERT_FALSE(out.empty() || fill.empty()) << "NOTICE: run by bench/clone_road.sh, which sets RVX_BENCH_OUT and RVX_BENCH_FILL";
  const std::string image = out + "/source.img";
  std::string error;
  rvxtest::SourceImageOptions options;
  options.richTree = true;
  ASSERT_TRUE(rvxtest::BuildSourceImage(image, options, &error)) << error;
  const auto filled = RunCommand({fill, "--fill", image});
  ASSERT_EQ(filled.exitCode, 0) << filled.out;
  const int port = source_.Serve({image});
  ASSERT_GT(port, 0);
  const std::string vmdk = dir_.File("vm/srv1.vmdk");
  std::string supportFile;
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSummary(w, port, vmdk);
    if (HasFatalFailure()) return;
    const auto start = std::chrono::steady_clock::now();
    supportFile = CloneAndFinish(w, "");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::ofstream(out + "/clone_seconds") << took.count() << "\n";
    if (HasFatalFailure()) return;
  }
  Readers(image, vmdk, supportFile, dir_.File("vm"));
}

// The source computer gone mid-copy (its server stopped as ferry copies):
// the run fails with a text that names the disk and the address, never the
// copy problems' "might not be serious" warning; it does not hang, and the
// run's disk mounts and their helper processes come off while the wizard is
// still open. Next again asks for the disks to be chosen again.
TEST_F(EndToEnd, SourceStoppedDuringTheCopyIsNoSuccess) {
  const std::string image = dir_.File("xp.img");
  const int port = ServeFixture(image);
  ASSERT_GT(port, 0);
  // The run waits this long for the source to answer again.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", 8));
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSummary(w, port, dir_.File("vm/srv1.vmdk"));
    if (HasFatalFailure()) return;
    bool stopped = false, said = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
      if (!stopped && wait != nullptr && wait->lblDescription.Caption().rfind("Copying files from volume", 0) == 0) {
        stopped = true;
        source_.Stop();
      }
      if (stopped && wait != nullptr && wait->lblDescription.Caption().find(" has not answered for ") != std::string::npos) {
        said = true;
      }
    });
    poll.start(0);  // at every pump: the source stops before ferry reads it
    std::vector<std::string> seen;
    forms::SetMsgBoxAnswererForTest([&](const forms::MsgBoxCall &call) {
      seen.push_back(call.prompt);
      return call.replies.front();
    });
    formstest::Click(w.cmdNav(BTN_NEXT));
    forms::SetMsgBoxAnswererForTest(nullptr);
    poll.stop();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(said) << "the wait window said the source does not answer before the run ended";
    EXPECT_EQ(w.State().curStep, kPageSummary) << "a lost source is a failed run";
    ASSERT_EQ(seen.size(), 1u) << "one box: " << (seen.empty() ? "" : seen.back());
    EXPECT_NE(seen[0].find("The source computer stopped answering: disk "), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find(" of the source computer at 127.0.0.1:" + std::to_string(port) + " can no longer be read."),
              std::string::npos)
        << seen[0];
    EXPECT_NE(seen[0].find("Volume 1 was not copied completely."), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("might not be serious"), std::string::npos);
    // Nothing of the run is mounted or running any more, the wizard open.
    kivtest::ExpectNothingLeftOf({scratchParent_->path(), dir_.File("drive")});
    {
      formstest::ScriptedAnswers answers({{kDisksReleasedText, forms::vbOK}});
      formstest::Click(w.cmdNav(BTN_NEXT));
    }
    EXPECT_EQ(w.State().curStep, kPageSummary);
    w.Unload();
  }
  EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0);
}

// Seconds since start, for the times a person waits.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The run's own folders left in the engine's scratch folder ("run-<pid>"
// and its lock): none once a run has ended.
std::vector<std::string> RunFoldersIn(const std::string &scratch) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(scratch, ec)) left.push_back(e.path().filename().string());
  return left;
}

// The source computer's server killed as the copy starts: at the first
// interval in which the copy stands still, the wait window says that the
// source at its address does not answer, that the copy goes on when it
// answers again and that Cancel stops the run. (ferry may go on a while
// after the kill with what the host had read already: until then the
// window shows the copy's progress, as it must.) Started again on the same
// port, the copy goes on and ends without a box, and the readers find the
// copy equal; the run leaves no folder of its own in the scratch folder.
TEST_F(EndToEnd, SourceKilledMidCopyIsSaidThenTheCopyGoesOnWhenItAnswersAgain) {
  const std::string image = dir_.File("xp.img");
  kivtest::SourceProcess source;
  const int port = ServeFixtureAsProcess(source, image);
  ASSERT_GT(port, 0);
  const std::string vmdk = dir_.File("vm/srv1.vmdk");
  std::string supportFile, text;
  double saidAfter = -1, saidAfterMoving = -1;
  int movingIntervals = 0;  // after the kill, before the text
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSummary(w, port, vmdk);
    if (HasFatalFailure()) return;
    std::chrono::steady_clock::time_point killedAt, lastMovingAt;
    std::string lastCaption;
    bool killed = false, restarted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
      if (wait == nullptr) return;
      const std::string caption = wait->lblDescription.Caption();
      if (!killed && caption.rfind("Copying files from volume", 0) == 0) {
        killed = true;
        killedAt = lastMovingAt = std::chrono::steady_clock::now();
        source.Kill();
      }
      // Each interval ends with its text: the copy's progress while the
      // target grew (a source that was killed answers no question), else
      // the source's silence.
      if (killed && !restarted && caption != lastCaption && caption.find("MB Copied=") != std::string::npos) {
        ++movingIntervals;
        lastMovingAt = std::chrono::steady_clock::now();
      }
      lastCaption = caption;
      if (killed && !restarted && caption.find(" has not answered for ") != std::string::npos) {
        saidAfter = SecondsSince(killedAt);
        saidAfterMoving = SecondsSince(lastMovingAt);
        text = caption;
        EXPECT_TRUE(GrabWithWait(w, *wait, "endToEnd-source-silent"));
        restarted = true;
        EXPECT_EQ(source.Start(dir_.File("install/rvxsource"), image, port), port);
      }
    });
    // At every pump of the window's events, so that each interval's text is
    // seen as it is shown.
    poll.start(0);
    supportFile = CloneAndFinish(w, "");
    poll.stop();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(restarted) << "the wait window never said the source does not answer";
  }
  std::cerr << "the wait window said the source does not answer " << saidAfter << " s after it was killed, "
            << saidAfterMoving << " s after the last of " << movingIntervals
            << " intervals that showed the copy moving:\n"
            << text << "\n";
  // Said at the end of the first interval (5 s) in which the copy stood
  // still: the copy stopped at most one interval before that, so a person
  // sees the text within about 10 s of it. The bound leaves a whole
  // interval of room for a loaded machine; the question to a killed server
  // is refused at once.
  EXPECT_LE(saidAfterMoving, 10.0);
  EXPECT_NE(text.find("The source computer 127.0.0.1:" + std::to_string(port) + " has not answered for "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("The copy goes on when it answers again; Cancel stops the run."), std::string::npos) << text;
  EXPECT_NE(text.find("Without an answer the run ends in "), std::string::npos) << text;
  ASSERT_FALSE(supportFile.empty());
  EXPECT_EQ(RunFoldersIn(scratchParent_->path()), std::vector<std::string>{}) << "the run's scratch folder is left";
  Readers(image, vmdk, supportFile, dir_.File("vm"));
}

// Connections that open the source's disk and then sit idle, in every slot
// the server has left, taken one after another on a thread of their own.
// One more waits for a slot all the time, so that whatever slot comes free
// goes to a holder, never to the run's question whether the source answers.
class SlotHolders {
 public:
  SlotHolders(int port, const std::string &device) : port_(port), open_(kNbdOpenRequestSize) {
    if (!NbdEncodeOpenRequest(device, std::span<uint8_t, kNbdOpenRequestSize>(open_.data(), open_.size()))) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (pending_ < 0 && !Knock()) break;
        if (Answered(100)) Held();
      }
    });
  }
  ~SlotHolders() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
    if (pending_ >= 0) close(pending_);
  }
  // Until no slot has been taken for two seconds: the free ones are held.
  void Settle() const {
    size_t seen = held_;
    auto since = std::chrono::steady_clock::now();
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() - since < std::chrono::seconds(2); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (held_ != seen) {
        seen = held_;
        since = std::chrono::steady_clock::now();
      }
    }
  }
  size_t Count() const { return held_; }

 private:
  // A new connection that asks to open the disk.
  bool Knock() {
    pending_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    got_ = 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (connect(pending_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(pending_, open_.data(), open_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(open_.size())) {
      return true;
    }
    close(pending_);
    pending_ = -1;
    return false;
  }
  // Whether the pending connection's open has been answered whole (and
  // well) within ms; one closed by the server knocks again.
  bool Answered(int ms) {
    pollfd p{pending_, POLLIN, 0};
    while (got_ < sizeof reply_ && poll(&p, 1, ms) == 1) {
      const ssize_t n = recv(pending_, reply_ + got_, sizeof reply_ - got_, 0);
      if (n <= 0) {
        close(pending_);
        pending_ = -1;
        return false;
      }
      got_ += static_cast<size_t>(n);
    }
    return got_ == sizeof reply_ &&
           NbdDecodeOpenReply(std::span<const uint8_t, kNbdOpenReplySize>(reply_, sizeof reply_)).status == 0;
  }
  void Held() {
    fds_.push_back(pending_);
    pending_ = -1;
    ++held_;
  }

  const int port_;
  std::vector<uint8_t> open_;
  std::vector<int> fds_;
  int pending_ = -1;
  uint8_t reply_[kNbdOpenReplySize] = {};
  size_t got_ = 0;
  std::atomic<size_t> held_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every slot of the source's server that the wizard does not hold is taken
// by a connection that opened the disk and idles, as the copy starts: a new
// connection (the run's question whether the source answers) gets no
// answer, while the copy's own reads go on. The run is not failed for that:
// it ends without a box, and the readers find the copy equal.
TEST_F(EndToEnd, ACopyThatReadsIsNotFailedWhileEverySlotOfTheSourceIsHeld) {
  const std::string image = dir_.File("xp.img");
  kivtest::SourceProcess source;
  const int port = ServeFixtureAsProcess(source, image);
  ASSERT_GT(port, 0);
  // A run that took the unanswered questions for a lost source would end
  // this long after them.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", 60));
  const std::string vmdk = dir_.File("vm/srv1.vmdk");
  std::string supportFile;
  std::unique_ptr<SlotHolders> holders;
  bool answered = true;
  std::vector<std::string> silentTexts;
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSummary(w, port, vmdk);
    if (HasFatalFailure()) return;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
      if (wait == nullptr) return;
      const std::string caption = wait->lblDescription.Caption();
      if (!holders && caption.rfind("Copying files from volume", 0) == 0) {
        holders = std::make_unique<SlotHolders>(port, image);
        holders->Settle();
        answered = engine::Core_SourceAnswers("127.0.0.1", port, 3000);
      }
      if (caption.find(" has not answered for ") != std::string::npos &&
          (silentTexts.empty() || silentTexts.back() != caption)) {
        silentTexts.push_back(caption);
      }
    });
    poll.start(1);
    supportFile = CloneAndFinish(w, "");  // fails on any box
    poll.stop();
  }
  ASSERT_TRUE(holders) << "the copy never started";
  std::cerr << holders->Count() << " connections held the slots the wizard left\n";
  for (const std::string &text : silentTexts) std::cerr << "the wait window said: " << text << "\n";
  EXPECT_GT(holders->Count(), 0u);
  EXPECT_FALSE(answered) << "a new connection was still answered: the slots were not all held";
  ASSERT_FALSE(supportFile.empty());
  holders.reset();
  Readers(image, vmdk, supportFile, dir_.File("vm"));
}

// Cancel while the source's server is stopped (it takes connections but
// answers nothing), then quitting: each is over within seconds whatever
// the source does, each under a wait window that says the disks are being
// released (the buttons off), and the quit leaves no folder of the run in
// the scratch folder.
TEST_F(EndToEnd, CancelAndQuitWhileTheSourceIsSilentAreQuickAndSaid) {
  const std::string image = dir_.File("xp.img");
  kivtest::SourceProcess source;
  const int port = ServeFixtureAsProcess(source, image);
  ASSERT_GT(port, 0);
  double cancelTook = -1, quitTook = -1;
  std::set<std::string> releasingSeen;  // "cancel", "quit": the wait window said so, the buttons off
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSummary(w, port, dir_.File("vm/srv1.vmdk"));
    if (HasFatalFailure()) return;
    std::string phase = "copy";
    bool paused = false;
    std::chrono::steady_clock::time_point pressedAt;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
      if (wait == nullptr) return;
      const std::string caption = wait->lblDescription.Caption();
      if (caption == kReleasingDisksText && !w.cmdNav(BTN_NEXT).Enabled() && !w.cmdNav(BTN_CANCEL).Enabled()) {
        releasingSeen.insert(phase);
      }
      if (!paused && caption.rfind("Copying files from volume", 0) == 0) {
        paused = true;
        source.Pause();
      } else if (paused && phase == "copy") {
        phase = "cancel";
        pressedAt = std::chrono::steady_clock::now();
        formstest::Click(wait->cmdCancel);
      }
    });
    poll.start(0);  // at every pump: the source stops before ferry reads it
    {
      formstest::ScriptedAnswers answers({{"File copy operation was cancelled by user", forms::vbOK}});
      formstest::Click(w.cmdNav(BTN_NEXT));
      cancelTook = SecondsSince(pressedAt);
    }
    ASSERT_EQ(phase, "cancel");
    EXPECT_EQ(w.State().curStep, kPageSummary);
    phase = "quit";
    const auto quitAt = std::chrono::steady_clock::now();
    {
      formstest::ScriptedAnswers none;
      formstest::Click(w.cmdNav(BTN_CANCEL));
    }
    quitTook = SecondsSince(quitAt);
    poll.stop();
    EXPECT_FALSE(w.Loaded());
  }
  std::cerr << "with the source silent, Cancel took " << cancelTook << " s and quitting " << quitTook << " s\n";
  // Cancel is seen when the copy's interval (5 s) ends, then the source is
  // asked (3 s without an answer), its disk let go, ferry stopped and the
  // volumes released (a second each): about 10 s at the most, where a
  // read waiting on the source would hold it for minutes. The quit only
  // lets go of the disks. Each bound leaves a loaded machine room.
  EXPECT_LE(cancelTook, 20.0);
  EXPECT_LE(quitTook, 15.0);
  EXPECT_EQ(releasingSeen, (std::set<std::string>{"cancel", "quit"}));
  EXPECT_EQ(RunFoldersIn(scratchParent_->path()), std::vector<std::string>{}) << "the run's scratch folder is left";
  source.Kill();
}

// The mount helpers (rvxdiskfs) of the source computer at 127.0.0.1:port:
// each one's process and folder.
std::vector<std::pair<pid_t, std::string>> SourceDiskHelpers(int port) {
  std::vector<std::pair<pid_t, std::string>> helpers;
  const std::string disk = "@127.0.0.1:" + std::to_string(port);
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    if (argv.size() < 3 || fs::path(argv[0]).filename() != "rvxdiskfs") continue;
    if (argv[argv.size() - 2].find(disk) == std::string::npos) continue;
    helpers.emplace_back(static_cast<pid_t>(std::stol(name)), argv.back());
  }
  return helpers;
}

// Runs argv (its output dropped); true when it ends within seconds. One that
// does not is left to end with what holds it, and reaped then.
bool EndsWithin(const std::vector<std::string> &argv, double seconds) {
  plat::SpawnOptions options;
  for (auto &stream : options.stdio) stream = plat::SpawnStream::Null();
  plat::SpawnedProgram program;
  if (plat::StartProgram(argv, options, &program) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(program.pid, nullptr, WNOHANG) == program.pid) return true;
    usleep(10000);
  }
  plat::ReapWhenDone(program.pid);
  return false;
}

// A window frozen well past the limit comes back when the source's mount
// helper ends (which ends every read waiting on the source): unless a box
// came within the limit and 90 s, the helper of the source at
// 127.0.0.1:port is ended and frozen says so.
std::thread EndTheHelperIfFrozen(int port, long limitSeconds, const std::atomic<bool> &boxShown,
                                 std::atomic<bool> &frozen) {
  return std::thread([port, limitSeconds, &boxShown, &frozen] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds + 90);
    while (!boxShown && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (boxShown) return;
    frozen = true;
    for (const auto &[pid, folder] : SourceDiskHelpers(port)) kill(pid, SIGKILL);
  });
}

// How the source computer is lost: killed (it refuses every connection
// from then on) or stopped (SIGSTOP: it takes connections and answers
// nothing, as a frozen machine or a network that drops packets does).
enum class Loss { kKilled, kStopped };
void PrintTo(Loss loss, std::ostream *out) { *out << (loss == Loss::kStopped ? "stopped" : "killed"); }
void Lose(kivtest::SourceProcess &source, Loss loss) {
  if (loss == Loss::kStopped) {
    source.Pause();
  } else {
    source.Kill();
  }
}

// The seconds of silence a wait window's text says; -1 when it says none.
long SilenceFigure(const std::string &caption) {
  const std::string said = " has not answered for ";
  const size_t at = caption.find(said);
  if (at == std::string::npos || caption.size() < at + said.size() + 8) return -1;
  const std::string hms = caption.substr(at + said.size(), 8);
  return std::stol(hms.substr(0, 2)) * 3600 + std::stol(hms.substr(3, 2)) * 60 + std::stol(hms.substr(6, 2));
}

// The silence figures a wait window showed: each with when it was first
// seen, in seconds from the loss.
using Figures = std::vector<std::pair<double, long>>;

// Notes the figure a caption seen `after` seconds from the loss shows; the
// figure, -1 when it shows none.
long NoteFigure(Figures &figures, const std::string &caption, double after) {
  const long figure = SilenceFigure(caption);
  if (figure >= 0 && (figures.empty() || figures.back().second != figure)) figures.emplace_back(after, figure);
  return figure;
}

// A silence counted by the clock, on a source that hangs as on one that
// refuses: each figure agrees with the time since the silence began
// (silentFrom, from the loss) within an interval, and the box comes at the
// limit plus at most one interval and one question, never before it
// (silentFromLate: how much later than the truth silentFrom may be).
void ExpectTimedByTheClock(const Figures &figures, double silentFrom, double silentFromLate, double boxAfter,
                           long limitSeconds) {
  constexpr double kIntervalSeconds = kWatchIntervalMs / 1000.0;
  constexpr double kQuestionSeconds = 3;
  // What a loaded machine adds to a figure's display and to the box.
  constexpr double kRoomSeconds = 3;
  std::cerr << "silent from " << silentFrom << " s; the box " << boxAfter << " s after the loss; figures:";
  for (const auto &[after, figure] : figures) std::cerr << " " << figure << "@" << after;
  std::cerr << "\n";
  for (const auto &[after, figure] : figures) {
    EXPECT_LE(figure, after - silentFrom + 0.5) << "said " << figure << " s at " << after << " s";
    EXPECT_GE(figure, after - silentFrom - kIntervalSeconds - kRoomSeconds)
        << "said " << figure << " s at " << after << " s";
  }
  EXPECT_GE(boxAfter - silentFrom, limitSeconds - silentFromLate) << "the limit is the person's: never cut short";
  EXPECT_LE(boxAfter - silentFrom, limitSeconds + kIntervalSeconds + kQuestionSeconds + kRoomSeconds)
      << "the box comes at the limit plus at most one interval and one question";
}

// The source computer's server lost for good as ferry starts to copy many
// small files, killed (it refuses every connection) or stopped (SIGSTOP: it
// hangs, each question waits out its bound): ferry's reads then wait on the
// source inside ntfs-3g, where no signal ends them. While the source is
// silent, programs that only look at its disk's folder (stat, realpath, ls,
// df) and a format of a volume elsewhere (mkntfs, which first checks what
// is mounted) end at once. The silence shown is the clock's: each figure
// agrees with the first within an interval. The box comes at the limit
// from the last moment the source answered or the copy moved, plus at most
// one interval and one question: the source's disk is let go first, which
// ends the reads ferry waits in, and nothing of the run is left. A window
// that froze instead is brought back after a while by ending the source's
// mount helper, and the case fails.
class SourceLostWhileFerryReads : public EndToEnd, public ::testing::WithParamInterface<Loss> {};

TEST_P(SourceLostWhileFerryReads, EndsTheRunAtTheLimit) {
  const Loss loss = GetParam();
  const std::string image = dir_.File("xp.img");
  kivtest::SourceProcess source;
  const int port = ServeFixtureAsProcess(source, image, 5000);
  ASSERT_GT(port, 0);
  // A hung source's limit is long enough that counting only the intervals'
  // waits (5 s of every 8) shows at the box.
  const long kLimitSeconds = loss == Loss::kStopped ? 24 : 10;
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", kLimitSeconds));
  // A volume elsewhere for mkntfs to format while the source is silent.
  const std::string elsewhere = dir_.File("elsewhere.ntfs");
  ASSERT_EQ(RunCommand({"truncate", "-s", "16M", elsewhere}).exitCode, 0);
  using Clock = std::chrono::steady_clock;
  Clock::time_point lostAt, boxAt;
  bool lost = false, silentSeen = false;
  Figures figures;
  std::vector<std::string> boxes;
  std::atomic<bool> boxShown{false}, frozen{false};
  std::thread watchdog, looks;
  std::vector<std::string> looksFailed;
  bool looked = false;
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSummary(w, port, dir_.File("vm/srv1.vmdk"));
    if (HasFatalFailure()) return;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
      if (wait == nullptr) return;
      const std::string caption = wait->lblDescription.Caption();
      if (!lost && caption.rfind("Copying files from volume", 0) == 0) {
        lost = true;
        lostAt = Clock::now();
        Lose(source, loss);
        watchdog = EndTheHelperIfFrozen(port, kLimitSeconds, boxShown, frozen);
      }
      if (!lost || NoteFigure(figures, caption, std::chrono::duration<double>(Clock::now() - lostAt).count()) < 0) {
        return;
      }
      if (!silentSeen) {
        silentSeen = true;
        const auto helpers = SourceDiskHelpers(port);
        EXPECT_EQ(helpers.size(), 1u) << "the source's disk has one mount helper";
        if (helpers.empty()) return;
        const std::string folder = helpers.front().second;
        looks = std::thread([&, folder] {
          const std::vector<std::vector<std::string>> programs = {
              {"stat", folder + "/p1"},
              {"stat", folder + "/disk"},
              {"realpath", folder + "/p1"},
              {"ls", "-l", folder},
              {"df", folder},
              {"mkntfs", "-Q", "-F", "-q", elsewhere}};
          for (const auto &argv : programs) {
            if (!EndsWithin(argv, 10)) looksFailed.push_back(argv[0] + " " + argv.back());
          }
          looked = true;
        });
      }
    });
    poll.start(0);  // at every pump: each text is seen as it is shown
    forms::SetMsgBoxAnswererForTest([&](const forms::MsgBoxCall &call) {
      if (!boxShown) boxAt = Clock::now();
      boxShown = true;
      boxes.push_back(call.prompt);
      return call.replies.front();
    });
    formstest::Click(w.cmdNav(BTN_NEXT));
    forms::SetMsgBoxAnswererForTest(nullptr);
    poll.stop();
    boxShown = true;
    if (watchdog.joinable()) watchdog.join();
    if (looks.joinable()) looks.join();
    ASSERT_TRUE(lost) << "the copy never started";
    EXPECT_FALSE(frozen) << "the window froze: no box within " << kLimitSeconds + 90
                         << " s of the loss, until the source's mount helper was ended";
    ASSERT_FALSE(figures.empty()) << "the wait window never said the source does not answer";
    EXPECT_EQ(w.State().curStep, kPageSummary) << "a lost source is a failed run";
    ASSERT_EQ(boxes.size(), 1u) << "one box: " << (boxes.empty() ? "" : boxes.back());
    EXPECT_NE(boxes[0].find("The source computer stopped answering: disk "), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find("Volume 1 was not copied completely."), std::string::npos) << boxes[0];
    // ferry may go on a while with what the host had read, which starts the
    // silence again: it starts where the first figure of the last silence
    // says it did.
    size_t last = 0;
    for (size_t i = 1; i < figures.size(); ++i) {
      if (figures[i].second < figures[i - 1].second) last = i;
    }
    figures.erase(figures.begin(), figures.begin() + static_cast<long>(last));
    // A figure is whole seconds, rounded down: the silence started within
    // the second before the one the first figure says, which is seen a
    // moment after it is counted.
    const double silentFrom = figures.front().first - figures.front().second - 1.0;
    std::cerr << (loss == Loss::kStopped ? "stopped" : "killed") << "; ";
    ExpectTimedByTheClock(figures, silentFrom, 2.0, std::chrono::duration<double>(boxAt - lostAt).count(),
                          kLimitSeconds);
    EXPECT_TRUE(looked);
    EXPECT_EQ(looksFailed, std::vector<std::string>{}) << "waited on the silent source";
    source.Kill();  // a stopped server, ended by its pid
    // Nothing of the run is mounted or running any more, the wizard open.
    kivtest::ExpectNothingLeftOf({scratchParent_->path(), dir_.File("drive")});
    w.Unload();
  }
  EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, SourceLostWhileFerryReads, ::testing::Values(Loss::kKilled, Loss::kStopped),
                         [](const ::testing::TestParamInfo<Loss> &info) {
                           return std::string(info.param == Loss::kStopped ? "Stopped" : "Killed");
                         });

// What a person sees of a source computer killed for good while a step
// before the copy reads it: the longest the window went without processing
// its events, when the wait window said the source does not answer and what
// it said, the boxes and when the first came, each from the kill.
struct LostSource {
  double longestGap = 0;
  double saidAfter = -1, boxAfter = -1;
  std::string said;
  Figures figures;
  std::vector<std::string> boxes;
  bool frozen = false;  // no box within the limit and 90 s: the helper was ended
};

constexpr long kLostLimitSeconds = 10;

// What the host has kept of the source computer's disk at 127.0.0.1:port
// is forgotten, so that what a step reads next comes from the source, as
// it does with a source larger than the host's memory: its volumes' trees
// walked (which cycles the file system driver's own caches), then the
// kernel's caches dropped.
void ForgetWhatTheHostRead(int port) {
  for (const auto &[pid, folder] : SourceDiskHelpers(port)) {
    std::ifstream mounts("/proc/mounts");
    for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);) {
      if (device.rfind(folder + "/p", 0) != 0) continue;
      EXPECT_TRUE(EndsWithin({"ls", "-lRa", point}, 120)) << point;
    }
  }
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Presses the button with the source's server lost for good (killed, or
// stopped) when killNow first holds, looked at at every pump of the
// window's events from the press on. A timer on the window's thread
// measures the gaps between its firings throughout; boxes are answered at
// once. A window frozen past the limit and 90 s comes back when the
// source's mount helper is ended.
LostSource PressWithTheSourceKilled(forms::CommandButton &button, kivtest::SourceProcess &source, int port,
                                    const std::function<bool(const std::string &caption)> &killNow,
                                    Loss loss = Loss::kKilled, long limitSeconds = kLostLimitSeconds) {
  using Clock = std::chrono::steady_clock;
  LostSource out;
  Clock::time_point killedAt, lastBeat = Clock::now();
  bool killed = false;
  std::atomic<bool> boxShown{false}, frozen{false};
  std::thread watchdog;
  QTimer beat, poll;
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    out.longestGap = std::max(out.longestGap, std::chrono::duration<double>(now - lastBeat).count());
    lastBeat = now;
  });
  const auto look = [&] {
    auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
    const std::string caption = wait != nullptr ? wait->lblDescription.Caption() : "";
    if (!killed && killNow(caption)) {
      killed = true;
      killedAt = Clock::now();
      Lose(source, loss);
      watchdog = EndTheHelperIfFrozen(port, limitSeconds, boxShown, frozen);
    }
    if (!killed) return;
    const double after = std::chrono::duration<double>(Clock::now() - killedAt).count();
    if (NoteFigure(out.figures, caption, after) >= 0 && out.saidAfter < 0) {
      out.saidAfter = after;
      out.said = caption;
    }
  };
  QObject::connect(&poll, &QTimer::timeout, look);
  forms::SetMsgBoxAnswererForTest([&](const forms::MsgBoxCall &call) {
    if (killed && out.boxAfter < 0) out.boxAfter = std::chrono::duration<double>(Clock::now() - killedAt).count();
    boxShown = true;
    out.boxes.push_back(call.prompt);
    return call.replies.front();
  });
  ForgetWhatTheHostRead(port);
  look();  // a kill before the press
  beat.start(50);
  poll.start(0);
  lastBeat = Clock::now();
  formstest::Click(button);
  beat.stop();
  poll.stop();
  forms::SetMsgBoxAnswererForTest(nullptr);
  boxShown = true;
  if (watchdog.joinable()) watchdog.join();
  out.frozen = frozen;
  EXPECT_TRUE(killed) << "the source was never killed";
  return out;
}

// What every such press must show: the window alive throughout, the
// silence said with the source's address, and one box that names the
// source's disk and computer and says how to go on, all within the limit
// and 10 s of the kill.
void ExpectTheLossSaid(const LostSource &lost, int port, const std::string &consequence) {
  std::cerr << "the window's longest gap " << lost.longestGap << " s; said " << lost.saidAfter
            << " s after the kill; the box " << lost.boxAfter << " s after it\n";
  EXPECT_FALSE(lost.frozen) << "the window froze until the source's mount helper was ended";
  EXPECT_LE(lost.longestGap, 1.0) << "the window's events waited";
  // Not fatal: the next case of a table still runs.
  EXPECT_GE(lost.saidAfter, 0) << "the wait window never said the source does not answer";
  EXPECT_NE(lost.said.find("The source computer 127.0.0.1:" + std::to_string(port) + " has not answered for "),
            std::string::npos)
      << lost.said;
  EXPECT_NE(lost.said.find("Cancel stops"), std::string::npos) << lost.said;
  EXPECT_EQ(lost.boxes.size(), 1u) << "one box: " << (lost.boxes.empty() ? "" : lost.boxes.back());
  if (lost.boxes.empty()) return;
  const std::string &box = lost.boxes[0];
  EXPECT_NE(box.find("The source computer stopped answering: disk "), std::string::npos) << box;
  EXPECT_NE(box.find(" of the source computer at 127.0.0.1:" + std::to_string(port) + " can no longer be read."),
            std::string::npos)
      << box;
  EXPECT_NE(box.find(consequence), std::string::npos) << box;
  EXPECT_NE(box.find("go back\r\nto the Source Disks page"), std::string::npos) << box;
  EXPECT_GE(lost.boxAfter, 0);
  EXPECT_LE(lost.boxAfter, kLostLimitSeconds + 10.0) << "the box comes within the limit and 10 s of the kill";
}

// The source killed on Source Volumes, then Next, which prepares the
// reconfiguration from the guest's files: the window stays alive, the
// silence is said and the box names the source (never a missing archive);
// its disk is let go. Started again, the person goes back to Source Disks,
// chooses the disk again and the conversion completes.
TEST_F(EndToEnd, SourceKilledOnSourceVolumesIsSaidThenChosenAgainTheConversionCompletes) {
  const std::string image = dir_.File("xp.img");
  kivtest::SourceProcess source;
  // Enough files that walking them cycles the file system driver's caches.
  const int port = ServeSourceToLose(source, image, kLostLimitSeconds, 2000);
  ASSERT_GT(port, 0);
  const std::string vmdk = dir_.File("vm/srv1.vmdk");
  std::string supportFile;
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSourceVolumes(w, port);
    if (HasFatalFailure()) return;
    const LostSource lost = PressWithTheSourceKilled(w.cmdNav(BTN_NEXT), source, port,
                                                     [](const std::string &) { return true; });
    ExpectTheLossSaid(lost, port, "The System Reconfiguration could not be prepared.");
    for (const std::string &box : lost.boxes) EXPECT_EQ(box.find("driver.cab"), std::string::npos) << box;
    EXPECT_EQ(w.State().curStep, kPageSrcVolumes);
    EXPECT_EQ(w.State().srcDisk, nullptr) << "the lost disk is let go";
    EXPECT_EQ(SourceDiskHelpers(port).size(), 0u) << "the lost disk's helper is left";
    kivtest::ExpectNothingLeftOf({scratchParent_->path(), dir_.File("drive")});

    // The source back on its port: Source Disks, the disk again, and on.
    ASSERT_EQ(source.Start(dir_.File("install/rvxsource"), image, port), port);
    {
      formstest::ScriptedAnswers none;
      formstest::Click(w.cmdNav(BTN_BACK));
      ASSERT_EQ(w.State().curStep, kPageSrcDisks);
      formstest::ClickCell(w.srcDisksPage.gridDiskList, 1, 0);
      formstest::Click(w.cmdNav(BTN_NEXT));
      ASSERT_EQ(w.State().curStep, kPageSrcVolumes);
    }
    FromSourceVolumesToSummary(w, vmdk);
    if (HasFatalFailure()) return;
    supportFile = CloneAndFinish(w, "");
  }
  ASSERT_FALSE(supportFile.empty());
  EXPECT_EQ(RunFoldersIn(scratchParent_->path()), std::vector<std::string>{}) << "the run's scratch folder is left";
  Readers(image, vmdk, supportFile, dir_.File("vm"));
}

// The source stopped (SIGSTOP) on Source Volumes, then Next: a source that
// hangs rather than refuses. Each question to it waits out its bound, and
// that time counts: the silence shown is the clock's within an interval,
// and the box comes at the limit plus at most one interval and one
// question. Next again says the disks were let go and points to Source
// Disks, never blaming the volume.
TEST_F(EndToEnd, SourceStoppedOnSourceVolumesIsTimedByTheClockThenNextPointsToSourceDisks) {
  // Long enough that counting only the intervals' waits (5 s of every 8)
  // shows on the screen and at the box.
  constexpr long kHungLimitSeconds = 20;
  const std::string image = dir_.File("xp.img");
  kivtest::SourceProcess source;
  const int port = ServeSourceToLose(source, image, kHungLimitSeconds, 2000);
  ASSERT_GT(port, 0);
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSourceVolumes(w, port);
    if (HasFatalFailure()) return;
    const LostSource lost = PressWithTheSourceKilled(
        w.cmdNav(BTN_NEXT), source, port, [](const std::string &) { return true; }, Loss::kStopped,
        kHungLimitSeconds);
    std::cerr << "stopped; the window's longest gap " << lost.longestGap << " s; ";
    EXPECT_FALSE(lost.frozen) << "the window froze until the source's mount helper was ended";
    EXPECT_LE(lost.longestGap, 1.0) << "the window's events waited";
    EXPECT_NE(lost.said.find("The source computer 127.0.0.1:" + std::to_string(port) + " has not answered for "),
              std::string::npos)
        << lost.said;
    ASSERT_FALSE(lost.figures.empty()) << "the wait window never said the source does not answer";
    // Counted from the step's start, just after the stop.
    ExpectTimedByTheClock(lost.figures, 0, 0, lost.boxAfter, kHungLimitSeconds);
    ASSERT_EQ(lost.boxes.size(), 1u) << (lost.boxes.empty() ? "" : lost.boxes.back());
    EXPECT_NE(lost.boxes[0].find("The source computer stopped answering: disk "), std::string::npos) << lost.boxes[0];
    EXPECT_NE(lost.boxes[0].find("The System Reconfiguration could not be prepared."), std::string::npos)
        << lost.boxes[0];
    EXPECT_EQ(w.State().curStep, kPageSrcVolumes);
    EXPECT_EQ(w.State().srcDisk, nullptr) << "the lost disk is let go";
    EXPECT_EQ(SourceDiskHelpers(port).size(), 0u) << "the lost disk's helper is left";

    // Next again: the disks were let go, the way on is Source Disks.
    {
      formstest::ScriptedAnswers released({{kDisksReleasedText, forms::vbOK}});
      formstest::Click(w.cmdNav(BTN_NEXT));
      EXPECT_EQ(released.Seen().size(), 1u);
    }
    EXPECT_EQ(w.State().curStep, kPageSrcVolumes);
    source.Kill();  // the stopped server, ended by its pid
    kivtest::ExpectNothingLeftOf({scratchParent_->path(), dir_.File("drive")});
    w.Unload();
  }
  EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0);
}

// The source killed on the summary page, then Next, which starts the run
// by reading the source's details: the window stays alive, the silence is
// said, the box names the source, and nothing of the run is left.
// The same with the source killed as the run formats the target, before
// ferry starts: the steps that then read the source (its root, its label,
// its size) are watched as the copy is.
TEST_F(EndToEnd, SourceKilledBeforeTheCopyIsSaidWithTheWindowAlive) {
  struct Case {
    const char *name;
    std::function<bool(const std::string &caption)> killNow;
  };
  const Case cases[] = {
      {"at the run's start", [](const std::string &) { return true; }},
      {"while the target is formatted",
       [](const std::string &caption) { return caption.rfind("Formatting volume 1", 0) == 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_.File("xp.img");
    kivtest::SourceProcess source;
    const int port = ServeSourceToLose(source, image, kLostLimitSeconds);
    ASSERT_GT(port, 0);
    const std::string vmdk = dir_.File("vm/srv1.vmdk");
    {
      frmWizard w;
      Reconfiguration reconfiguration(w);
      w.SetReconfiguration(reconfiguration);
      ASSERT_TRUE(w.Show());
      ToSummary(w, port, vmdk);
      if (HasFatalFailure()) return;
      const LostSource lost = PressWithTheSourceKilled(w.cmdNav(BTN_NEXT), source, port, c.killNow);
      ExpectTheLossSaid(lost, port, "The cloning has failed.");
      EXPECT_EQ(w.State().curStep, kPageSummary) << "a lost source is a failed run";
      EXPECT_EQ(w.State().srcDisk, nullptr) << "the lost disk is let go";
      EXPECT_EQ(SourceDiskHelpers(port).size(), 0u) << "the lost disk's helper is left";
      kivtest::ExpectNothingLeftOf({scratchParent_->path(), dir_.File("drive")});
      w.Unload();
    }
    EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0);
    std::error_code ec;
    fs::remove(vmdk, ec);
  }
}

// The refusals on the way: a source computer that does not answer, then a
// target folder too small for the copy. Each keeps its page and leaves
// nothing behind: no virtual disk file, no mount.
TEST_F(EndToEnd, UnreachableSourceAndTooSmallTargetFolderAreRefused) {
  const std::string image = dir_.File("xp.img");
  const int port = ServeFixture(image);  // its swap file counts in the used space
  ASSERT_GT(port, 0);
  // A port nothing listens on: one the system handed out and took back.
  int quiet = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    quiet = ntohs(a.sin_port);
    close(fd);
  }
  // Room for the new file itself (the disk library keeps 4 MB in reserve),
  // not for the copy.
  const std::string small = dir_.File("small");
  mkdir(small.c_str(), 0700);
  ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", small}).exitCode, 0);
  ReaderMounts mounts{{small}};
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToSourceComputer(w);
    if (HasFatalFailure()) return;
    {
      formstest::ScriptedAnswers answers(
          {{"Unable to connect. Make sure the network parameters are correct.", forms::vbOK, "endToEnd-unreachable"}});
      Connect(w, quiet);
    }
    EXPECT_EQ(w.State().curStep, kPageSrcComputer);
    formstest::Click(w.cmdNav(BTN_BACK));
    ToTargetDisk(w, port);
    if (HasFatalFailure()) return;
    formstest::Click(w.tgtDiskPage.optTargetType(0));
    w.tgtDiskPage.txtVmdkName.SetText(small + "/srv1.vmdk");
    {
      formstest::ScriptedAnswers answers(
          {{"MB of free space is required for this operation.", forms::vbOK, "endToEnd-insufficient-space"}});
      formstest::Click(w.cmdNav(BTN_NEXT));
      ASSERT_EQ(answers.Seen().size(), 1u);
      EXPECT_EQ(answers.Seen()[0].title, "Insufficient disk space");
    }
    EXPECT_EQ(w.State().curStep, kPageTgtDisk);
    EXPECT_TRUE(fs::is_empty(small)) << "no file of the refused virtual disk is left";
    EXPECT_FALSE(w.State().vmdkCreated);
    w.Unload();
  }
  EXPECT_EQ(kivtest::MountsBelow(dir_.File("drive")), 0);
  EXPECT_EQ(kivtest::MountsBelow(scratchParent_->path()), 0);
}

// ---- Disks of this computer as the target ----

// This computer's disks as the drive table names them: disk 0 a copy of the
// source (a disk with a system on it, as the host's own would be), disk 1
// blank and as large as the source.
class PhysicalTarget : public EndToEnd {
 protected:
  // The fixture served and both disks laid out; the port, 0 when not.
  int ServeWithHostDisks(const std::string &image) {
    const int port = ServeFixture(image);
    if (port == 0) return 0;
    EXPECT_EQ(RunCommand({"cp", "--sparse=always", image, host_}).exitCode, 0);
    {
      std::ofstream out(blank_, std::ios::binary);
    }
    EXPECT_EQ(truncate(blank_.c_str(), static_cast<off_t>(fs::file_size(image))), 0);
    return port;
  }
  // The chooser of page 6, its entry `pick` taken; boxes as expected.
  void Pick(frmWizard &w, int pick, std::vector<formstest::ExpectedBox> boxes) {
    formstest::Click(w.tgtDiskPage.optTargetType(1));
    formstest::WhenShown("frmRawDisk", [&](forms::Form &form) {
      formstest::Click(*form.FindControl("optRawDisk", pick));
      formstest::Click(*form.FindControl("cmdRawDiskOK"));
    });
    formstest::ScriptedAnswers answers(std::move(boxes));
    formstest::Click(w.tgtDiskPage.cmdSelectRawDisk);
  }
  static std::string Sha256(const std::string &path) { return RunCommand({"sha256sum", path}).out.substr(0, 64); }

  std::string host_ = dir_.File("host.img");
  std::string blank_ = dir_.File("disk1.img");
  rvxtest::ScopedEnv drive0_{"RVX_PHYSICAL_DRIVE_0", host_.c_str()};
  rvxtest::ScopedEnv drive1_{"RVX_PHYSICAL_DRIVE_1", blank_.c_str()};
};

// A blank disk picked in the chooser: ferry writes it without write-through
// (" -d") and with no virtual disk's folder (" -m"); the same readers find
// the disk equal to the source; the host's disk is untouched.
TEST_F(PhysicalTarget, CloneOntoABlankDiskPickedInTheChooserThenTheReadersAgree) {
  const std::string image = dir_.File("xp.img");
  const int port = ServeWithHostDisks(image);
  ASSERT_GT(port, 0);
  const std::string hostSum = Sha256(host_);
  std::string supportFile;
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToTargetDisk(w, port);
    if (HasFatalFailure()) return;
    Pick(w, 1, {});
    ASSERT_EQ(w.State().rawDiskNum, 1);
    {
      formstest::ScriptedAnswers none;
      formstest::Click(w.cmdNav(BTN_NEXT));
    }
    ASSERT_EQ(w.State().curStep, kPageSummary);
    EXPECT_FALSE(w.State().vmdkCreated);
    // Page 11 once the wait window reports the copy's progress.
    bool grabbed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
      if (!grabbed && wait != nullptr && wait->lblDescription.Caption().find("MB Copied=") != std::string::npos) {
        grabbed = true;
        EXPECT_TRUE(GrabWithWait(w, *wait, "endToEnd-page11-progress"));
      }
    });
    poll.start(1);
    supportFile = CloneAndFinish(w, "endToEnd-physical-page12");
    poll.stop();
    EXPECT_TRUE(grabbed) << "the copy's progress was shown";
    if (HasFatalFailure()) return;
  }
  Readers(image, blank_, supportFile, dir_.File("vm"), true);
  // ferry's command line as the run logged it (UTF-16LE).
  const std::string log = ClonedRunLog();
  const size_t at = log.find("argstr is: ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(" -d "), std::string::npos) << line;
  EXPECT_EQ(line.find(" -m "), std::string::npos) << line;
  EXPECT_EQ(Sha256(host_), hostSum) << "the other disk is not written";
}

// A volume of an image the host has mounted: through a read-only loop
// device from the partition's start, by ntfs-3g; undone whatever happens.
struct HostMountedVolume {
  std::string loop, folder;
  bool Mount(const std::string &image, uint64_t startSector, const std::string &at) {
    auto r = RunCommand({"losetup", "-f", "--show", "-r", "-o", std::to_string(startSector * 512), image});
    if (r.exitCode != 0) return false;
    loop = r.out.substr(0, r.out.find('\n'));
    mkdir(at.c_str(), 0700);
    if (RunCommand({"ntfs-3g", "-o", "ro", loop, at}).exitCode != 0) return false;
    folder = at;
    return true;
  }
  ~HostMountedVolume() {
    if (!folder.empty()) RunCommand({"umount", folder});
    if (!loop.empty()) RunCommand({"losetup", "-d", loop});
  }
};

// The host's own disk as the target (the drive table's disk 0, once marked
// as the disk the host runs from, once holding a volume the host has
// mounted), however chosen: page 6 refuses it, and so does the cloning run
// when handed it; not a byte of it changes.
TEST_F(PhysicalTarget, TheHostsBootDiskIsRefusedOnPage6AndByTheRun) {
  const std::string image = dir_.File("xp.img");
  const int port = ServeWithHostDisks(image);
  ASSERT_GT(port, 0);
  const std::string hostSum = Sha256(host_);
  HostMountedVolume hostVolume;
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ToTargetDisk(w, port);
    if (HasFatalFailure()) return;
    struct Mark {
      const char *what;
      std::function<void()> apply;
      const char *runRefusal;
      std::string grabPrefix;
    };
    const Mark marks[] = {
        {"marked as the host's boot disk", [&] { w.State().hostBootDisk = 0; }, "this computer's boot disk",
         "endToEnd-host-disk"},
        {"a volume of it mounted by the host",
         [&] {
           w.State().hostBootDisk = -1;
           ASSERT_TRUE(hostVolume.Mount(host_, ReadTable(host_).entries.at(0).start, dir_.File("host-volume")))
               << "NOTICE: needs a loop device and ntfs-3g";
         },
         "one of its file systems is mounted on this computer", "endToEnd-host-volume"},
    };
    struct Way {
      const char *how;
      std::function<void()> choose;
    };
    const Way ways[] = {
        {"picked in the chooser",
         [&] { Pick(w, 0, {{"The selected disk appears to be already initialized", forms::vbOK}}); }},
        {"stored as the page's selection", [&] { ShowSelectedRawDisk(w.tgtDiskPage, 0, w.State().rawDiskMB); }},
        {"with the partition editor chosen",
         [&] {
           Pick(w, 0, {{"The selected disk appears to be already initialized", forms::vbOK}});
           w.tgtDiskPage.chkEditPartitions.SetValue(forms::vbChecked);
         }},
    };
    for (const Mark &m : marks) {
      SCOPED_TRACE(m.what);
      m.apply();
      if (HasFatalFailure()) return;
      for (const Way &way : ways) {
        SCOPED_TRACE(way.how);
        way.choose();
        ASSERT_EQ(w.State().rawDiskNum, 0);
        {
          const std::string grabAs = &way == &ways[0] ? m.grabPrefix + "-refused" : "";
          formstest::ScriptedAnswers answers({{"It cannot be the target of a clone.", forms::vbOK, grabAs}});
          formstest::Click(w.cmdNav(BTN_NEXT));
        }
        EXPECT_EQ(w.State().curStep, kPageTgtDisk);
        EXPECT_EQ(w.State().tgtDisk, nullptr) << "never opened for writing";
        EXPECT_EQ(w.State().tgtLayout, nullptr);
        w.tgtDiskPage.chkEditPartitions.SetValue(forms::vbUnchecked);
      }
      // The run handed the disk all the same checks again before the
      // first write.
      ASSERT_FALSE(w.State().sessionDir.empty());
      auto locator = engine::CreateKse2Locator();
      auto disk = locator->GetDisk(0);
      ASSERT_NE(disk, nullptr);
      const engine::KseLayout layout = w.State().srcDisk->Layout();
      CloneOptions options;
      options.targetIsFile = false;
      {
        formstest::ScriptedAnswers answers({{m.runRefusal, forms::vbOK, m.grabPrefix + "-run-refused"}});
        EXPECT_FALSE(CloneToDisk(w.State(), nullptr, *locator, disk, layout, "", options));
        ASSERT_EQ(answers.Seen().size(), 1u);
        EXPECT_EQ(answers.Seen()[0].prompt.rfind("The target disk cannot be written:", 0), 0u);
      }
    }
    w.Unload();
  }
  EXPECT_EQ(Sha256(host_), hostSum);
}

}  // namespace
