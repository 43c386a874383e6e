// The mapper backends: "file" reads a map file, "slave" asks the fetchling
// helper, which prints the same map text after a lease handle line. Both
// read the text through one line parser.

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "lib/blockList/blockList.h"
#include "lib/blockList/blockListInt.h"
#include "lib/log/log.h"
#include "os/helperProcess.h"

namespace {

// The backends keep process-wide state; the caller serialises map reads,
// the lock only keeps that state whole.
std::mutex gMapperLock;
// Map file path stored by FileMapperInit. An empty optional means the file backend is not
// initialised; FileMapperExit empties it again.
std::optional<std::string> gMapFile;
// Host that every slave client shares. While gSlaveUses is above zero, a different host is
// refused; the last SlaveMapperExit clears it.
std::string gSlaveHost;
uint32_t gSlaveUses = 0;

constexpr char kHelperName[] = "fetchling";

}  // namespace

const char *BlockList_HelperName() { return kHelperName; }

// Reads lines from the current cursor and skips any that are not the header for path, such as
// noise or another path's header. On a match it stores the size and leaves the cursor just after
// the header, where the mapping lines start.
int32_t MapperFindHeader(MapperState *state, const char *path) {
  std::string_view line;
  while (state->text.NextLine(&line)) {
    std::string headerPath;
    uint64_t size = 0;
    if (BlockList_ParseHeader(line, &headerPath, &size) && headerPath == path) {
      state->size = size;
      return BLOCKLIST_SUCCESS;
    }
  }
  // A line over the limit or holding a NUL stops NextLine early, so that case is told apart from a
  // header that is truly absent.
  if (state->text.TooLong()) {
    Log_Info("Map text holds a line longer than %zu characters\n", kBlockListMaxLine);
    return BLOCKLIST_RPC;
  }
  return BLOCKLIST_NOENT;
}

namespace {

// ------------------------------------------------------------ shared slots

int32_t MapperGetSize(MapperState *state, uint64_t *size) {
  *size = state->size;
  return BLOCKLIST_SUCCESS;
}

// Both backends use this to read the next mapping line. expected is the file offset the caller
// wants next: after "[0:1048576]" it is 1048576, so a following "[2097152:" line gives
// BLOCKLIST_GENERIC. Running out of lines means the map was cut short and gives
// BLOCKLIST_INCOMPLETE.
int32_t FileMapperParseLine(MapperState *state, uint64_t expected, BlockListMapEntry *entry) {
  std::string_view line;
  if (!state->text.NextLine(&line)) {
    if (state->text.TooLong()) {
      Log_Info("Map text holds a line longer than %zu characters\n", kBlockListMaxLine);
      return BLOCKLIST_RPC;
    }
    return BLOCKLIST_INCOMPLETE;
  }
  uint64_t offset = 0;
  int fields = BlockList_ParseMapping(line, &offset, entry);
  // BlockList_ParseMapping returns how many fields it read before the first failure, and 6 means
  // all of them.
  if (fields < 6) {
    Log_Info("Unexpected value in mapping file.\nCould only map %d tokens (%d expected)\n", fields,
             6);
    return BLOCKLIST_RPC;
  }
  if (offset != expected) {
    Log_Info("Non-sequential map queries are not handled by the file mapper engine.\n");
    return BLOCKLIST_GENERIC;
  }
  return BLOCKLIST_SUCCESS;
}

// Reads a NUM_PROPERTIES line and then exactly that many PROPERTY lines. A count with a sign fails
// to parse, and a count above kBlockListMaxProperties is refused. On any bad line props is
// cleared, so the caller never sees a partial list.
int32_t MapperPropertyNames(MapperState *state,
                            std::vector<std::pair<std::string, std::string>> *props) {
  std::string_view line;
  int32_t count = 0;
  if (!state->text.NextLine(&line) || !BlockListParsePropertyCount(line, &count) ||
      count > kBlockListMaxProperties) {
    Log_Info("Could not determine the number of properties.\n");
    return BLOCKLIST_RPC;
  }
  for (int32_t i = 0; i < count; i++) {
    std::string name, value;
    if (!state->text.NextLine(&line) || !BlockListParseProperty(line, &name, &value)) {
      Log_Info("Could not scan PROPERTY string\n");
      props->clear();
      return BLOCKLIST_RPC;
    }
    props->emplace_back(std::move(name), std::move(value));
  }
  return BLOCKLIST_SUCCESS;
}

// Linear, case-sensitive search where the first pair with a matching name wins. An unknown name
// gives BLOCKLIST_GENERIC.
int32_t MapperPropertyValue(MapperState *,
                            const std::vector<std::pair<std::string, std::string>> &props,
                            const char *name, std::string *value) {
  for (const auto &p : props) {
    if (p.first == name) {
      *value = p.second;
      return BLOCKLIST_SUCCESS;
    }
  }
  return BLOCKLIST_GENERIC;
}

// ------------------------------------------------------------ file backend

int32_t FileMapperInit(const char *argument) {
  if (argument == nullptr || *argument == '\0') {
    Log_Info("Map file name missing\n");
    return BLOCKLIST_BAD_INIT_ARG;
  }
  std::lock_guard<std::mutex> lock(gMapperLock);
  // A second init is refused while a file is set, even when it names the same path.
  if (gMapFile.has_value()) {
    Log_Info("FileMapper is already initialized\n");
    return BLOCKLIST_ALREADY_INITIALIZED;
  }
  gMapFile = argument;
  return BLOCKLIST_SUCCESS;
}

// Loads the whole map file, capped at kBlockListMaxMapText, then finds the header for path.
// isVirtDisk is not used here.
int32_t FileMapperOpen(const char *path, bool, MapperState *state) {
  std::string file;
  {
    std::lock_guard<std::mutex> lock(gMapperLock);
    if (!gMapFile.has_value()) return BLOCKLIST_NOT_INITIALIZED;
    file = *gMapFile;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Log_Info("Could not open map file\n");
    return BLOCKLIST_RPC;
  }
  std::string text;
  char buffer[65536];
  // A short final read makes read() false, but gcount() still holds those bytes, so the tail is
  // appended. The loop ends when gcount() is zero.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    // The check comes before the append, so text never grows past the cap.
    if (text.size() + static_cast<size_t>(in.gcount()) > kBlockListMaxMapText) {
      Log_Info("Map file is larger than %zu bytes\n", kBlockListMaxMapText);
      return BLOCKLIST_RPC;
    }
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  state->text = BlockListMapText(std::move(text));
  return MapperFindHeader(state, path);
}

int32_t FileMapperRenew(MapperState *) { return BLOCKLIST_SUCCESS; }

// Resetting drops the loaded text, so later line reads find nothing.
int32_t FileMapperClose(MapperState *state) {
  *state = MapperState();
  return BLOCKLIST_SUCCESS;
}

void FileMapperExit() {
  std::lock_guard<std::mutex> lock(gMapperLock);
  gMapFile.reset();
}

// ----------------------------------------------------------- slave backend

// An argument that starts with '-' would read as one of the helper's
// options; host and path are only ever its operands.
bool SlaveArgumentIsOperand(const char *text) { return text != nullptr && *text != '\0' && *text != '-'; }

// The same host may be initialised again and again; each init adds one use that SlaveMapperExit
// takes back.
int32_t SlaveMapperInit(const char *argument) {
  if (argument == nullptr || *argument == '\0') {
    Log_Info("Host name missing\n");
    return BLOCKLIST_BAD_INIT_ARG;
  }
  if (!SlaveArgumentIsOperand(argument)) {
    Log_Info("Host name is not valid\n");
    return BLOCKLIST_BAD_INIT_ARG;
  }
  std::lock_guard<std::mutex> lock(gMapperLock);
  if (gSlaveUses > 0 && gSlaveHost != argument) {
    Log_Info("SlaveMapper is already initialized\n");
    return BLOCKLIST_ALREADY_INITIALIZED;
  }
  gSlaveHost = argument;
  gSlaveUses++;
  return BLOCKLIST_SUCCESS;
}

std::string SlaveHost() {
  std::lock_guard<std::mutex> lock(gMapperLock);
  return gSlaveHost;
}

// "*RESULT* n" as the helper's answer.
bool SlaveParseResult(std::string_view line, int32_t *result) {
  // Accepts "*RESULT* " followed by a decimal number in int32 range, with trailing blanks only.
  // For example, "*RESULT* 5" gives 5.
  constexpr std::string_view kPrefix = "*RESULT* ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string rest(line.substr(kPrefix.size()));
  char *end = nullptr;
  errno = 0;
  long value = strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str() || errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
  while (*end == ' ' || *end == '\t') end++;
  if (*end != '\0') return false;
  *result = static_cast<int32_t>(value);
  return true;
}

// "Handle: 0x%x 0x%I64x": the second number is the lease.
bool SlaveParseHandle(std::string_view line, uint64_t *handle) {
  // %n records how many characters sscanf consumed. Requiring that to equal the whole line rejects
  // trailing text. "Handle: 0x1 0x77" gives a lease of 0x77.
  std::string text(line);
  unsigned int first = 0;
  unsigned long long second = 0;
  int consumed = 0;
  if (sscanf(text.c_str(), "Handle: 0x%x 0x%llx%n", &first, &second, &consumed) != 2) return false;
  if (static_cast<size_t>(consumed) != text.size()) return false;
  *handle = second;
  return true;
}

int32_t SlaveMapperOpen(const char *path, bool isVirtDisk, MapperState *state) {
  // An empty path or one starting with '-' gives BLOCKLIST_NOENT without running the helper.
  if (!SlaveArgumentIsOperand(path)) return BLOCKLIST_NOENT;
  std::vector<std::string> argv = {kHelperName, SlaveHost(), "GetBlockList", path,
                                   isVirtDisk ? "VirtDisk" : "File", "-"};
  std::string output;
  // The helper's output is capped at kBlockListMaxMapText. Its first line is either a *RESULT*
  // line, meaning no lease was given, or the Handle line followed by the map text.
  if (!plat::RunHelperProgram(argv, kBlockListMaxMapText, &output)) {
    Log_Info("Could not start %s\n", kHelperName);
    return BLOCKLIST_RPC;
  }
  state->text = BlockListMapText(std::move(output));
  std::string_view line;
  if (!state->text.NextLine(&line)) {
    Log_Info("Could not read block list handle\n");
    return BLOCKLIST_RPC;
  }
  int32_t result = 0;
  if (SlaveParseResult(line, &result)) {
    // A helper that reports success here has sent no map at all.
    return result != BLOCKLIST_SUCCESS ? result : BLOCKLIST_BADREPLY;
  }
  if (!SlaveParseHandle(line, &state->handle)) {
    Log_Info("Could not read block list handle\n");
    return BLOCKLIST_RPC;
  }
  // Set before the header search, so SlaveMapperClose still releases the lease when that search
  // fails.
  state->haveHandle = true;
  return MapperFindHeader(state, path);
}

// Runs a lease call (Renew or Release) for state's handle. The handle is printed as at least eight
// zero-padded hex digits, so 0x5eed becomes "0x00005eed". The first output line must be *RESULT*,
// and its number is returned.
int32_t SlaveRunLeaseCall(MapperState *state, const char *call) {
  char handle[32];
  snprintf(handle, sizeof handle, "0x%08" PRIx64, state->handle);
  std::vector<std::string> argv = {kHelperName, SlaveHost(), call, "0x0", handle, "-"};
  std::string output;
  int32_t result = 0;
  if (!plat::RunHelperProgram(argv, 64 * 1024, &output)) {
    Log_Info("Could not start %s\n", kHelperName);
    return BLOCKLIST_RPC;
  }
  BlockListMapText text(std::move(output));
  std::string_view line;
  if (!text.NextLine(&line) || !SlaveParseResult(line, &result)) {
    Log_Info("Could not read return code from fetchling\n");
    return BLOCKLIST_RPC;
  }
  return result;
}

int32_t SlaveMapperRenew(MapperState *state) {
  // The map text is dropped first, so no mapping lines can be read after a renewal, whether or not
  // it succeeds.
  state->text = BlockListMapText();
  if (!state->haveHandle) return BLOCKLIST_BADHANDLE;
  return SlaveRunLeaseCall(state, "Renew");
}

int32_t SlaveMapperClose(MapperState *state) {
  int32_t r = BLOCKLIST_SUCCESS;
  // The lease is released only when one was taken. The state is reset either way, and the release
  // result is returned.
  if (state->haveHandle) r = SlaveRunLeaseCall(state, "Release");
  *state = MapperState();
  return r;
}

void SlaveMapperExit() {
  std::lock_guard<std::mutex> lock(gMapperLock);
  // The host is cleared only when the last use ends, which lets a later init pick another host.
  if (gSlaveUses > 0 && --gSlaveUses == 0) gSlaveHost.clear();
}

}  // namespace

// Both tables share the size, mapping-line and property slots and differ in init, open, renew,
// close and exit. The last field names the helper and is null for the file backend.
const MapperBackendOps kFileMapperOps = {
    "file",           &FileMapperInit,      &FileMapperOpen,      &MapperGetSize,
    &FileMapperParseLine, &FileMapperRenew, &MapperPropertyNames, &MapperPropertyValue,
    &FileMapperClose, &FileMapperExit,      nullptr,
};

const MapperBackendOps kSlaveMapperOps = {
    "slave",          &SlaveMapperInit,     &SlaveMapperOpen,     &MapperGetSize,
    &FileMapperParseLine, &SlaveMapperRenew, &MapperPropertyNames, &MapperPropertyValue,
    &SlaveMapperClose, &SlaveMapperExit,    kHelperName,
};
