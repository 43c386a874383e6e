// Helpers of the link, chain and frame tests: a started library per test,
// the I/O handles behind an open disk's flat extents (so a test I/O manager
// can take them over), descriptor reading and whole-disk transfers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/flatExtent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "test/support/diskfixture.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"
#include "test/support/testiomgr.h"

namespace chaintest {

// The I/O handles of every flat extent of every link, top link first.
inline std::vector<AIOMgrHandle *> FlatHandles(DiskChain *chain) {
  std::vector<AIOMgrHandle *> handles;
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    for (DiskLinkExtent *r = n->link->extents; r != nullptr; r = r->next) {
      if (r->extent->ops == &kFlatExtentOps) {
        handles.push_back(FlatExtent_IOHandle(r->extent));
      }
    }
  }
  return handles;
}

inline void AdoptAll(DiskChain *chain, rvxtest::TestIOMgr &mgr) {
  for (AIOMgrHandle *h : FlatHandles(chain)) mgr.Adopt(h);
}

// The value of key= in a descriptor file ("" when absent).
inline std::string DescriptorValue(const std::string &path, const std::string &key) {
  std::string text = rvxtest::TempDir::Read(path);
  size_t at = 0;
  while ((at = text.find(key + "=", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      size_t end = text.find('\n', at);
      return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    }
    at++;
  }
  return "";
}

using disklibtest::Completions;

// The expected content of sectors [start, start + n) of a pattern disk.
inline std::string Pattern(uint64_t start, uint64_t n, uint32_t seed = 0) {
  std::string s;
  for (uint64_t i = 0; i < n; i++) s += rvxtest::SectorPattern(start + i, seed);
  return s;
}

// A started library for each test; whatever a test leaves open is closed
// by the last DiskLib_Exit.
class StartedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DiskLib_Init());
    savedOptions_ = gDiskLibOptions;
  }
  void TearDown() override {
    gDiskLibOptions = savedOptions_;
    DiskLib_Exit();
  }

  DiskLibHandle *Open(const std::string &path, DiskLibOpenFlags flags = 0) {
    DiskLibHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &h);
    EXPECT_EQ(err, DISKLIB_SUCCESS) << DiskLib_Err2Text(err);
    return h;
  }

  DiskLibError Read(DiskLibHandle *h, uint64_t start, uint64_t n, std::string *out) {
    out->assign(n * 512, '\x55');
    return DiskLib_Read(h, start, n, out->data(), nullptr, nullptr);
  }

  DiskLibError Write(DiskLibHandle *h, uint64_t start, const std::string &data) {
    std::string copy = data;
    return DiskLib_Write(h, start, copy.size() / 512, copy.data(), nullptr, nullptr);
  }

  rvxtest::TempDir dir_;
  DiskLibOptions savedOptions_{};
};

}  // namespace chaintest
