/*
 * Encrypts and decrypts the support file with AES-256-GCM through OpenSSL, keyed by
 * PBKDF2-HMAC-SHA256 over the pass phrase and a random salt. Both directions stream the body in
 * chunks and write through CoreAtomicOut. Its destructor removes the temporary file unless Commit
 * renamed it over the destination, so an exception or early return leaves nothing at the output
 * path. Encryption reports failure by throwing EngineError; decryption returns false with a
 * message.
 */
#include "platform/engine/core/encrypt.h"
#include "platform/engine/core/settings.h"
#include "platform/engine/core/uniqueFd.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/public/memwipe.h"
#include "platform/engine/engine.h"
#include "os/byteOrder.h"
#include "os/random.h"
#include "os/registry.h"

namespace engine {

namespace {

constexpr char kCoreEncryptSource[] = "Kse2Locator.EncryptFile";
constexpr char kCoreDefaultPassPhrase[] = "Quill at dawn 7";
constexpr uint32_t kCoreMinIterations = 1000;
// Decryption accepts only iteration counts between these two bounds; anything outside is reported
// as a bad header.
constexpr uint32_t kCoreMaxIterations = 10000000;  // a hostile header cannot make opening take hours
// Read size for the body; the buffers that receive cipher output are allocated this plus 16 bytes.
constexpr size_t kCoreChunk = 64 * 1024;

// Key bytes, wiped when they go.
struct CoreKey {
  uint8_t bytes[32];
  ~CoreKey() { Mem_Wipe(bytes, sizeof bytes); }
};

struct CoreCipherFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};


// A temporary file beside the destination, renamed over it once complete
// and removed otherwise.
class CoreAtomicOut {
 public:
  // The temporary name sits in the destination's directory: "out/log.sup" gives
  // "out/.log.sup.XXXXXX" for mkostemp to fill in. A destination with no slash uses "." and "/x"
  // uses "/". A failed mkostemp clears temp_, so the destructor unlinks nothing and fd() is
  // negative.
  explicit CoreAtomicOut(const std::string &dest) : dest_(dest) {
    size_t cut = dest.rfind('/');
    std::string dir = cut == std::string::npos ? "." : dest.substr(0, cut);
    std::string base = cut == std::string::npos ? dest : dest.substr(cut + 1);
    temp_ = (dir.empty() ? std::string("/") : dir + "/") + "." + base + ".XXXXXX";
    file_ = std::make_unique<CoreFd>(mkostemp(temp_.data(), O_CLOEXEC));
    if (file_->get() < 0) temp_.clear();
  }
  ~CoreAtomicOut() {
    if (!temp_.empty()) unlink(temp_.c_str());
  }
  int fd() const { return file_->get(); }
  // Loops until every byte is written, retrying EINTR; a zero-byte write counts as failure so the
  // loop cannot spin.
  bool Write(const uint8_t *data, size_t size) {
    while (size > 0) {
      ssize_t n = write(fd(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Commit() {
    // The mode is set and the data synced before the rename, so the destination only appears at
    // 0600 with its data flushed. temp_ is cleared only after a successful rename, which keeps the
    // destructor from unlinking the result.
    if (fchmod(fd(), 0600) != 0 || fsync(fd()) != 0 || !file_->Close()) return false;
    if (rename(temp_.c_str(), dest_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }

 private:
  std::string dest_, temp_;
  std::unique_ptr<CoreFd> file_;
};

// Reads until size bytes or end of file, retrying EINTR. A short file is not an error here;
// callers compare *got themselves.
bool CoreReadAll(int fd, uint8_t *data, size_t size, size_t *got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = read(fd, data + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

bool CoreDeriveKey(const std::string &pass, const uint8_t *salt, uint32_t iterations, CoreKey *key) {
  return PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, 16, static_cast<int>(iterations),
                           EVP_sha256(), sizeof key->bytes, key->bytes) == 1;
}

[[noreturn]] void CoreEncryptFail(long number, const std::string &text) {
  throw EngineError(number, kCoreEncryptSource, text);
}

}  // namespace

// An empty setting counts as absent, so the built-in pass phrase is used.
std::string Core_SupportPassPhrase() {
  std::string value;
  if (plat::RegGetString(plat::RegRoot::LocalMachine, kCoreProductKey, "SupportPassPhrase", &value) &&
      !value.empty())
    return value;
  return kCoreDefaultPassPhrase;
}

void Core_EncryptFile(const std::string &passPhrase, const std::string &inputPath, const std::string &outputPath) {
  if (passPhrase.empty()) CoreEncryptFail(kEngineErrInvalidArgument, "The pass phrase is empty");
  // O_NONBLOCK keeps a FIFO from blocking the open; the S_ISREG check below then rejects it.
  CoreFd in(open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0)
    CoreEncryptFail(kEngineErrNotFound, "Cannot open " + inputPath + ": " + strerror(errno));
  if (!S_ISREG(st.st_mode)) CoreEncryptFail(kEngineErrInvalidArgument, inputPath + " is not a file");
  uint8_t header[kCoreSupportHeader] = {};
  // Header layout as in encrypt.h. The one random call fills both the 16 salt bytes at 12 and the
  // 12 nonce bytes at 28.
  memcpy(header, kCoreSupportMagic, 6);
  Endian_StoreLE16(&header[6], kCoreSupportVersion);
  Endian_StoreLE32(&header[8], kCoreSupportIterations);
  if (!plat::GetRandomBytes(&header[12], 16 + 12)) CoreEncryptFail(kEngineErrFailed, "No random bytes for the salt");
  CoreKey key;
  if (!CoreDeriveKey(passPhrase, &header[12], kCoreSupportIterations, &key))
    CoreEncryptFail(kEngineErrFailed, "The key cannot be derived");
  std::unique_ptr<EVP_CIPHER_CTX, CoreCipherFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The IV length is set before the key and nonce are given. The 40-byte header goes in as
  // associated data (null output), so a change to the iterations, salt or nonce makes the tag
  // check fail on decryption.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, &header[28]) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, header, sizeof header) != 1)
    CoreEncryptFail(kEngineErrFailed, "The cipher cannot be set up");
  CoreAtomicOut out(outputPath);
  if (out.fd() < 0) CoreEncryptFail(kEngineErrAccessDenied, "Cannot create " + outputPath + ": " + strerror(errno));
  if (!out.Write(header, sizeof header)) CoreEncryptFail(kEngineErrFailed, "Cannot write " + outputPath);
  std::vector<uint8_t> plain(kCoreChunk), sealed(kCoreChunk + 16);
  while (true) {
    size_t got = 0;
    if (!CoreReadAll(in.get(), plain.data(), plain.size(), &got))
      CoreEncryptFail(kEngineErrFailed, "Cannot read " + inputPath);
    if (got == 0) break;
    if (EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, plain.data(), static_cast<int>(got)) != 1 ||
        !out.Write(sealed.data(), static_cast<size_t>(len)))
      CoreEncryptFail(kEngineErrFailed, "Cannot write " + outputPath);
  }
  Mem_Wipe(plain.data(), plain.size());
  uint8_t tag[kCoreSupportTag];
  // Finishes the cipher, then appends the tag after the ciphertext. Commit renames only when all
  // of this succeeded; otherwise out's destructor removes the temporary file.
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data(), &len) != 1 || !out.Write(sealed.data(), static_cast<size_t>(len)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1 || !out.Write(tag, sizeof tag) ||
      !out.Commit())
    CoreEncryptFail(kEngineErrFailed, "Cannot write " + outputPath);
}

bool Core_DecryptFile(const std::string &passPhrase, const std::string &inputPath, const std::string &outputPath,
                      std::string *error) {
  // Opened without waiting: a FIFO would hold the open until a writer came.
  CoreFd in(open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0) {
    *error = "cannot open " + inputPath + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = inputPath + " is not a regular file";
    return false;
  }
  uint8_t header[kCoreSupportHeader];
  size_t got = 0;
  // A file shorter than header plus tag cannot be one: a 55-byte file is refused, while a 56-byte
  // file has an empty body.
  if (static_cast<uint64_t>(st.st_size) < kCoreSupportHeader + kCoreSupportTag ||
      !CoreReadAll(in.get(), header, sizeof header, &got) || got != sizeof header ||
      memcmp(header, kCoreSupportMagic, 6) != 0) {
    *error = inputPath + " is not a support file";
    return false;
  }
  if (Endian_LoadLE16(&header[6]) != kCoreSupportVersion) {
    *error = inputPath + " is a support file of an unknown version";
    return false;
  }
  uint32_t iterations = Endian_LoadLE32(&header[8]);
  if (iterations < kCoreMinIterations || iterations > kCoreMaxIterations) {
    *error = inputPath + " has a bad header";
    return false;
  }
  CoreKey key;
  std::unique_ptr<EVP_CIPHER_CTX, CoreCipherFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!CoreDeriveKey(passPhrase, &header[12], iterations, &key) || !ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, &header[28]) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, header, sizeof header) != 1) {
    *error = "the cipher cannot be set up";
    return false;
  }
  CoreAtomicOut out(outputPath);
  if (out.fd() < 0) {
    *error = "cannot create " + outputPath + ": " + strerror(errno);
    return false;
  }
  // The body length comes from the file size. A 1000-byte file has 1000 - 40 - 16 = 944 ciphertext
  // bytes, leaving the last 16 for the tag.
  uint64_t remaining = static_cast<uint64_t>(st.st_size) - kCoreSupportHeader - kCoreSupportTag;
  std::vector<uint8_t> sealed(kCoreChunk), plain(kCoreChunk + 16);
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, sealed.size()));
    if (!CoreReadAll(in.get(), sealed.data(), want, &got) || got != want ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(want)) != 1 ||
        !out.Write(plain.data(), static_cast<size_t>(len))) {
      Mem_Wipe(plain.data(), plain.size());
      *error = "cannot read " + inputPath + " or write " + outputPath;
      return false;
    }
    remaining -= want;
  }
  Mem_Wipe(plain.data(), plain.size());
  uint8_t tag[kCoreSupportTag];
  // Plain text already written to the temporary file is unauthenticated until DecryptFinal checks
  // the tag; a mismatch returns before Commit.
  if (!CoreReadAll(in.get(), tag, sizeof tag, &got) || got != sizeof tag ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data(), &len) != 1) {
    // The temporary file goes with out: nothing unauthenticated is left.
    *error = "the pass phrase is wrong or " + inputPath + " was changed";
    return false;
  }
  if (!out.Commit()) {
    *error = "cannot write " + outputPath;
    return false;
  }
  return true;
}

}  // namespace engine
