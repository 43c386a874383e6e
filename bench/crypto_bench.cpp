// The cryptography layer against openssl on the same work, side by side:
// AES-128-CBC over 512-byte sectors, SHA-1, and PBKDF2-HMAC-SHA-1 at 1000
// rounds, each on the CPU's AES and SHA instructions (where it has them)
// and on the portable code. Run by hand: `crypto_bench [seconds per
// measurement]`.
//
// openssl speed measures the first two; for PBKDF2 (which speed lacks) one
// `openssl kdf` run with many rounds is timed, less the start-up cost of a
// one-round run, and turned into 1000-round derivations per second.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoCpu.h"
#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoKey.h"

namespace {

// Time is CPU time, as `openssl speed` counts it (user time): on a shared,
// busy machine wall time would measure the neighbours.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double ChildSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
         double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
}

std::string Run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Bytes per second from `openssl speed -mr`: the last field of the "+F:" line.
double OpensslSpeed(const std::string &algorithm, int bytes, int seconds) {
  std::string out = Run("openssl speed -evp " + algorithm + " -bytes " + std::to_string(bytes) +
                        " -seconds " + std::to_string(seconds) + " -mr 2>/dev/null");
  size_t at = out.find("+F:");
  if (at == std::string::npos) return 0;
  size_t end = out.find('\n', at);
  std::string line = out.substr(at, end - at);
  return strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr);
}

double TimeOpensslKdf(long rounds) {
  std::string cmd = "openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt pass:password "
                    "-kdfopt hexsalt:0102030405060708 -kdfopt iter:" +
                    std::to_string(rounds) + " PBKDF2 >/dev/null 2>&1";
  double start = ChildSeconds();
  if (system(cmd.c_str()) != 0) return -1;
  return ChildSeconds() - start;
}

// Runs op until seconds have passed; calls per second. The clock is read
// once per batch, the batch grown to about a millisecond of work, so that
// reading it (a system call for CPU time) costs nothing measurable.
template <typename Op>
double Rate(double seconds, Op op) {
  const double start = ThreadSeconds();
  long calls = 0;
  long batch = 1;
  double elapsed = 0;
  do {
    const double before = elapsed;
    for (long i = 0; i < batch; i++) op();
    calls += batch;
    elapsed = ThreadSeconds() - start;
    if (elapsed - before < 1e-3) batch *= 2;
  } while (elapsed < seconds);
  return double(calls) / elapsed;
}

void Row(const char *what, const char *unit, double ours, double theirs) {
  printf("%-34s %12.1f %12.1f %s   ratio %.3f\n", what, ours, theirs, unit,
         theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 3;
  if (seconds < 1) seconds = 1;
  printf("CPU: AES instructions %s, SHA instructions %s\n",
         rvx::CryptoCpu_HasAesInstructions() ? "yes" : "no",
         rvx::CryptoCpu_HasShaInstructions() ? "yes" : "no");
  printf("%-34s %12s %12s\n", "", "ours", "openssl");
  const double aesTheirs = OpensslSpeed("aes-128-cbc", 512, seconds);
  const double shaTheirs[2] = {OpensslSpeed("sha1", 512, seconds), OpensslSpeed("sha1", 8192, seconds)};
  double kdfOurs = 0;

  for (bool portable : {false, true}) {
    rvx::CryptoCpu_SetPortableForTest(portable);
    const std::string path = portable ? " [portable]" : " [cpu]";

    // AES-128-CBC, one 512-byte sector per call, one CBC stream.
    uint8_t keyBytes[16];
    for (int i = 0; i < 16; i++) keyBytes[i] = static_cast<uint8_t>(i);
    CryptoKey *key = nullptr;
    if (CryptoKey_Create(&kCryptoCipherAes128, keyBytes, 16, &key) != kCryptoSuccess) return 1;
    std::vector<uint8_t> sector(512, 0x5A);
    uint8_t iv[16] = {};
    double aesOurs = 512.0 * Rate(seconds, [&] {
      CryptoKey_CBCEncrypt(key, iv, 16, sector.data(), sector.data(), 512);
    });
    Row(("AES-128-CBC, 512-byte sectors" + path).c_str(), "MB/s", aesOurs / 1e6, aesTheirs / 1e6);
    CryptoKey_Free(key);

    // SHA-1 over 512-byte and 8 KiB buffers.
    int k = 0;
    for (int size : {512, 8192}) {
      std::vector<uint8_t> buf(size, 0xA5);
      uint8_t digest[20];
      double ours = size * Rate(seconds, [&] {
        CryptoHash_Compute(&kCryptoHashSha1, buf.data(), buf.size(), digest, sizeof digest);
      });
      std::string what = "SHA-1, " + std::to_string(size) + "-byte buffers" + path;
      Row(what.c_str(), "MB/s", ours / 1e6, shaTheirs[k++] / 1e6);
    }

    // PBKDF2-HMAC-SHA-1, 1000 rounds, 16 key bytes, 8-byte salt.
    const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[16];
    double rate = Rate(seconds, [&] {
      PBKDF2(&kCryptoKeyedHashHmacSha1, 1000, reinterpret_cast<const uint8_t *>("password"), 8,
             salt, sizeof salt, out, sizeof out);
    });
    if (!portable) kdfOurs = rate;
    printf("%-34s %12.1f %12s derivations/s\n", ("PBKDF2-HMAC-SHA-1, 1000 rounds" + path).c_str(),
           rate, "");
  }
  rvx::CryptoCpu_SetPortableForTest(false);

  // Size the openssl run to about the same time, from our rate.
  long derivations = static_cast<long>(kdfOurs * seconds);
  if (derivations < 100) derivations = 100;
  double startup = TimeOpensslKdf(1);
  double whole = TimeOpensslKdf(derivations * 1000);
  double kdfTheirs = whole > startup && startup >= 0 ? derivations / (whole - startup) : 0;
  Row("PBKDF2-HMAC-SHA-1, 1000 rounds [cpu]", "derivations/s", kdfOurs, kdfTheirs);
  printf("(ratio = ours / openssl; above 1 means we are faster)\n");
  return 0;
}
