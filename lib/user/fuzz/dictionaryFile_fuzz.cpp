// Dictionary files, whole: any bytes load without harm, and a file that
// loads is written back, with one entry changed and one added, as a file
// that loads to the same entries.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/user/dictionary.h"
#include "lib/user/msg.h"

namespace {

// The value of every entry of a as text, looked up in b.
bool SameEntries(Dictionary *a, Dictionary *b) {
  for (const DictionaryEntry *e = a->firstEntry; e != nullptr; e = e->next) {
    if (e->origin == DICT_ORIGIN_DEFAULT) continue;
    if (!Dictionary_IsDefined(b, e->name)) return false;
    const char *none = nullptr;
    const char *va = *static_cast<char **>(Dictionary_Get(a, &none, DICT_STRING, e->name));
    const char *vb = *static_cast<char **>(Dictionary_Get(b, &none, DICT_STRING, e->name));
    if (strcmp(va != nullptr ? va : "", vb != nullptr ? vb : "") != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Written files go to memory where there is a memory file system: every
  // write is flushed to the disk, which would slow the runs down.
  static char dirName[] = "/dev/shm/dictionaryFile_fuzzXXXXXX";
  static const std::string dir = [] {
    if (mkdtemp(dirName) == nullptr) {
      strcpy(dirName, "/tmp/dictionaryFile_fuzzXXXXXX");  // shorter: fits
      if (mkdtemp(dirName) == nullptr) abort();
    }
    atexit([] { rmdir(dirName); });
    return std::string(dirName);
  }();
  // The input as a file that needs no disk.
  int fd = memfd_create("dictionary", 0);
  if (fd < 0) abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  std::string in = "/proc/self/fd/" + std::to_string(fd);
  Dictionary *d = Dictionary_Create();
  bool loaded = Dictionary_ClearAndLoad(d, in.c_str(), DICT_ORIGIN_FILE);
  close(fd);
  Msg_Reset(false);
  if (loaded) {
    const char *changed = "ch\"an#ged|\n\t";
    if (d->firstEntry != nullptr) Dictionary_Set(d, &changed, DICT_STRING, d->firstEntry->name);
    const char *added = "added";
    Dictionary_Set(d, &added, DICT_STRING, "fuzz.added");
    std::string out = dir + "/d.ini";
    if (!Dictionary_Write(d, out.c_str())) abort();
    Dictionary *back = Dictionary_Create();
    if (!Dictionary_ClearAndLoad(back, out.c_str(), DICT_ORIGIN_FILE)) abort();
    if (!SameEntries(d, back) || !SameEntries(back, d)) abort();
    Dictionary_Free(back);
    unlink(out.c_str());
  }
  Dictionary_Free(d);
  Msg_Reset(false);
  return 0;
}
