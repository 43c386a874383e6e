// Fuzzes the cabinet-header scan and the copy on inputs held in memory; the
// first bytes choose a virtual size so that window boundaries are reached
// without large inputs.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/peeler/peeler.h"

namespace {

// Presents the fuzz bytes as a file of size total_ with the real bytes placed at at_ and zeros
// everywhere else, so a few bytes can sit at any offset without a large buffer. A read clips only
// at total_, so it is never short before the end.
class MemInput final : public peeler::Input {
 public:
  MemInput(const uint8_t *data, size_t size, uint64_t placeAt, uint64_t virtualSize)
      : data_(data), size_(size), at_(placeAt), total_(virtualSize) {}
  uint64_t Size() const override { return total_; }
  int64_t ReadAt(uint64_t offset, void *buffer, size_t count) override {
    if (offset >= total_) return 0;
    if (count > total_ - offset) count = static_cast<size_t>(total_ - offset);
    auto *out = static_cast<uint8_t *>(buffer);
    // Zeros are written first, and then only the overlap with the real bytes is copied in. For
    // example, at_ = 1048570, size_ = 10, offset = 1048560, count = 20 gives lo = 1048570 and hi =
    // 1048580, so 10 bytes land at out + 10.
    memset(out, 0, count);
    uint64_t lo = offset > at_ ? offset : at_;
    uint64_t hi = offset + count < at_ + size_ ? offset + count : at_ + size_;
    if (lo < hi) memcpy(out + (lo - offset), data_ + (lo - at_), hi - lo);
    return static_cast<int64_t>(count);
  }

 private:
  const uint8_t *data_;
  size_t size_;
  uint64_t at_;
  uint64_t total_;
};

class MemOutput final : public peeler::Output {
 public:
  std::string data;
  int64_t Write(const void *p, size_t count) override {
    data.append(static_cast<const char *>(p), count);
    return static_cast<int64_t>(count);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The data sits just before a window boundary or at the start.
  const uint64_t at = (data[0] & 1) ? peeler::kWindowSize - (data[1] % 64) : 0;
  // The two control bytes are dropped, so data now holds exactly the bytes placed at `at`.
  data += 2;
  size -= 2;
  // The real bytes end the input, so the zeros only come before them. For example, data[0] odd and
  // data[1] = 10 give at = 1048566, and a header at the start of data crosses the boundary at
  // 1048576.
  MemInput in(data, size, at, at + size);
  // The window is kept across runs at the kBufferSize that FindCabinet requires.
  static std::vector<uint8_t> window(peeler::kBufferSize);
  uint64_t offset = 0;
  if (peeler::FindCabinet(in, window, &offset) != peeler::ScanResult::kFound) return 0;
  // A hit must lie inside the real bytes with its whole header present, because the zero bytes
  // before `at` cannot hold the signature.
  if (offset < at || offset + peeler::kHeaderSize >= at + size + 1) __builtin_trap();
  if (!peeler::IsCabinetHeader(data + (offset - at))) __builtin_trap();
  // Nothing before the hit may be a header.
  for (uint64_t o = at; o < offset; ++o) {
    // This uses the same strict bound as FindCabinet: a header that ends exactly at the end of the
    // input is not a candidate.
    if (o + peeler::kHeaderSize < at + size && peeler::IsCabinetHeader(data + (o - at)))
      __builtin_trap();
  }
  MemOutput out;
  FILE *sink = fopen("/dev/null", "w");
  int rc = peeler::CopyCabinet(in, offset, out, window, sink);
  if (sink) fclose(sink);
  // MemInput never fails and MemOutput takes every byte. So the copy must be the stated size
  // clipped to what lies from offset to the end. For example, stated 500 with 300 present means
  // 300 bytes copied and a result other than kExitCopied.
  const uint64_t stated = peeler::CabinetSize(data + (offset - at));
  const uint64_t present = at + size - offset;
  if (out.data.size() != (stated < present ? stated : present)) __builtin_trap();
  if (memcmp(out.data.data(), data + (offset - at), out.data.size()) != 0) __builtin_trap();
  if ((rc == peeler::kExitCopied) != (stated <= present)) __builtin_trap();
  return 0;
}
