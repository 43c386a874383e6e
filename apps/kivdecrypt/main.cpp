// kivdecrypt [--pass-file FILE] SUPPORT_FILE OUTPUT
//
// Opens a support file (.sup) into OUTPUT, a gzip-compressed tar archive of
// the run's logs. The pass phrase is the first line of FILE ("-" reads it
// from standard input), else the support-file pass phrase setting. A wrong
// pass phrase or a changed file leaves no OUTPUT.
//
// A regular OUTPUT (or a new one) is replaced whole through a temporary
// file. An OUTPUT that is something else (a device, a FIFO, a link such as
// /dev/stdout) is written to as it stands, never replaced: the contents are
// checked first in a private temporary file, then copied to it. "-" is
// standard output. An OUTPUT that is the support file itself, by any name,
// is refused: its only copy would give way to its plain text.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "lib/public/memwipe.h"
#include "platform/engine/core/encrypt.h"

namespace {

int DecryptFail(const std::string &why) {
  fprintf(stderr, "kivdecrypt: %s\n", why.c_str());
  return 1;
}

// Opens an existing output that is not a regular file for writing, without
// waiting for a reader of a FIFO; -1 with *why otherwise.
int DecryptOpenStream(const std::string &path, std::string *why) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *why = errno == ENXIO ? "nothing reads " + path : "cannot write " + path + ": " + strerror(errno);
    return -1;
  }
  // Once open, writes wait for a slow reader as a pipe's writer does.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = "cannot write " + path + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the support file into a private temporary folder and copies what
// was checked to out (already open on outputPath).
bool DecryptToStream(const std::string &pass, const std::string &input, const std::string &outputPath, int out,
                     std::string *why) {
  const char *tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/kivdecrypt.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    *why = "cannot make a temporary folder: " + std::string(strerror(errno));
    return false;
  }
  const std::string plainPath = folder + "/plain";
  bool ok = engine::Core_DecryptFile(pass, input, plainPath, why);
  int plain = ok ? open(plainPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (ok && plain < 0) {
    *why = "cannot read " + plainPath + ": " + strerror(errno);
    ok = false;
  }
  // Gone from the folder before the copy: a reader that goes away (a
  // signal ends us) leaves no plain text behind.
  unlink(plainPath.c_str());
  rmdir(folder.c_str());
  if (!ok) return false;
  struct stat st{};
  // Through a link to a regular file: its old contents go.
  if (fstat(out, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(out, 0) != 0) {
    *why = "cannot write " + outputPath + ": " + strerror(errno);
    close(plain);
    return false;
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(plain, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot read the opened support file: " + std::string(strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EPIPE) {
        *why = "the reader of " + outputPath + " stopped before the end (broken pipe): the output is incomplete";
        ok = false;
        break;
      }
      if (w <= 0) {
        *why = "cannot write " + outputPath + ": " + strerror(w < 0 ? errno : ENOSPC);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  Mem_Wipe(buffer, sizeof buffer);
  close(plain);
  return ok;
}

// True when output ("-": standard output) is the support file itself: the
// same file, whatever name or link leads to it.
bool DecryptIsInput(const std::string &input, const std::string &output) {
  struct stat in{}, out{};
  if (stat(input.c_str(), &in) != 0) return false;
  int got = output == "-" ? fstat(STDOUT_FILENO, &out) : stat(output.c_str(), &out);
  return got == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

int main(int argc, char **argv) {
  std::string passFile, input, output;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--pass-file" && i + 1 < argc) {
      passFile = argv[++i];
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "kivdecrypt: unknown option %s\n", a.c_str());
      return 2;
    } else if (input.empty()) {
      input = a;
    } else if (output.empty()) {
      output = a;
    } else {
      input.clear();
      break;
    }
  }
  if (input.empty() || output.empty()) {
    fprintf(stderr, "usage: kivdecrypt [--pass-file FILE] SUPPORT_FILE OUTPUT (- for standard output)\n");
    return 2;
  }
  // A reader that goes away is told as a failed write, not a silent end.
  signal(SIGPIPE, SIG_IGN);
  if (DecryptIsInput(input, output)) {
    return DecryptFail((output == "-" ? std::string("standard output") : output) + " is the support file " + input +
                       ": refused, nothing was written");
  }
  // An output that is there and not a regular file is opened before the
  // slow work, so a FIFO nobody reads or a folder is refused at once.
  int stream = -1;
  struct stat outSt{};
  if (output == "-") {
    stream = dup(STDOUT_FILENO);
    if (stream < 0) return DecryptFail(std::string("cannot write standard output: ") + strerror(errno));
    output = "standard output";
  } else if (lstat(output.c_str(), &outSt) == 0 && !S_ISREG(outSt.st_mode)) {
    std::string why;
    stream = DecryptOpenStream(output, &why);
    if (stream < 0) return DecryptFail(why);
  }
  std::string pass;
  if (passFile == "-") {
    std::getline(std::cin, pass);
  } else if (!passFile.empty()) {
    std::ifstream in(passFile);
    if (!in) {
      if (stream >= 0) close(stream);
      return DecryptFail("cannot read " + passFile);
    }
    std::getline(in, pass);
  } else {
    pass = engine::Core_SupportPassPhrase();
  }
  if (!pass.empty() && pass.back() == '\r') pass.pop_back();
  std::string error;
  bool ok = stream >= 0 ? DecryptToStream(pass, input, output, stream, &error)
                        : engine::Core_DecryptFile(pass, input, output, &error);
  Mem_WipeString(pass);
  if (stream >= 0 && close(stream) != 0 && ok) {
    error = "cannot write " + output + ": " + strerror(errno);
    ok = false;
  }
  if (!ok) return DecryptFail(error);
  return 0;
}
