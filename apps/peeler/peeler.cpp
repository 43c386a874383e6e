#include "apps/peeler/peeler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "os/atomicfile.h"
#include "os/byteOrder.h"
#include "os/error.h"

namespace peeler {

namespace {

void ReportPrintf(FILE *report, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ReportPrintf(FILE *report, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(report, format, args);
  va_end(args);
  fflush(report);
}

class FileInput final : public Input {
 public:
  FileInput(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  int64_t ReadAt(uint64_t offset, void *buffer, size_t count) override {
    ssize_t n;
    do {
      n = pread(fd_, buffer, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
  }

 private:
  int fd_;
  uint64_t size_;
};

class FileOutput final : public Output {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  int64_t Write(const void *data, size_t count) override {
    ssize_t n;
    do {
      n = write(fd_, data, count);
    } while (n < 0 && errno == EINTR);
    return n;
  }

 private:
  int fd_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

uint8_t *DefaultAllocate(size_t size) { return new (std::nothrow) uint8_t[size]; }

}  // namespace

int64_t ReadFully(Input &in, uint64_t offset, void *buffer, size_t count) {
  auto *out = static_cast<uint8_t *>(buffer);
  size_t done = 0;
  while (done < count) {
    int64_t n = in.ReadAt(offset + done, out + done, count - done);
    if (n < 0) {
      return done == 0 ? -1 : static_cast<int64_t>(done);
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool IsCabinetHeader(const uint8_t *p) {
  if (Endian_LoadLE32(p + kOffSignature) != kCabSignature || Endian_LoadLE16(p + kOffVersion) != kCabVersion) {
    return false;
  }
  const uint32_t size = CabinetSize(p);
  const uint32_t firstFile = Endian_LoadLE32(p + kOffFirstFile);
  return size >= kHeaderSize && firstFile >= kHeaderSize && firstFile < size &&
         Endian_LoadLE16(p + kOffFolderCount) != 0 && Endian_LoadLE16(p + kOffFileCount) != 0;
}

uint32_t CabinetSize(const uint8_t *p) { return Endian_LoadLE32(p + kOffCabinetSize); }

ScanResult FindCabinet(Input &in, std::span<uint8_t> window, uint64_t *offset) {
  const uint64_t size = in.Size();
  if (window.size() < kBufferSize || size <= kHeaderSize) {
    return ScanResult::kNone;
  }
  // Offsets are tested while offset + 36 is below the size: the last
  // candidate is size - 37.
  const uint64_t end = size - kHeaderSize;
  for (uint64_t base = 0; base < end; base += kWindowSize) {
    int64_t got = ReadFully(in, base, window.data(), kBufferSize);
    if (got < 0) {
      return ScanResult::kReadFailed;
    }
    // Only bytes that really arrived are tested (the file may have shrunk
    // since its size was taken).
    uint64_t stop = end - base;
    if (stop > kWindowSize) stop = kWindowSize;
    if (static_cast<uint64_t>(got) < kHeaderSize) {
      break;
    }
    const uint64_t testable = static_cast<uint64_t>(got) - kHeaderSize + 1;
    if (stop > testable) stop = testable;
    const uint8_t *p = window.data();
    size_t pos = 0;
    while (pos < stop) {
      // memchr skips the bytes that can't start a signature much faster
      // than a byte-by-byte test.
      const void *hit = memchr(p + pos, 'M', static_cast<size_t>(stop) - pos);
      if (hit == nullptr) break;
      pos = static_cast<size_t>(static_cast<const uint8_t *>(hit) - p);
      if (IsCabinetHeader(p + pos)) {
        *offset = base + pos;
        return ScanResult::kFound;
      }
      ++pos;
    }
    if (static_cast<uint64_t>(got) < kBufferSize) {
      break;  // end of what can be read
    }
  }
  return ScanResult::kNone;
}

int CopyCabinet(Input &in, uint64_t offset, Output &out, std::span<uint8_t> buffer,
                FILE *report) {
  const size_t chunk = buffer.size() < kWindowSize ? buffer.size() : kWindowSize;
  uint8_t header[kHeaderSize];
  if (ReadFully(in, offset, header, sizeof header) != static_cast<int64_t>(sizeof header)) {
    return kExitReadFailed;
  }
  const uint64_t total = CabinetSize(header);
  uint64_t copied = 0;
  while (copied < total) {
    uint64_t want = total - copied;
    if (want > chunk) want = chunk;
    int64_t got = in.ReadAt(offset + copied, buffer.data(), static_cast<size_t>(want));
    if (got < 0) {
      // A cabinet that could not be read whole is no cabinet: this is a
      // failure, not a success with a partial file.
      return kExitReadFailed;
    }
    if (got == 0) {
      break;
    }
    int64_t put = out.Write(buffer.data(), static_cast<size_t>(got));
    if (put < 0) {
      ReportPrintf(report, "write failed\n");
      return kExitWriteFailed;
    }
    if (put != got) {
      ReportPrintf(report, "write failed (2)\n");
      return kExitShortWrite;
    }
    copied += static_cast<uint64_t>(got);
  }
  if (copied < total) {
    ReportPrintf(report, "Cabinet truncated: %" PRIu64 " of %" PRIu64 " bytes present\n",
                 copied, total);
    return kExitTruncated;
  }
  return kExitCopied;
}

int Peeler_Run(int argc, const char *const *argv, FILE *report, BufferAllocator allocate) {
  std::unique_ptr<uint8_t[]> buffer((allocate ? allocate : DefaultAllocate)(kBufferSize));
  if (!buffer) {
    return kExitNoMemoryOrUsage;
  }
  if (argc < 3) {
    ReportPrintf(report, "Usage: peeler exefile outputfile\n");
    return kExitNoMemoryOrUsage;
  }
  const char *inPath = argv[1];
  const char *outPath = argv[2];

  // Opened without waiting: a FIFO or a device would block the open until a
  // writer appears, and only a regular file can be scanned by offset.
  Fd in;
  in.fd = open(inPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat inSt {};
  if (in.fd < 0 || fstat(in.fd, &inSt) != 0) {
    ReportPrintf(report, "Could not open '%s' for reading\n", inPath);
    return kExitOpenInput;
  }
  if (!S_ISREG(inSt.st_mode)) {
    ReportPrintf(report, "Could not open '%s' for reading: not a regular file\n", inPath);
    return kExitOpenInput;
  }

  // A regular output (or a new one) is written to a temporary file beside
  // it and renamed over it only when the whole cabinet is there, so a failed
  // run leaves an earlier output as it was. Other outputs (a device, a
  // pipe) are written as they stand.
  plat::AtomicFileWriter replacement;
  Fd direct;
  int outFd = -1;
  uint32_t err = 0;
  struct stat outSt {};
  if (stat(outPath, &outSt) == 0 && outSt.st_dev == inSt.st_dev && outSt.st_ino == inSt.st_ino) {
    // The cabinet would replace the file it is cut from.
    err = plat::kErrSharingViolation;
  } else if (stat(outPath, &outSt) == 0 && !S_ISREG(outSt.st_mode) && !S_ISDIR(outSt.st_mode)) {
    // Opened without waiting: a FIFO nobody reads is refused at once rather
    // than held open for ever. Once open, writes wait for a slow reader.
    direct.fd = open(outPath, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    int flags = direct.fd >= 0 ? fcntl(direct.fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(direct.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = plat::ErrnoToWin(errno);
    outFd = direct.fd;
  } else if (replacement.Begin(outPath, 0666)) {
    outFd = replacement.fd();
  } else {
    err = plat::GetLastError();
    // The temporary file is created new: not found can only mean a missing
    // folder on the way.
    if (err == plat::kErrFileNotFound) err = plat::kErrPathNotFound;
  }
  if (err != 0) {
    ReportPrintf(report, "Could not open '%s' for writing, err = %08x\n", outPath, err);
    return kExitOpenOutput;
  }

  FileInput input(in.fd, static_cast<uint64_t>(inSt.st_size));
  std::span<uint8_t> window(buffer.get(), kBufferSize);
  uint64_t offset = 0;
  switch (FindCabinet(input, window, &offset)) {
    case ScanResult::kReadFailed:
      ReportPrintf(report, "Could not read '%s'\n", inPath);
      return kExitReadFailed;
    case ScanResult::kNone:
      ReportPrintf(report, "No .cab file found in this archive.\n");
      return kExitNoCabinet;
    case ScanResult::kFound:
      break;
  }
  FileOutput output(outFd);
  int rc = CopyCabinet(input, offset, output, window, report);
  if (rc != kExitCopied) return rc;
  // Delayed write errors (network file systems, quotas) show at the flush
  // and close.
  bool closed = replacement.fd() >= 0 ? replacement.Commit()
                                      : close(std::exchange(direct.fd, -1)) == 0;
  if (!closed) {
    ReportPrintf(report, "write failed\n");
    return kExitWriteFailed;
  }
  return kExitCopied;
}

}  // namespace peeler
