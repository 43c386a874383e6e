/*
 * Writes the crash dump format described in minidump.h to a file descriptor, using only static
 * buffers and direct system calls. Out tracks the file offset. Begin leaves a zero length
 * placeholder for each stream, and End patches it with pwrite. The first failed write clears ok,
 * which turns every later write into a no-op. MiniDump_Write emits the header and then the streams
 * in a fixed order. ReadMaps must run before Memory, because the stack and private ranges are
 * chosen by parsing the map text it leaves in gMaps.
 */
#include "os/minidump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "os/byteOrder.h"
#include "os/error.h"

namespace plat {

namespace {

constexpr size_t kPage = 4096;
// At most 8 MiB of the faulting thread's stack is copied.
constexpr uint64_t kStackMax = uint64_t{8} << 20;
// A maps text longer than 1 MiB is cut off, and mappings past the cut are neither listed nor
// copied.
constexpr size_t kMapsMax = 1 << 20;
// Only one dump is written at a time (the filter writes at its first
// nesting level only), so the scratch space can be static.
char gMaps[kMapsMax];
size_t gMapsLen;
// Receives getdents64 records; the 8-byte alignment keeps the record's 64-bit fields aligned.
alignas(8) char gScratch[8192];

// Writes that track the file offset, so stream lengths can be patched.
struct Out {
  int fd;
  // Counts bytes written through this Out, so it equals the file offset only when writing starts
  // at offset 0 of the file.
  uint64_t pos;
  bool ok;
  void Bytes(const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (ok && n > 0) {
      ssize_t w = write(fd, c, n);
      if (w < 0 && errno == EINTR) continue;
      // A write that moves zero bytes is reported as ENOSPC so the loop cannot spin forever.
      if (w <= 0) {
        SetLastErrorFromErrno(w < 0 ? errno : ENOSPC);
        ok = false;
        return;
      }
      c += w;
      n -= static_cast<size_t>(w);
      pos += static_cast<uint64_t>(w);
    }
  }
  void U16(uint16_t v) {
    uint8_t b[2];
    Endian_StoreLE16(b, v);
    Bytes(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    Endian_StoreLE32(b, v);
    Bytes(b, 4);
  }
  void U64(uint64_t v) {
    uint8_t b[8];
    Endian_StoreLE64(b, v);
    Bytes(b, 8);
  }
  // Copies memory that may be partly unmapped; such pages become zeros.
  // True when everything could be read.
  bool Memory(uint64_t addr, uint64_t len) {
    bool whole = true;
    static const char zeros[kPage] = {};
    while (ok && len > 0) {
      // Each write stops at the page end, so an unreadable page costs only its own bytes; for
      // example, addr 0x1ff0 gives n = 4096 - 4080 = 16.
      size_t n = kPage - static_cast<size_t>(addr % kPage);
      if (n > len) n = static_cast<size_t>(len);
      // The kernel checks the source: an unreadable page fails the write
      // instead of faulting here. The raw call also keeps sanitizers from
      // taking the deliberate read of any memory for a bug.
      ssize_t w = syscall(SYS_write, fd, reinterpret_cast<const void *>(addr), n);
      if (w < 0 && errno == EINTR) continue;
      // EFAULT means the source page is unreadable; it counts as zero bytes copied rather than as
      // a failure.
      if (w < 0 && errno != EFAULT) {
        SetLastErrorFromErrno();
        ok = false;
        return false;
      }
      size_t done = w > 0 ? static_cast<size_t>(w) : 0;
      pos += done;
      // The unread rest of the chunk is padded with zeros, so the range still holds exactly len
      // bytes, as its header says.
      if (done < n) {
        whole = false;
        Bytes(zeros, n - done);
      }
      addr += n;
      len -= n;
    }
    return whole;
  }
  // Writes the type, the reserved word and a zero length, and returns the offset of that length
  // for End.
  uint64_t Begin(uint32_t type) {
    U32(type);
    U32(0);
    uint64_t at = pos;
    U64(0);
    return at;
  }
  void End(uint64_t lengthAt) {
    if (!ok) return;
    // The length counts the bytes after the 8-byte field: Begin at pos 32 puts the length at 40,
    // and if the stream ends at 100, the length is 100 - 40 - 8 = 52.
    uint64_t len = pos - lengthAt - 8;
    uint8_t b[8];
    Endian_StoreLE64(b, len);
    // pwrite leaves the file offset alone, so later writes still land at pos.
    if (pwrite(fd, b, 8, static_cast<off_t>(lengthAt)) != 8) {
      SetLastErrorFromErrno();
      ok = false;
    }
  }
};

void ReadMaps() {
  gMapsLen = 0;
  // If the file cannot be opened, gMapsLen stays 0: the map stream is empty and Memory copies no
  // ranges.
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n;
  while (gMapsLen < kMapsMax && (n = read(fd, gMaps + gMapsLen, kMapsMax - gMapsLen)) > 0) {
    gMapsLen += static_cast<size_t>(n);
  }
  close(fd);
}

// Accepts lowercase hex digits only and advances p past them; it returns 0 when there are none.
uint64_t ParseHex(const char *&p, const char *end) {
  uint64_t v = 0;
  while (p < end) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<uint64_t>(d);
    ++p;
  }
  return v;
}

struct Mapping {
  uint64_t start, end;
  bool readable, writable, priv;
  const char *path;  // inside gMaps, up to pathEnd
  const char *pathEnd;
};

// Calls fn for each line of the map read by ReadMaps.
template <typename Fn>
void ForEachMapping(Fn fn) {
  const char *p = gMaps;
  const char *end = gMaps + gMapsLen;
  while (p < end) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (eol == nullptr) eol = end;
    Mapping m{};
    const char *q = p;
    m.start = ParseHex(q, eol);
    if (q < eol && *q == '-') ++q;
    m.end = ParseHex(q, eol);
    // q stands on the blank before the permissions, such as " rw-p", so their letters sit at q[1]
    // to q[4].
    if (q + 5 <= eol) {
      m.readable = q[1] == 'r';
      m.writable = q[2] == 'w';
      m.priv = q[4] == 'p';
    }
    // The path is the sixth field: skip five fields and the blanks after.
    const char *f = q;
    // Each round skips blanks and one field: permissions, offset, device and inode. A line with no
    // path ends with path equal to pathEnd.
    for (int field = 0; field < 4 && f < eol; ++field) {
      while (f < eol && *f == ' ') ++f;
      while (f < eol && *f != ' ') ++f;
    }
    while (f < eol && *f == ' ') ++f;
    m.path = f;
    m.pathEnd = eol;
    fn(m);
    // On a last line without a newline, p passes end, and the loop stops.
    p = eol + 1;
  }
}

void Exception(Out &out, const FaultContext &c) {
  uint64_t at = out.Begin(kDumpStreamException);
  out.U32(c.exceptionCode);
  out.U32(static_cast<uint32_t>(c.signal));
  out.U32(static_cast<uint32_t>(c.signalCode));
  out.U32(c.accessFlags);
  out.U64(c.address);
  out.U32(static_cast<uint32_t>(c.threadId));
  out.U32(kRegCount);
  for (uint64_t r : c.regs) out.U64(r);
  out.End(at);
}

// The numbers after ".so." in a file name ("libc.so.6" -> 6.0.0.0).
void VersionFromName(const char *path, uint16_t v[4]) {
  // A name without ".so." gets version 0.0.0.0.
  v[0] = v[1] = v[2] = v[3] = 0;
  const char *so = nullptr;
  // The last ".so." counts, so "libfoo.so.1.2" gives 1.2.0.0.
  for (const char *p = path; (p = strstr(p, ".so.")) != nullptr; ++p) so = p;
  if (so == nullptr) return;
  const char *p = so + 4;
  for (int i = 0; i < 4 && *p; ++i) {
    uint32_t n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<uint32_t>(*p++ - '0');
    // Numbers over 65535 are clamped; ".so.70000" gives 65535.
    v[i] = static_cast<uint16_t>(n > 0xffff ? 0xffff : n);
    // Parsing ends at the first character that is not a dot, so "libc.so.6" stops after v[0] = 6.
    if (*p != '.') break;
    ++p;
  }
}

struct ModuleWalk {
  Out *out;
  DumpCallback callback;
  void *data;
};

// The callback sees each entry before its record is written, and its return value is ignored.
// timestamp stays 0 unless the path is absolute and stat succeeds.
bool ModuleEntry(const ModuleInfo &m, void *arg) {
  auto *w = static_cast<ModuleWalk *>(arg);
  DumpEntry e{};
  e.kind = DumpEntryKind::kModule;
  e.module = &m;
  struct stat st {};
  if (m.path[0] == '/' && stat(m.path, &st) == 0) e.timestamp = static_cast<uint32_t>(st.st_mtime);
  VersionFromName(m.path, e.version);
  if (w->callback != nullptr) w->callback(w->data, e);
  Out &out = *w->out;
  out.U64(m.base);
  out.U64(m.size);
  out.U64(m.bias);
  out.U32(e.checksum);
  out.U32(e.timestamp);
  for (uint16_t v : e.version) out.U16(v);
  // The path is written without a terminator, bounded by the size of ModuleInfo's path array.
  uint32_t len = static_cast<uint32_t>(strnlen(m.path, sizeof m.path));
  out.U32(len);
  out.Bytes(m.path, len);
  return out.ok;
}

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Calls fn with each numeric entry of a /proc folder (threads, descriptors).
template <typename Fn>
void ForEachNumber(const char *folder, Fn fn) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    // getdents64 fills gScratch with variable-length records; both 0 (end) and an error end the
    // walk.
    long n = syscall(SYS_getdents64, fd, gScratch, sizeof gScratch);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto *d = reinterpret_cast<LinuxDirent64 *>(gScratch + off);
      int v = 0;
      // Empty names are skipped, and "." and ".." fail the digit check.
      bool number = d->name[0] != '\0';
      for (const char *p = d->name; *p; ++p) {
        if (*p < '0' || *p > '9') number = false;
        else v = v * 10 + (*p - '0');
      }
      if (number) fn(v);
      off += d->reclen;
    }
  }
  close(fd);
}

void Threads(Out &out, uint32_t kind, DumpCallback callback, void *data) {
  uint64_t at = out.Begin(kDumpStreamThreads);
  uint32_t count = 0;
  // The threads are counted first so the count can precede the ids. The second pass may see a
  // different set, which the guards below keep at exactly count ids.
  ForEachNumber("/proc/self/task", [&](int) { ++count; });
  out.U32(count);
  uint32_t written = 0;
  ForEachNumber("/proc/self/task", [&](int tid) {
    if (written == count) return;  // a thread started meanwhile
    DumpEntry e{};
    // kind's private read/write bit decides which entry kind the callback is told about.
    e.kind = (kind & kDumpPrivateReadWrite) ? DumpEntryKind::kThreadEx : DumpEntryKind::kThread;
    e.threadId = tid;
    if (callback != nullptr) callback(data, e);
    out.U32(static_cast<uint32_t>(tid));
    ++written;
  });
  for (; written < count; ++written) out.U32(0);  // a thread ended meanwhile
  out.End(at);
}

void Handles(Out &out) {
  uint64_t at = out.Begin(kDumpStreamHandles);
  ForEachNumber("/proc/self/fd", [&](int fd) {
    char link[64];
    char target[1024];
    // "/proc/self/fd/" and the number, without the formatter.
    char digits[16];
    int nd = 0;
    // The digits come out least significant first, and the nd == 0 test makes fd 0 still give "0";
    // fd 12 gives '2', '1', which are copied back as "12".
    for (int v = fd; nd == 0 || v > 0; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
    size_t l = 0;
    for (const char *s = "/proc/self/fd/"; *s; ++s) link[l++] = *s;
    while (nd > 0) link[l++] = digits[--nd];
    link[l] = '\0';
    // readlink does not terminate target, so only n bytes are written; a failed readlink leaves an
    // empty target.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) n = 0;
    // Skips the 14 characters of "/proc/self/fd/" and keeps only the number.
    out.Bytes(link + 14, l - 14);
    out.Bytes(" ", 1);
    out.Bytes(target, static_cast<size_t>(n));
    out.Bytes("\n", 1);
  });
  out.End(at);
}

void Range(Out &out, uint64_t addr, uint64_t len) {
  out.U64(addr);
  out.U64(len);
  // The flags word is remembered so it can be set to 1 after the copy if any page was unreadable.
  uint64_t flagsAt = out.pos;
  out.U32(0);
  out.U32(0);
  if (!out.Memory(addr, len) && out.ok) {
    uint8_t one[4] = {1, 0, 0, 0};
    if (pwrite(out.fd, one, 4, static_cast<off_t>(flagsAt)) != 4) out.ok = false;
  }
}

void Memory(Out &out, uint32_t kind, const FaultContext &c) {
  uint64_t at = out.Begin(kDumpStreamMemory);
  // The faulting thread's stack, from just below its stack pointer (the
  // red zone) to the end of its mapping.
  const uint64_t sp = c.sp() > 128 ? c.sp() - 128 : 0;
  ForEachMapping([&](const Mapping &m) {
    if (sp >= m.start && sp < m.end && m.readable) {
      // Rounds down to the page start; sp 0x7ffd1234 gives 0x7ffd1000.
      uint64_t from = sp & ~uint64_t{kPage - 1};
      uint64_t to = m.end - from > kStackMax ? from + kStackMax : m.end;
      Range(out, from, to - from);
    }
  });
  uint64_t budget = kDumpPrivateBudget;
  ForEachMapping([&](const Mapping &m) {
    // The stack mapping was copied above; read-only, shared and non-readable mappings are never
    // copied.
    if (!m.readable || !m.writable || !m.priv || (sp >= m.start && sp < m.end)) return;
    const bool fileBacked = m.path < m.pathEnd && m.path[0] == '/';
    // The data-segment kind alone copies only mappings backed by a file path. A mapping larger
    // than the remaining budget is skipped, but later, smaller ones may still fit.
    const bool wanted = (kind & kDumpPrivateReadWrite) || ((kind & kDumpDataSegs) && fileBacked);
    const uint64_t len = m.end - m.start;
    // Huge reservations (sanitizer shadow memory) would swamp the dump.
    if (!wanted || len > budget) return;
    budget -= len;
    Range(out, m.start, len);
  });
  out.End(at);
}

}  // namespace

bool MiniDump_Write(int fd, uint32_t kind, const FaultContext &context, DumpCallback callback,
                    void *data) {
  // pos starts at 0, which matches the file only if fd is at offset 0, as for a new empty file.
  Out out{fd, 0, true};
  out.Bytes(kDumpMagic, sizeof kDumpMagic);
  out.U32(1);
  out.U32(kind);
  out.U32(static_cast<uint32_t>(getpid()));
  out.U32(0);
  out.U64(static_cast<uint64_t>(time(nullptr)));

  Exception(out, context);
  uint64_t at = out.Begin(kDumpStreamModules);
  ModuleWalk walk{&out, callback, data};
  Fault_ForEachModule(ModuleEntry, &walk);
  out.End(at);
  Threads(out, kind, callback, data);
  // Both the map stream and Memory use the text this reads, so it must come before them.
  ReadMaps();
  at = out.Begin(kDumpStreamMap);
  out.Bytes(gMaps, gMapsLen);
  out.End(at);
  if (kind & kDumpHandleData) Handles(out);
  Memory(out, kind, context);
  // The end stream has type kDumpStreamEnd, a reserved word and length 0.
  out.U32(kDumpStreamEnd);
  out.U32(0);
  out.U64(0);
  // Only failed writes make the result false; a failed maps read, stat or readlink does not.
  return out.ok;
}

}  // namespace plat
