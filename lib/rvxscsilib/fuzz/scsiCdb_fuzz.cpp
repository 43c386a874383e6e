// ExecuteCdb with any command block, any buffer length and any data: one
// emulated disk for the run, opened through the front door as a host does.
// Input: byte 0 the CDB length (0 to 16), then the CDB, then two bytes of
// buffer length (at most 64 KiB), then the data a write carries.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/rvxscsilib/rvxScsiLib.h"

namespace {

RvxScsiLibHandle *FuzzDevice() {
  static RvxScsiLibHandle *handle = [] () -> RvxScsiLibHandle * {
    char folder[] = "/tmp/scsiCdbFuzz.XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    std::string base(folder);
    // The configuration store's folders live in the run's own folder.
    setenv("RVX_REGISTRY_DIR", (base + "/registry").c_str(), 0);
    setenv("RVX_COMMON_APPDATA", (base + "/common").c_str(), 0);
    setenv("RVX_USER_APPDATA", (base + "/user").c_str(), 0);
    const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
    api->Init(1);
    std::string path = base + "/fuzz.vmdk";
    DiskLibCreateParams p{};
    p.adapterType = 1;
    p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    p.fileName = path.c_str();
    p.capacity = 4096;
    p.grainSize = 128;
    if (DiskLib_IsFailure(DiskLib_Create(&p, nullptr, nullptr))) abort();
    RvxScsiLibHandle *h = nullptr;
    if (api->OpenDevice(path.c_str(), 0, 0, &h) != 0) abort();
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  RvxScsiLibHandle *h = FuzzDevice();
  const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
  size_t cdbLen = data[0] % 17;
  if (size < 1 + cdbLen + 2) return 0;
  // The CDB in a buffer of exactly its length, so a read past it is caught.
  std::vector<uint8_t> cdb(data + 1, data + 1 + cdbLen);
  uint32_t bufLen = (uint32_t{data[1 + cdbLen]} << 8 | data[2 + cdbLen]) * 2;
  std::vector<uint8_t> buf(bufLen);
  size_t rest = size - (3 + cdbLen);
  if (rest > 0 && bufLen > 0) memcpy(buf.data(), data + 3 + cdbLen, rest < bufLen ? rest : bufLen);
  uint8_t status = 0xFF;
  uint32_t ioLen = 0xFFFFFFFF;
  api->ExecuteCdb(h, cdbLen ? cdb.data() : nullptr, static_cast<unsigned>(cdbLen),
                  bufLen ? buf.data() : nullptr, bufLen, &status, &ioLen);
  if (ioLen > bufLen) abort();
  if (status != 0 && status != 2 && status != 0x18) abort();
  return 0;
}
