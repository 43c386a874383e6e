// ExecuteCdb with any command block, any buffer length and any data on
// three emulated CD-ROMs opened through the front door as a host does: one
// over a small image, one over a host drive and one passing commands
// through to it, the drive being a small stand-in whose answers come from
// the input as well.
// Input: byte 0 the CDB length (0 to 16; bits 5-6 pick the device), then
// the CDB, then two bytes of buffer length (at most 128 KiB), then the
// data a write carries, which is also what the drive answers with.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/rvxscsilib/rvxScsiLib.h"
#include "os/opticalDrive.h"

namespace {

const uint8_t *gAnswer = nullptr;
size_t gAnswerLen = 0;

// A drive whose every answer is made of the current input's bytes.
class FuzzDrive final : public plat::OpticalDrive {
 public:
  int CheckMedium(uint32_t *generation) override {
    *generation = Byte(0) & 1;
    return Byte(1) & 1 ? ENOMEDIUM : 0;
  }
  int ReadToc(plat::OpticalToc *toc) override {
    toc->firstTrack = Byte(2);
    toc->lastTrack = Byte(3);
    toc->entries.clear();
    for (size_t i = 0; i < Byte(4) % 8; ++i) {
      toc->entries.push_back({Byte(5 + i), Byte(6 + i), Byte(7 + i), Byte(8 + i), Byte(9 + i)});
    }
    return Byte(5) == 0xEE ? EIO : 0;
  }
  int ReadQChannel(plat::OpticalQChannel *q) override {
    q->audioStatus = Byte(6);
    q->adrControl = Byte(7);
    q->track = Byte(8);
    return 0;
  }
  int PlayMsf(const uint8_t *, const uint8_t *) override { return Byte(9) & 1 ? EIO : 0; }
  int PauseResume(bool) override { return 0; }
  int StopAudio() override { return 0; }
  int Eject() override { return 0; }
  int Load() override { return 0; }
  int LockDoor(bool) override { return 0; }
  int Capacity(uint64_t *bytes) override {
    *bytes = uint64_t{Byte(10)} * 2048 + Byte(11);
    return 0;
  }
  int Read(uint64_t, void *buf, size_t length, size_t *got) override {
    *got = Byte(12) & 1 ? length / 2 : length;
    memset(buf, Byte(13), *got);
    return 0;
  }
  int ReadAudio(uint32_t, uint8_t *buf) override {
    memset(buf, 0, 2352);
    return 0;
  }
  int MaxTransfer(uint32_t *bytes) override {
    *bytes = uint32_t{Byte(14)} * 512;
    return 0;
  }
  int SendCommand(plat::OpticalSgRequest *req) override {
    req->status = Byte(15);
    req->senseLen = Byte(16);
    for (size_t i = 0; i < sizeof req->sense; ++i) req->sense[i] = Byte(17 + i);
    req->residual = uint32_t{Byte(18)} << 8 | Byte(19);
    if (req->data != nullptr) memset(req->data, Byte(20), req->length);
    return Byte(21) == 0xEE ? EIO : 0;
  }
  int LockVolume() override { return 0; }
  void UnlockVolume() override {}

 private:
  static uint8_t Byte(size_t i) { return gAnswerLen == 0 ? 0 : gAnswer[i % gAnswerLen]; }
};

std::unique_ptr<plat::OpticalDrive> FuzzOpen(const std::string &, bool, int *error) {
  *error = 0;
  return std::make_unique<FuzzDrive>();
}

const std::vector<std::pair<std::string, std::string>> kDrives = {{"E:", "/dev/sr90"},
                                                                  {"F:", "/dev/sg90"}};

RvxScsiLibHandle *FuzzDevice(int which) {
  static RvxScsiLibHandle *handles[3] = {};
  static bool made = [] {
    char folder[] = "/tmp/cdromPacketFuzz.XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    std::string base(folder);
    // The configuration store's folders live in the run's own folder.
    setenv("RVX_REGISTRY_DIR", (base + "/registry").c_str(), 0);
    setenv("RVX_COMMON_APPDATA", (base + "/common").c_str(), 0);
    setenv("RVX_USER_APPDATA", (base + "/user").c_str(), 0);
    const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
    api->Init(1);
    // 5 whole sectors and a partial one.
    std::string path = base + "/fuzz.iso";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    for (int i = 0; i < 5 * 2048 + 100; ++i) fputc(i & 0xFF, f);
    fclose(f);
    plat::SetOpticalDrivesForTest(&kDrives, FuzzOpen);
    const std::string names[3] = {path, "E:", "/dev/sg90"};
    for (int i = 0; i < 3; ++i) {
      if (api->OpenDevice(names[i].c_str(), RVXSCSILIB_KIND_CDROM, 0, &handles[i]) != 0) abort();
    }
    return true;
  }();
  (void)made;
  return handles[which % 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  RvxScsiLibHandle *h = FuzzDevice((data[0] >> 5) & 3);
  const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
  size_t cdbLen = (data[0] & 0x1F) % 17;
  if (size < 1 + cdbLen + 2) return 0;
  // The CDB in a buffer of exactly its length, so a read past it is caught.
  std::vector<uint8_t> cdb(data + 1, data + 1 + cdbLen);
  uint32_t bufLen = (uint32_t{data[1 + cdbLen]} << 8 | data[2 + cdbLen]) * 2;
  std::vector<uint8_t> buf(bufLen);
  size_t rest = size - (3 + cdbLen);
  gAnswer = data + 3 + cdbLen;
  gAnswerLen = rest;
  if (rest > 0 && bufLen > 0) memcpy(buf.data(), data + 3 + cdbLen, rest < bufLen ? rest : bufLen);
  uint8_t status = 0xFF;
  uint32_t ioLen = 0xFFFFFFFF;
  api->ExecuteCdb(h, cdbLen ? cdb.data() : nullptr, static_cast<unsigned>(cdbLen),
                  bufLen ? buf.data() : nullptr, bufLen, &status, &ioLen);
  if (ioLen > bufLen) abort();
  if (status != 0 && status != 2 && status != 0x18) abort();
  return 0;
}
