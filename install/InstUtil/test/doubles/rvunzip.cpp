// Double of the archive library. Uncompress returns RVX_RVUNZIP_RESULT
// (default 1) and, when that is 1, lays out the script runtime's tree in
// the destination: perl5/, rvserverdRoot/init.pl, ravlen-cmd.bat and
// ravlen-cmd with their path tokens. RVX_RVUNZIP_LINK names one of those
// files to plant as a link to RVX_RVUNZIP_LINK_TARGET instead.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "journal.h"

namespace {

[[maybe_unused]] void UnzipFile(const std::string &dest, const std::string &name, const std::string &text) {
  std::string path = dest + "/" + name;
  const char *link = getenv("RVX_RVUNZIP_LINK");
  const char *target = getenv("RVX_RVUNZIP_LINK_TARGET");
  unlink(path.c_str());
  if (link != nullptr && name == link && target != nullptr) {
    if (symlink(target, path.c_str()) != 0) return;
    return;
  }
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

#ifndef RVUNZIP_LACK_UNCOMPRESS
extern "C" __attribute__((visibility("default"))) int Uncompress(const char *dest, const char *archive,
                                                                 const char *progress) {
  rvxdouble::Journal("rvunzip.dll", std::string("Uncompress(") + dest + "," + archive + "," + progress + ")");
  int rc = static_cast<int>(rvxdouble::Knob("RVX_RVUNZIP_RESULT", 1));
  if (rc != 1) return rc;
  std::string d = dest;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  mkdir((d + "/perl5").c_str(), 0755);
  mkdir((d + "/rvserverdRoot").c_str(), 0755);
  UnzipFile(d, "rvserverdRoot/init.pl", "use lib '%libdir%/lib';\nrequire '%libdir%/main.pl';\n");
  UnzipFile(d, "ravlen-cmd.bat", "@set PERL=%perldir%\\perl5\r\n@cd %installdir%\r\n");
  UnzipFile(d, "ravlen-cmd", "#!/bin/sh\nexec perl -I%winlibdir%/perl5 \"$@\"\n");
  return rc;
}
#endif
