// DiskLib_Check and DiskLib_Repair over hosted sparse disks: the sparse
// extent's slots reach the hosted checker, the report gathers what every
// link found, and repair works from it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/disklib/diskLibCheck.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/test/chainTestUtil.h"

namespace {

struct ReportDeleter {
  void operator()(DiskLibCheckReport *r) const { DiskLib_FreeCheckReport(r); }
};
using Report = std::unique_ptr<DiskLibCheckReport, ReportDeleter>;

class CheckTest : public chaintest::StartedLibrary {
 protected:
  std::string MakeSparse(const std::string &name) {
    std::string path = dir_.File(name);
    DiskLibCreateParams p{};
    p.adapterType = DISK_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    p.fileName = path.c_str();
    p.capacity = 8192;
    p.grainSize = 128;
    EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
    DiskLibHandle *h = Open(path);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(Write(h, 300, std::string(512 * 10, 'd')), DISKLIB_SUCCESS);
    EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    return path;
  }

  Report Check(const std::string &path) {
    DiskLibCheckReport *report = nullptr;
    EXPECT_EQ(DiskLib_Check(path.c_str(), nullptr, &report), DISKLIB_SUCCESS);
    return Report(report);
  }
};

TEST_F(CheckTest, AHostedDiskTheLibraryWroteChecksClean) {
  std::string path = MakeSparse("a.vmdk");
  Report report = Check(path);
  ASSERT_NE(report, nullptr);
  EXPECT_FALSE(report->needsRepair);
  EXPECT_EQ(report->results, nullptr);
}

// Three bytes past the last grain reach the hosted checker through the
// sparse extent's slot, and repair through the report cuts exactly those.
TEST_F(CheckTest, ExcessBytesOfAHostedDiskAreFoundAndCut) {
  std::string path = MakeSparse("a.vmdk");
  uint64_t size = std::filesystem::file_size(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write("xyz", 3);
  }
  Report report = Check(path);
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->needsRepair);
  EXPECT_FALSE(report->unrepairable);
  ASSERT_NE(report->results, nullptr);
  EXPECT_EQ(DiskLib_Repair(path.c_str(), nullptr, report.get()), DISKLIB_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(path), size);
  Report again = Check(path);
  EXPECT_FALSE(again->needsRepair);
  DiskLibHandle *h = Open(path, DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(h, nullptr);
  std::string data;
  ASSERT_EQ(Read(h, 300, 10, &data), DISKLIB_SUCCESS);
  EXPECT_EQ(data, std::string(512 * 10, 'd'));
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
}

// A disk whose check found nothing is not opened for writing by Repair.
TEST_F(CheckTest, RepairOfACleanReportTouchesNothing) {
  std::string path = MakeSparse("a.vmdk");
  Report report = Check(path);
  std::string before = rvxtest::TempDir::Read(path);
  EXPECT_EQ(DiskLib_Repair(path.c_str(), nullptr, report.get()), DISKLIB_SUCCESS);
  EXPECT_EQ(rvxtest::TempDir::Read(path), before);
}

// Flag bits the extent does not implement (compressed grains 0x10000,
// markers 0x20000, anything unknown) change how grains are stored: the disk
// is refused with a clear error, and its check does not call it clean.
TEST_F(CheckTest, UnimplementedHeaderFlagsRefuseOpenAndCheck) {
  for (uint32_t flags : {0x10003u, 0x20003u, 0x30001u, 0x8u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(flags);
    std::string path = MakeSparse("f.vmdk");
    {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      char le[4] = {static_cast<char>(flags), static_cast<char>(flags >> 8),
                    static_cast<char>(flags >> 16), static_cast<char>(flags >> 24)};
      f.seekp(8);
      f.write(le, 4);
    }
    rvxtest::LogCapture log;
    for (DiskLibOpenFlags mode : {DiskLibOpenFlags{0}, DiskLibOpenFlags{DISKLIB_OPEN_READ_ONLY}}) {
      DiskLibHandle *h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), mode, nullptr, &h);
      EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_NOTSUPPORTED) << DiskLib_Err2Text(err);
      EXPECT_EQ(h, nullptr);
    }
    EXPECT_TRUE(log.Contains("Unsupported header flags"));
    DiskLibCheckReport *report = nullptr;
    DiskLibError err = DiskLib_Check(path.c_str(), nullptr, &report);
    EXPECT_TRUE(DiskLib_IsFailure(err) || (report != nullptr && report->needsRepair));
    DiskLib_FreeCheckReport(report);
    std::filesystem::remove(path);
  }
}

}  // namespace
