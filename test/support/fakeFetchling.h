// An in-process stand-in for the fetchling block-list helper: installed as
// the helper runner, it answers GetBlockList with the map text a test gave
// for a path, and Renew and Release with the results the test chose, and
// records every command line it was given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rvxtest {

class FakeFetchling {
 public:
  FakeFetchling();  // installs itself (one at a time)
  ~FakeFetchling();
  FakeFetchling(const FakeFetchling &) = delete;
  FakeFetchling &operator=(const FakeFetchling &) = delete;

  // GetBlockList of path prints "Handle: 0x1 0x<handle>" then text.
  void SetMap(const std::string &path, const std::string &text, uint64_t handle = 0x5eed);
  // GetBlockList of path prints exactly output (no handle line added).
  void SetRawAnswer(const std::string &path, const std::string &output);
  void SetRenewResult(int32_t result) { renewResult_ = result; }
  void SetReleaseResult(int32_t result) { releaseResult_ = result; }

  const std::vector<std::vector<std::string>> &Calls() const { return calls_; }
  int CountCalls(const std::string &verb) const;

 private:
  static bool Run(const std::vector<std::string> &argv, size_t maxOutput, std::string *output);
  std::map<std::string, std::string> answers_;
  std::vector<std::vector<std::string>> calls_;
  int32_t renewResult_ = 0;
  int32_t releaseResult_ = 0;
};

// Map text for a disk path: the header, then one mapping line per range
// {offset, length, lun id, lun number, lun offset}, then the properties.
struct FakeMapRange {
  uint64_t offset, length;
  std::string lunId;
  int32_t lunNumber;
  uint64_t lunOffset;
};
std::string FakeMapText(const std::string &path, uint64_t size,
                        const std::vector<FakeMapRange> &ranges,
                        const std::vector<std::pair<std::string, std::string>> &properties = {});

}  // namespace rvxtest
