// An importer engine of the tests' own for the disk chooser: host disks by
// number, each present with a geometry and partition facts, refused with an
// engine error, or unreadable once found. Everything else it is asked
// fails.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/engine/engine.h"

namespace kivtest {

// Describes one disk the locator knows. The defaults give a 1024/255/63 geometry, no partitions
// and a zero signature. A nonzero refusedWith makes GetDisk throw that number. unreadable lets
// GetDisk succeed, but then each partition or geometry getter throws; DevNum still answers.
struct FakeDiskSpec {
  long cylinders = 1024, heads = 255, sectors = 63;
  long recPartitions = 0;
  uint32_t signature = 0;
  long refusedWith = 0;     // GetDisk throws this error number instead
  bool unreadable = false;  // found, but its facts cannot be read
};

// The disk GetDisk hands out. It keeps its own copy of the spec, and only the partition count,
// signature and geometry can be read from it.
class FakeDisk : public engine::IKseDisk2 {
 public:
  FakeDisk(long number, FakeDiskSpec spec) : number_(number), spec_(spec) {}
  // Each fact getter calls Check first, so an unreadable disk fails on the first fact read rather
  // than when it is found.
  long RecPartitions() override { Check(); return spec_.recPartitions; }
  uint32_t Signature() override { Check(); return spec_.signature; }
  long Heads() override { Check(); return spec_.heads; }
  long Cylinders() override { Check(); return spec_.cylinders; }
  long SectorsPerTrack() override { Check(); return spec_.sectors; }
  long DevNum() override { return number_; }
  // The members these tests don't need throw through Unused. Because Unused is [[noreturn]], the
  // non-void ones may end without a return statement.
  void InitializeMbr(long) override { Unused(); }
  void SetSignature(uint32_t) override { Unused(); }
  long WinPartitions() override { Unused(); }
  std::shared_ptr<engine::IKseVolumeList> Volumes() override { Unused(); }
  long ActPartition() override { Unused(); }
  void ResetLayout() override { Unused(); }
  engine::KseLayout Layout() override { Unused(); }
  void ApplyLayout(const engine::KseLayout &, long) override { Unused(); }
  long LdmPartitions() override { Unused(); }

 private:
  // Throws a kEngineErrFailed error for an unreadable spec and otherwise returns without effect.
  void Check() {
    if (spec_.unreadable) throw engine::EngineError(engine::kEngineErrFailed, "FakeDisk", "device I/O error");
  }
  [[noreturn]] static void Unused() {
    throw engine::EngineError(engine::kEngineErrFailed, "FakeDisk", "not used by these tests");
  }
  long number_;
  FakeDiskSpec spec_;
};

// A locator whose only working call is GetDisk; every other member throws a kEngineErrFailed error
// through Unused.
class FakeLocator : public engine::IKse2Locator {
 public:
  explicit FakeLocator(std::map<long, FakeDiskSpec> disks) : disks_(std::move(disks)) {}
  // A number is appended before it is looked up, so numbers that were not found or were refused
  // are listed too, in the order they were asked for.
  std::vector<long> asked;  // the numbers GetDisk was asked for

  // For example, with a spec {refusedWith = 5} at number 2, GetDisk(2) records 2 and throws error
  // 5. A number missing from the map throws kEngineErrNotFound. Any other number returns a new
  // FakeDisk built from its spec.
  std::shared_ptr<engine::IKseDisk2> GetDisk(long number) override {
    asked.push_back(number);
    auto it = disks_.find(number);
    if (it == disks_.end()) {
      throw engine::EngineError(engine::kEngineErrNotFound, "Kse2Locator", "no such disk");
    }
    // Refusal is checked here, before any fact is read, so a spec that is both refused and
    // unreadable always throws refusedWith and never the I/O error.
    if (it->second.refusedWith != 0) {
      throw engine::EngineError(it->second.refusedWith, "Kse2Locator", "disk not eligible");
    }
    return std::make_shared<FakeDisk>(number, it->second);
  }
  std::shared_ptr<engine::IKseVolume2> GetVolume(const std::string &) override { Unused(); }
  std::shared_ptr<engine::IKseRemoteComputer> ConnectComputer(const std::string &, long) override { Unused(); }
  long Sleep(long) override { Unused(); }
  void CreateVirtualDisk(const std::string &, long, const std::string &, long) override { Unused(); }
  std::shared_ptr<engine::IKseProcess2> StartProcess(const std::string &, const std::string &,
                                                     const std::string &, long) override { Unused(); }
  std::string GetLink(long) override { Unused(); }
  std::string ReadRootInfo(const std::string &) override { Unused(); }
  void ApplyRootInfo(const std::string &, const std::string &) override { Unused(); }
  std::string GetVersionString() override { Unused(); }
  void EncryptFile(const std::string &, const std::string &, const std::string &) override { Unused(); }
  void PreserveDriveLetter(long, const std::string &, uint32_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) override { Unused(); }
  std::shared_ptr<engine::IKseProcess2> StartProcessEx(const std::string &, const std::string &,
                                                       const std::string &, const std::string &,
                                                       const std::string &, const std::string &,
                                                       long) override { Unused(); }
  std::string GetFileVersionString(const std::string &, const std::string &) override { Unused(); }
  void PreserveSystemDriveLetter(long, const std::string &, const std::string &, uint32_t, uint64_t,
                                 uint64_t) override { Unused(); }

 private:
  [[noreturn]] static void Unused() {
    throw engine::EngineError(engine::kEngineErrFailed, "FakeLocator", "not used by these tests");
  }
  // Keyed by disk number and fixed at construction; GetDisk only reads it.
  std::map<long, FakeDiskSpec> disks_;
};

}  // namespace kivtest
