// NFC's process-wide settings, its log lines and its error texts.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/nfclib/nfcDiskLib.h"
#include "lib/nfclib/nfcLib.h"
#include "os/error.h"

namespace {

// Used when NfcLib_Init is given a negative time-out; the accept and request time-outs are only
// stored here and read back through their getters.
constexpr int32_t kNfcDefaultAcceptMs = 180000;
constexpr int32_t kNfcDefaultRequestMs = 180000;
constexpr int32_t kNfcDefaultReadMs = 60000;
// The default write time-out, kept as a count of 100 ms steps, the unit NfcLib_Init converts
// writeMs into.
constexpr int32_t kNfcDefaultWriteSteps = 6000;  // of 100 ms: 600000 ms
// A formatted log line longer than this is cut by vsnprintf to 1023 characters.
constexpr size_t kNfcLogLineMax = 1024;

// Written by NfcLib_Init before sessions are made, then only read.
struct NfcSettings {
  int32_t logLevel = 0;
  int32_t acceptMs = kNfcDefaultAcceptMs;
  int32_t requestMs = kNfcDefaultRequestMs;
  int32_t readMs = kNfcDefaultReadMs;
  int32_t writeSteps = kNfcDefaultWriteSteps;
  NfcLibCallbacks callbacks = {};
};

NfcSettings gNfcSettings;

// Formats into a stack buffer and adds a newline only when the text lacks one, so "done" and
// "done\n" both log as one line; an empty result logs just the tag and a newline.
RVX_PRINTF(2, 0) void NfcLogV(bool debug, const char *format, va_list args) {
  char line[kNfcLogLineMax];
  vsnprintf(line, sizeof line, format, args);
  size_t n = strlen(line);
  const char *end = n > 0 && line[n - 1] == '\n' ? "" : "\n";
  if (debug) {
    Log_Info("[NFC DEBUG] %s%s", line, end);
  } else {
    Log_Warning("[NFC ERROR] %s%s", line, end);
  }
}

}  // namespace

void NfcLib_Init(int32_t logLevel, int32_t acceptMs, int32_t requestMs, int32_t readMs,
                 int32_t writeMs, const NfcLibCallbacks *callbacks, bool initDiskLib) {
  // Stored before the NfcDebug calls below, so their lines appear only when the new level is 3 or
  // more.
  gNfcSettings.logLevel = logLevel;
  if (acceptMs >= 0) gNfcSettings.acceptMs = acceptMs;
  if (requestMs >= 0) gNfcSettings.requestMs = requestMs;
  if (readMs >= 0) gNfcSettings.readMs = readMs;
  // Integer division: 600000 gives 6000 steps, 250 gives 2, and anything under 100 gives 0.
  if (writeMs >= 0) gNfcSettings.writeSteps = writeMs / 100;
  NfcDebug("NFC connection accept timeout: %d milliseconds", gNfcSettings.acceptMs);
  NfcDebug("NFC request timeout: %d milliseconds", gNfcSettings.requestMs);
  NfcDebug("NFC read timeout: %d milliseconds", gNfcSettings.readMs);
  NfcDebug("NFC write timeout: %d milliseconds", gNfcSettings.writeSteps * 100);
  // A null callbacks pointer leaves both words zeroed rather than keeping earlier ones.
  gNfcSettings.callbacks = callbacks != nullptr ? *callbacks : NfcLibCallbacks{};
  // A failed disk library setup is only logged; the settings above stay in place and Init returns
  // normally.
  if (initDiskLib && !NfcDiskLib_Setup()) {
    NfcError("Unable to initialize the DiskLib Library");
  }
}

int32_t NfcLib_LogLevel() { return gNfcSettings.logLevel; }
int32_t NfcLib_AcceptTimeoutMs() { return gNfcSettings.acceptMs; }
int32_t NfcLib_RequestTimeoutMs() { return gNfcSettings.requestMs; }
int32_t NfcLib_ReadTimeoutMs() { return gNfcSettings.readMs; }
int32_t NfcLib_WriteSliceMs() { return gNfcSettings.writeSteps; }
void NfcLib_ResetSettingsForTest() { gNfcSettings = NfcSettings{}; }

const char *NfcErrorCodeToString(int32_t code) {
  switch (code) {
    case NFC_SUCCESS: return "Success";
    case NFC_HANDSHAKE_FAILED: return "Handshake failed -- %s";
    case NFC_INVALID_ARGS: return "Invalid arguments -- %s";
    case NFC_NETWORK_ERROR: return "Network error -- %s: %s";
    case NFC_FILE_ERROR: return "File error -- %s: %s";
    case NFC_NO_MEMORY: return "Out of memory -- %s";
    case NFC_NOT_CONNECTED: return "Not connected -- %s";
    case NFC_SESSION_TERMINATE: return "Session termination requested -- %s";
    case NFC_SESSION_ERROR: return "Session error -- %s";
    case NFC_TIMEOUT: return "Timeout -- %s";
    // Any code without a case, NFC_DISKLIB_ERROR among them, logs through NfcError and yields an
    // empty format.
    default:
      NfcError("NfcErrorCodeToString: Unknown error code %d.", static_cast<int>(code));
      return "";
  }
}

void NfcDebug(const char *format, ...) {
  // Levels 0 to 2 drop debug lines before any formatting is done.
  if (gNfcSettings.logLevel < 3) return;
  va_list args;
  va_start(args, format);
  NfcLogV(true, format, args);
  va_end(args);
}

void NfcError(const char *format, ...) {
  // Level 0 silences error lines as well.
  if (gNfcSettings.logLevel < 1) return;
  va_list args;
  va_start(args, format);
  NfcLogV(false, format, args);
  va_end(args);
}

const char *NfcSysErrorText() {
  // thread_local keeps one thread's text from being overwritten by another; the same thread's next
  // call reuses the buffer.
  thread_local char text[2048];
  uint32_t code = plat::GetLastError();
  // A zero code, or a code with no system text, takes the fallback, e.g. "Unknown error 0 (0x0)".
  const char *message = code != 0 ? plat::ErrorMessage(code) : nullptr;
  if (message != nullptr) {
    snprintf(text, sizeof text, "%s", message);
  } else {
    snprintf(text, sizeof text, "Unknown error %d (0x%x)", static_cast<int>(code), code);
  }
  return text;
}
