// ferry's command line: the option parser and the usage text.
#include <cstring>

#include "apps/ferry/ferry.h"
#include "os/error.h"

namespace ferry {

namespace {

// Decimal digits up to the first non-digit; false when there are none
// usable (no digit, or more than a 32-bit count holds).
bool ParseCount(const char *text, int32_t *value) {
  int64_t v = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return false;
  }
  *value = int32_t(v);
  return true;
}

}  // namespace

int GetOpt(int argc, char *const argv[], const char *optstring, GetOptState *st) {
  st->optarg = nullptr;
  if (st->next == 0) {
    if (st->optind >= argc || argv[st->optind] == nullptr) return -1;
    const char *a = argv[st->optind];
    // only '-' starts options: "/data/src" is a path
    if (a[0] != '-') return -1;
    if (strcmp(a, "-") == 0 || strcmp(a, "--") == 0) {
      st->optind++;
      return -1;
    }
    st->next = 1;
  }
  const char *a = argv[st->optind];
  char c = a[st->next++];
  const char *spec = c == ':' ? nullptr : strchr(optstring, c);
  if (spec == nullptr) {
    // an unknown letter takes the rest of its argument with it
    st->optind++;
    st->next = 0;
    return '?';
  }
  if (spec[1] == ':') {
    if (a[st->next] != '\0') {
      st->optarg = a + st->next;
      st->argIndex = st->optind;
      st->optind++;
      st->next = 0;
      return c;
    }
    st->optind++;
    st->next = 0;
    if (st->optind < argc) {
      st->optarg = argv[st->optind];
      st->argIndex = st->optind;
      st->optind++;
      return c;
    }
    return '?';
  }
  if (a[st->next] == '\0') {
    st->optind++;
    st->next = 0;
  }
  return c;
}

std::vector<std::string> NarrowArgv(int argc, char *const argv[]) {
  return std::vector<std::string>(argv, argv + argc);
}

void PrintUsage() {
  static const char *const kLines[] = {
      "usage: ferry [options] sourceDir destDir\n",
      "options: -v   : Verbose\n",
      "         -g   : Don't preserve short file names\n",
      "         -h   : Don't preserve time stamps\n",
      "         -d   : Disable write-through (enable caching)\n",
      "         -q   : Disable sequential scan\n",
      "         -s   : Dump stream information\n",
      "         -j   : Don't copy junk system files\n",
      "         -t   : Don't copy contents of \"Temporary Internet Files\"\n",
      "         -u   : Don't correct file/dir attributes that differ after copy\n",
      "         -p   : Print logging statements to standard out\n",
      "         -o   : Open-only: don't read contents of source files.\n",
      "         -r   : Read-only: don't create dest files & directories.\n",
      "         -e   : Create-only: create but don't populate dests\n",
      "         -a S : Add a stream 'S' to file\n",
      "         -c N : Set chunk size to N sectors (default = 128 = 64 KB)\n",
      "         -n N : Use N threads (default = 0)\n",
      "         -m D : Monitor disk space on drive D while copying files\n",
      "                D can be a drive name or directory name\n",
      "         -l L : Log differences in short file names to file 'L'\n",
      "         -x   : Enable the XP SetFileShortName API\n",
      "exit code: 0 when the walk completed, also when entries were skipped\n",
      "           (the log's summary counts them); 1 for this text; any other\n",
      "           value is the error that ended the run.\n",
  };
  for (const char *line : kLines) fputs(line, stdout);
  fflush(stdout);
}

int ParseOptions(int argc, char *const argv[]) {
  Options &o = Opts();
  GetOptState st;
  int c;
  while ((c = GetOpt(argc, argv, kOptString, &st)) != -1) {
    switch (c) {
      case 'v': o.copyFlags |= kCfVerbose; break;
      case 'g': o.copyFlags &= ~kCfKeepShortNames; break;
      case 'h': o.copyFlags &= ~kCfKeepTimes; break;
      case 'd': o.copyFlags &= ~kCfWriteThrough; break;
      case 'q': o.copyFlags &= ~kCfSequentialScan; break;
      case 's': o.copyFlags |= kCfStreamDump; break;
      case 'j': o.copyFlags |= kCfSkipJunk; break;
      case 't': o.copyFlags |= kCfSkipTempInternetFiles; break;
      case 'u': o.noAttributeCorrection = true; break;
      case 'p': o.copyFlags |= kCfEcho; break;
      case 'o': o.copyFlags &= ~(kCfRead | kCfWrite); break;
      case 'r': o.copyFlags &= ~(kCfCreate | kCfWrite); break;
      case 'e': o.copyFlags &= ~kCfWrite; break;
      case 'x': o.copyFlags |= kCfSetShortNameApi; break;
      case 'a':
        o.addStreamSet = true;
        o.addStream = st.optarg;
        break;
      case 'c':
        // a chunk of no sectors would copy every file empty
        if (!ParseCount(st.optarg, &o.chunkSectors) || o.chunkSectors == 0) o.badChunk = true;
        break;
      case 'n':
        // one wait covers every worker, and it takes at most 64: a larger
        // count is refused, not cut down behind the caller's back
        if (!ParseCount(st.optarg, &o.workers) || o.workers > kMaxWorkers) {
          if (o.badWorkers.empty()) o.badWorkers = st.optarg;
          o.workers = 0;
        }
        break;
      case 'm': o.monitorPath = st.optarg; break;
      case 'l':
        o.logRequested = true;
        o.logPath = st.optarg;
        if (!OpenLog(o.logPath)) {
          fputs("Error opening log file!\n", stdout);
          fflush(stdout);
        }
        break;
      default:
        // GetOpt has stepped past the offending argument; the run stops
        // with a usage error once the line is parsed
        if (o.badOption.empty()) o.badOption = argv[st.optind - 1];
        break;
    }
  }
  return st.optind;
}

}  // namespace ferry
