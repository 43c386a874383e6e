/*
 * Builds user messages, questions, hints and progress reports, and routes them to per-state
 * callbacks, with console defaults that read numbered answers from a stream. Each thread takes its
 * MsgState from its CommonState or, when it has none, from a thread-local holder. MsgAppendV adds
 * each text to two NUL-terminated buffers: pending holds the text shown, translated when a catalog
 * is set, and pendingLog holds the English text under its bracketed identifier. MsgPostV and
 * MsgQuestionV append their text, log both buffers, copy and clear them, and then either answer
 * from configuration or call the chosen callback. Texts formatted by MsgFormatLocalized are masked
 * for credentials, and the unmasked copy is wiped. During static initialisation the file layer is
 * given its append and question callbacks.
 */
#include "lib/user/msg.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "lib/file/file.h"
#include "lib/kseMiscStubs/configStub.h"
#include "lib/misc/codeset.h"
#include "lib/cred/credentials.h"
#include "lib/public/memwipe.h"
#include "lib/string/str.h"
#include "lib/user/commonState.h"
#include "lib/user/dictionary.h"
#include "lib/user/util.h"
#include "os/msgbox.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr char kMsgFile[] = "lib/user/msg";
// The prefix's length, without its NUL.
constexpr size_t kMsgIdPrefixLen = sizeof kMsgIdPrefix - 1;
constexpr char kMsgRule[] = "----------------------------------------";
constexpr char kMsgLocalized[] = "[localized] ";

// The record every new state starts from. It is never written: each thread
// changes only its own copy.
const MsgCallbacks kMsgDefaultCallbacks = {
    MsgGuiPost,        MsgConsoleGetFileName, MsgConsoleQuestion, MsgConsoleProgress,
    MsgConsoleHint,    MsgGuiPost,            MsgConsoleQuestion, MsgConsoleHint,
    {nullptr, nullptr, nullptr},
};

struct MsgSeverityText {
  MsgSeverity severity;
  const char *text;
};

// Severities missing from this table are named "Unknown"; MSG_INFO_TIMEOUT shares the information
// text.
constexpr MsgSeverityText kMsgSeverityTexts[] = {
    {MSG_INFO, "@&!*@*@(msg.msg.info)Information"},
    {MSG_INFO_TIMEOUT, "@&!*@*@(msg.msg.info)Information"},
    {MSG_WARNING, "@&!*@*@(msg.msg.warning)Warning"},
    {MSG_ERROR, "@&!*@*@(msg.msg.error)Error"},
    {MSG_CONFIG_EDITOR, "@&!*@*@(msg.msg.configEditor)Configuration editor"},
    {MSG_WEB_LINK_HOME_PAGE_INFO, "@&!*@*@(msg.msg.homePageInfo)Home page info"},
};

MsgState *MsgStateNew() {
  // calloc leaves catalog, scratch and severityNamesFilled null or false. A failed allocation
  // panics.
  auto *state = static_cast<MsgState *>(calloc(1, sizeof(MsgState)));
  if (state == nullptr) {
    RVX_PANIC_MEM_SHORT(kMsgFile);
  }
  state->callbacks = kMsgDefaultCallbacks;
  DynBuf_Init(&state->pending);
  DynBuf_Init(&state->pendingLog);
  return state;
}

// The pending texts may hold what the user typed or a disk's name; wipe them.
void MsgBufWipeDestroy(DynBuf *buf) {
  if (DynBuf_Get(buf) != nullptr) {
    // Wipes the whole allocation, not just the used size, so text left from earlier, longer
    // messages goes too.
    Mem_Wipe(DynBuf_Get(buf), DynBuf_GetAllocatedSize(buf));
  }
  DynBuf_Destroy(buf);
}

void MsgStateFree(MsgState *state) {
  MsgBufWipeDestroy(&state->pending);
  MsgBufWipeDestroy(&state->pendingLog);
  free(state->scratch);
  Dictionary_Free(state->catalog);
  free(state);
}

// A thread without a CommonState keeps its state here, freed when the thread
// ends; threads never share one.
struct MsgThreadState {
  MsgState *state = nullptr;
  // Runs when the thread ends and frees the state that MsgGetState created for it.
  ~MsgThreadState() {
    if (state != nullptr) {
      MsgStateFree(state);
    }
  }
};

thread_local MsgThreadState tMsgOwnState;

// --- The translation catalog -------------------------------------------
// This library loads no catalog, so a state's catalog stays NULL unless a
// host gives it one; texts are then looked up by identifier.
const char *MsgCatalogLookup(Dictionary *catalog, const char *id) {
  const char *noDefault = nullptr;
  // No default is given, so a missing identifier yields nullptr and the caller falls back to the
  // English text.
  auto *value = static_cast<char **>(Dictionary_Get(catalog, &noDefault, DICT_STRING, id));
  return value != nullptr ? *value : nullptr;
}

bool MsgHasCatalog(const MsgState *state) { return state->catalog != nullptr; }

const char *MsgBufText(const DynBuf *buf) {
  // A buffer that has never been written reads as an empty string.
  return DynBuf_GetSize(buf) > 0 ? static_cast<const char *>(DynBuf_Get(buf)) : "";
}

void MsgBufAppend(DynBuf *buf, const void *bytes, size_t length) {
  if (!DynBuf_Append(buf, bytes, length)) {
    RVX_PANIC_MEM_SHORT(kMsgFile);
  }
}

void MsgBufAppendStr(DynBuf *buf, const char *text) { MsgBufAppend(buf, text, strlen(text)); }

// Removes the final NUL so the next text follows the previous one.
void MsgBufDropNul(DynBuf *buf) {
  // For example, "ab\0" of size 3 becomes size 2, so an appended "c\0" gives "abc\0".
  uint32_t size = DynBuf_GetSize(buf);
  if (size > 0) {
    DynBuf_SetSize(buf, size - 1);
  }
}

// Empties a pending buffer to a single NUL; the old text is wiped.
void MsgBufClear(DynBuf *buf) {
  if (DynBuf_Get(buf) != nullptr) {
    // Only the used size is wiped here; the buffer keeps its allocation for the next message.
    Mem_Wipe(DynBuf_Get(buf), DynBuf_GetSize(buf));
  }
  DynBuf_SetSize(buf, 0);
  // Leaves exactly one NUL, which MsgPendingIsEmpty and MsgBufDropNul both rely on.
  MsgBufAppend(buf, "", 1);
}

void MsgClearPending(MsgState *state) {
  MsgBufClear(&state->pending);
  MsgBufClear(&state->pendingLog);
}

bool MsgPendingIsEmpty(const MsgState *state) { return MsgBufText(&state->pending)[0] == '\0'; }

// Converts a looked-up UTF-8 text to the system's code page.
char *MsgToCurrent(const char *text) {
  char *out = nullptr;
  size_t len = 0;
  // A text that cannot be converted is a fatal stop.
  if (!CodeSet_Utf8ToCurrent(text, strlen(text), &out, &len)) {
    RVX_NOT_IMPLEMENTED(kMsgFile);
  }
  return out;
}

const char *MsgSeverityEnglish(MsgSeverity severity) {
  for (const MsgSeverityText &s : kMsgSeverityTexts) {
    if (s.severity == severity) {
      // englishOnly strips the identifier without touching the catalog.
      return MsgLookupText(true, nullptr, s.text);
    }
  }
  return "Unknown";
}

const char *MsgSeverityName(MsgState *state, MsgSeverity severity) {
  // The first call caches the names of severities 0 to 8 for this state; later severities in that
  // range come from the cache.
  if (!state->severityNamesFilled) {
    for (int i = 0; i < 9; i++) {
      state->severityNames[i] = MsgSeverityEnglish(i);
    }
    state->severityNamesFilled = true;
  }
  if (severity >= 0 && severity < 9) {
    return state->severityNames[severity];
  }
  // Severities outside 0..8 are looked up each time.
  return MsgSeverityEnglish(severity);
}

// Logs the pending texts under a heading, with the translation when a
// catalog is loaded.
void MsgLogPending(MsgState *state, const char *heading) {
  bool loc = MsgHasCatalog(state);
  // The order is the heading, then the English log text, then "[localized] " with the shown text
  // only when a catalog is set, then the rule.
  Log_Write(3, kLogMaskAll, __LINE__, kMsgFile, "%s%s%s%s%s\n", heading,
            MsgBufText(&state->pendingLog), loc ? kMsgLocalized : "",
            loc ? MsgBufText(&state->pending) : "", kMsgRule);
}

int MsgButtonCount(const char *const *buttons) {
  int n = 0;
  // Null buttons count as zero.
  while (buttons != nullptr && buttons[n] != nullptr) {
    n++;
  }
  return n;
}

// Reached when the callback that should take a message is null.
[[noreturn]] void MsgNoCallback() { Log_Panic("ASSERT %s:%d bugNr=%d\n", kMsgFile, __LINE__, 0); }

// --- Console --------------------------------------------------------------

std::atomic<FILE *> gMsgConsoleIn{nullptr};
std::atomic<FILE *> gMsgConsoleOut{nullptr};

FILE *MsgConsoleIn() {
  // A stored null means the process's own stdin; the same holds for the output stream and stdout.
  FILE *in = gMsgConsoleIn.load();
  return in != nullptr ? in : stdin;
}

FILE *MsgConsoleOut() {
  FILE *out = gMsgConsoleOut.load();
  return out != nullptr ? out : stdout;
}

constexpr size_t kMsgConsoleLineSize = 1024;

enum class MsgLine { kOk, kBad, kEnd };

// Reads one whole line (without its line feed) into line. A line longer than
// the buffer is consumed to its end and reported as bad, so its rest is not
// taken for the next answer; so is a line holding a NUL byte. kEnd when
// input ended before any character.
MsgLine MsgConsoleReadLine(FILE *in, char (&line)[kMsgConsoleLineSize]) {
  size_t n = 0;
  bool bad = false;
  bool any = false;
  int c;
  while ((c = fgetc(in)) != EOF && c != '\n') {
    any = true;
    // Keeps room for the NUL: of a 1100-character line the first 1023 characters are kept, the
    // rest is read and dropped, and the line is kBad.
    if (c == '\0' || n + 1 >= sizeof line) {
      bad = true;
    } else {
      line[n++] = static_cast<char>(c);
    }
  }
  line[n] = '\0';
  // An empty line is kOk with "". A last line without a line feed is still kOk or kBad, and only a
  // bare end of input is kEnd.
  if (c == EOF && !any) {
    return MsgLine::kEnd;
  }
  return bad ? MsgLine::kBad : MsgLine::kOk;
}

// Line feeds never reach here, because MsgConsoleReadLine stops at them.
bool MsgConsoleIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line with blanks, tabs and carriage returns around it removed.
std::string MsgConsoleTrim(const char *line) {
  const char *b = line;
  while (MsgConsoleIsSpace(*b)) b++;
  const char *e = b + strlen(b);
  while (e > b && MsgConsoleIsSpace(e[-1])) e--;
  return std::string(b, e);
}

// A decimal number of at most 9 digits, alone on the line; -1 otherwise.
int MsgConsoleNumber(const std::string &t) {
  // Nine digits keep v below 10^9, so int cannot overflow. Signs are rejected, and "007" reads as
  // 7.
  if (t.empty() || t.size() > 9) {
    return -1;
  }
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') {
      return -1;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

void MsgConsoleHeader(FILE *out, const char *kindText, const char *text) {
  char *kind = Msg_GetString(kindText);
  // The kind is translated; the text arrives already formatted.
  fprintf(out, "\n\n%s %s:\n%s\n", kMsgProductName, kind, text);
  free(kind);
}

// A message text formatted for the console (translated when a catalog is
// loaded); the caller frees it.
char *MsgConsoleText(const char *format, ...) RVX_PRINTF(1, 2);
char *MsgConsoleText(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = MsgFormatLocalized(!MsgHasCatalog(MsgGetState()), nullptr, format, args);
  va_end(args);
  return text;
}

void MsgConsoleChoosePrompt(FILE *out, int highest) {
  char *prompt =
      MsgConsoleText("@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ", highest);
  fputs(prompt, out);
  fflush(out);
  free(prompt);
}

// Prompts until a line holds a number below count; -1 when input ends first
// (the line is then ended on the console). The question marks a wrong answer
// with two line feeds; an empty line just prompts again.
int MsgConsoleChoose(FILE *in, FILE *out, int count, bool markWrongAnswers) {
  char line[kMsgConsoleLineSize];
  for (;;) {
    // With a count of 0 no number is ever accepted, so only end of input returns.
    MsgConsoleChoosePrompt(out, count - 1);
    MsgLine got = MsgConsoleReadLine(in, line);
    if (got == MsgLine::kEnd) {
      fputs("\n", out);
      fflush(out);
      return -1;
    }
    std::string t = MsgConsoleTrim(line);
    // A bad line is never taken as blank: it counts as a wrong answer even when empty after
    // trimming.
    if (got == MsgLine::kOk && t.empty()) {
      continue;
    }
    int n = got == MsgLine::kOk ? MsgConsoleNumber(t) : -1;
    if (n >= 0 && n < count) {
      return n;
    }
    if (markWrongAnswers) {
      fputs("\n\n", out);
    }
  }
}

// Serialises updates of gMsgProgressLabel and the console line between threads.
std::mutex gMsgProgressMu;
char gMsgProgressLabel[80];  // shared by every thread, as the console is

// Formats a message text into a new string for the callbacks that take a
// text without appending it to the pending message.
RVX_PRINTF(3, 0)
char *MsgFormatForCallback(MsgState *state, char *idOut, const char *format, va_list args) {
  // The text is translated only when the state has a catalog.
  return MsgFormatLocalized(!MsgHasCatalog(state), idOut, format, args);
}

// The file layer sits below the messages and reports through them.
void MsgFileAppendV(const char *format, va_list args) { MsgAppendV(format, args, nullptr); }
int MsgFileQuestionV(const char *const *buttons, int defaultButton, const char *format,
                     va_list args) {
  return MsgQuestionV(false, defaultButton, buttons, format, args);
}
// MsgFileQuestionV always uses the primary question callback.
constexpr FileCallbacks kMsgFileCallbacks = {&MsgFileAppendV, &MsgFileQuestionV,
                                             &Util_ExpandString};
// Evaluated during static initialisation, so the callbacks are registered before main runs.
[[maybe_unused]] const bool gMsgFileCallbacksSet = (File_SetCallbacks(&kMsgFileCallbacks), true);

}  // namespace

// --- State ---------------------------------------------------------------

MsgState *MsgGetState() {
  // A CommonState takes precedence, and its state is created on first use.
  CommonState *common = CommonState_Get();
  if (common != nullptr) {
    if (common->msgState == nullptr) {
      common->msgState = MsgStateNew();
    }
    return common->msgState;
  }
  if (tMsgOwnState.state == nullptr) {
    tMsgOwnState.state = MsgStateNew();
  }
  return tMsgOwnState.state;
}

MsgState *Msg_SetCallbacks(const MsgCallbacks *callbacks) {
  MsgState *state = MsgGetState();
  // Replaces every slot of the current thread's state only; other threads keep their own
  // callbacks.
  state->callbacks = *callbacks;
  return state;
}

void Msg_GetCallbacks(MsgCallbacks *callbacks) { *callbacks = MsgGetState()->callbacks; }

void Msg_Exit() {
  // Frees only the state of the current context; the next MsgGetState call creates a fresh state
  // with the default callbacks.
  CommonState *common = CommonState_Get();
  if (common != nullptr) {
    if (common->msgState != nullptr) {
      MsgStateFree(common->msgState);
      common->msgState = nullptr;
    }
    return;
  }
  if (tMsgOwnState.state != nullptr) {
    MsgStateFree(tMsgOwnState.state);
    tMsgOwnState.state = nullptr;
  }
}

// --- Texts -----------------------------------------------------------------

const char *MsgLookupText(bool englishOnly, char *idOut, const char *text) {
  // A text without the prefix has no identifier; all of it is the text.
  const char *english = text;
  // For kMsgIdPrefix followed by "msg.msg.info)Information", id becomes msg.msg.info and the
  // English text is Information.
  const char *id = "";
  size_t idLen = 0;
  if (strncmp(text, kMsgIdPrefix, kMsgIdPrefixLen) == 0) {
    const char *close = strchr(text + kMsgIdPrefixLen, ')');
    // A prefix without a closing parenthesis leaves the whole text as English, with an empty
    // identifier.
    if (close != nullptr) {
      id = text + kMsgIdPrefixLen;
      idLen = static_cast<size_t>(close - id);
      english = close + 1;
    }
  }
  if (idOut != nullptr) {
    // The callers' identifier buffers hold kMsgIdMax bytes, so a longer identifier is a fatal
    // stop.
    if (idLen >= kMsgIdMax) {
      RVX_NOT_IMPLEMENTED(kMsgFile);
    }
    memcpy(idOut, id, idLen);
    idOut[idLen] = '\0';
  }
  // A text without an identifier is never looked up in the catalog.
  if (englishOnly || idLen == 0) {
    return english;
  }
  MsgState *state = MsgGetState();
  if (!MsgHasCatalog(state)) {
    return english;
  }
  // The identifier is copied out because it ends at ')' rather than at a NUL.
  std::string key(id, idLen);
  const char *translated = MsgCatalogLookup(state->catalog, key.c_str());
  return translated != nullptr ? translated : english;
}

char *MsgFormatLocalized(bool englishOnly, char *idOut, const char *format, va_list args) {
  // The text is looked up, then converted to the system's code page, then used as the format.
  char *converted = MsgToCurrent(MsgLookupText(englishOnly, idOut, format));
  size_t len = 0;
  // The format is the caller's text after its identifier (or its
  // translation), which the compiler checked at the caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  char *text = Str_Vasprintf(&len, converted, args);
#pragma GCC diagnostic pop
  free(converted);
  if (text == nullptr) {
    RVX_PANIC_MEM_SHORT(kMsgFile);
  }
  char *masked = nullptr;
  // A failed allocation inside the masking is caught so the unmasked text is still wiped before
  // the panic.
  try {
    std::string m = Cred_MaskInText(std::string_view(text, len));
    masked = Util_SafeStrdup(m.c_str());
  } catch (const std::bad_alloc &) {
    masked = nullptr;
  }
  // The unmasked text may hold a password.
  Mem_WipeFree(text, len);
  if (masked == nullptr) {
    RVX_PANIC_MEM_SHORT(kMsgFile);
  }
  // A fresh allocation, which the caller frees.
  return masked;
}

void MsgAppendV(const char *format, va_list args, char *idOut) {
  MsgState *state = MsgGetState();
  char id[kMsgIdMax];
  // Each buffer loses its final NUL so the new text joins the message pending so far.
  MsgBufDropNul(&state->pending);
  MsgBufDropNul(&state->pendingLog);

  va_list again;
  // The first format consumes args, so the English pass needs its own copy.
  va_copy(again, args);
  // This pass also writes the identifier into id; the English pass below passes nullptr.
  char *text = MsgFormatLocalized(!MsgHasCatalog(state), id, format, args);
  MsgBufAppend(&state->pending, text, strlen(text) + 1);
  free(text);

  char *english = MsgFormatLocalized(true, nullptr, format, again);
  va_end(again);
  MsgBufAppendStr(&state->pendingLog, "[");
  MsgBufAppendStr(&state->pendingLog, id);
  // pendingLog gets "[id] English"; a text without an identifier gives "[] ".
  MsgBufAppendStr(&state->pendingLog, "] ");
  MsgBufAppend(&state->pendingLog, english, strlen(english) + 1);
  free(english);
  if (idOut != nullptr) {
    // idOut must hold kMsgIdMax bytes, like id.
    memcpy(idOut, id, strlen(id) + 1);
  }
}

void Msg_Append(const char *format, ...) {
  va_list args;
  va_start(args, format);
  MsgAppendV(format, args, nullptr);
  va_end(args);
}

// --- Posting -------------------------------------------------------------

void MsgPostV(bool alternate, MsgSeverity severity, const char *format, va_list args) {
  MsgState *state = MsgGetState();
  char id[kMsgIdMax];
  MsgAppendV(format, args, id);
  const char *name = MsgSeverityName(state, severity);

  std::string heading = std::string("Msg_Post: ") + name + "\n";
  MsgLogPending(state, heading.c_str());

  // msg.autoAnswer hides every post. msg.noOK hides all but errors.
  bool shown = !(ConfigStub_GetBool(false, "msg.autoAnswer") ||
                 (severity != MSG_ERROR && ConfigStub_GetBool(false, "msg.noOK")));
  MsgPostFn post = alternate ? state->callbacks.postAlt : state->callbacks.post;
  // A missing callback is fatal only when the message would actually be shown.
  if (shown && post == nullptr) {
    MsgNoCallback();
  }
  // The text is copied before the buffers are cleared, so anything the callback appends starts a
  // new message.
  char *text = Util_SafeStrdup(MsgBufText(&state->pending));
  MsgClearPending(state);
  if (shown) {
    post(severity, text, id);
  } else if (!ConfigStub_GetBool(false, "msg.noOKnoWarning")) {
    Log_Warning("MSG: %s\n", text);
  }
  free(text);
}

void Msg_Post(MsgSeverity severity, const char *format, ...) {
  va_list args;
  va_start(args, format);
  MsgPostV(false, severity, format, args);
  va_end(args);
}

// --- Questions -------------------------------------------------------------

bool MsgIsQuestionAnswered(bool alternate, int defaultButton, const char *id,
                           const char *const *buttons, int *answer) {
  // Sized for "answer.", the longest identifier and the NUL, since sizeof counts the literal's NUL
  // and an identifier stays below kMsgIdMax.
  char key[sizeof "answer." + kMsgIdMax];
  Str_Snprintf(key, sizeof key, "answer.%s", id);
  // The alternate path reads the stub configuration; the primary path reads the store.
  char *preset = alternate ? ConfigStub_GetString(nullptr, key)
                           : ConfigStub_StoreGetString(nullptr, key);
  int count = MsgButtonCount(buttons);
  if (preset != nullptr) {
    for (int i = 0; i < count; i++) {
      // Matched case-insensitively against the English button texts, and the first match wins. A
      // preset of "cancel" against Retry, Overwrite and Cancel answers 2.
      if (strcasecmp(preset, MsgLookupText(true, nullptr, buttons[i])) == 0) {
        Log_Write(3, kLogMaskAll, __LINE__, kMsgFile,
                  "MsgIsQuestionAnswered: Using config default '%s' as the answer for '%s'\n",
                  preset, id);
        free(preset);
        *answer = i;
        return true;
      }
    }
    free(preset);
  }
  bool autoAnswer = alternate ? ConfigStub_GetBool(false, "msg.autoAnswer")
                              : ConfigStub_StoreGetBool(false, "msg.autoAnswer");
  if (autoAnswer) {
    // An auto answer returns defaultButton even when it is outside the buttons; the log then shows
    // an empty name.
    const char *def = (defaultButton >= 0 && defaultButton < count)
                          ? MsgLookupText(true, nullptr, buttons[defaultButton])
                          : "";
    Log_Write(3, kLogMaskAll, __LINE__, kMsgFile,
              "MsgIsQuestionAnswered: Using builtin default '%s' as the answer for '%s'\n", def,
              id);
    *answer = defaultButton;
    return true;
  }
  return false;
}

int MsgQuestionV(bool alternate, int defaultButton, const char *const *buttons,
                 const char *format, va_list args) {
  MsgState *state = MsgGetState();
  char id[kMsgIdMax];
  MsgAppendV(format, args, id);
  MsgLogPending(state, "Msg_Question:\n");

  int answer;
  if (MsgIsQuestionAnswered(alternate, defaultButton, id, buttons, &answer)) {
    MsgClearPending(state);
  } else {
    MsgQuestionFn question = alternate ? state->callbacks.questionAlt : state->callbacks.question;
    if (question == nullptr) {
      MsgNoCallback();
    }
    // One slot longer than the limit, so the offered list always ends in nullptr; any buttons
    // beyond kMsgMaxButtons are dropped.
    const char *offered[kMsgMaxButtons + 1] = {};
    int count = MsgButtonCount(buttons);
    if (count > kMsgMaxButtons) {
      count = kMsgMaxButtons;
    }
    bool english = !MsgHasCatalog(state);
    for (int i = 0; i < count; i++) {
      // Each button is converted into its own allocation, and these are freed after the callback
      // returns.
      offered[i] = MsgToCurrent(MsgLookupText(english, nullptr, buttons[i]));
    }
    char *text = Util_SafeStrdup(MsgBufText(&state->pending));
    MsgClearPending(state);
    answer = question(defaultButton, offered, text, id);
    free(text);
    for (int i = 0; i < count; i++) {
      free(const_cast<char *>(offered[i]));
    }
  }
  // Both answers from configuration and answers from the callback are logged.
  Log_Write(3, kLogMaskAll, __LINE__, kMsgFile, "Msg_Question: %s reply=%d\n", id, answer);
  return answer;
}

int Msg_Question(const char *const *buttons, int defaultButton, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int answer = MsgQuestionV(false, defaultButton, buttons, format, args);
  va_end(args);
  return answer;
}

// --- Hints -------------------------------------------------------------------

int MsgHintV(bool alternate, bool showByDefault, int kind, const char *format, va_list args) {
  // Both variants read their switches from the stub look-ups; only the slot
  // differs.
  MsgState *state = MsgGetState();
  // Reads "hints.hideAll" and "msg.autoAnswer"; either one hides every hint.
  bool suppressed = ConfigStub_GetBool(false, "hints.hideAll") ||
                    ConfigStub_GetBool(false, "msg.autoAnswer");
  char id[kMsgIdMax];
  // Only the identifier is taken here; args are formatted later, and only when the hint is shown.
  MsgLookupText(true, id, format);
  // Room for the longest identifier: a 129-byte key would stop on the
  // longest ones.
  char key[sizeof "hint." + kMsgIdMax];
  Str_Sprintf(key, sizeof key, "hint.%s", id);
  // The per-hint switch "hint.<id>" falls back to showByDefault.
  bool shown = !suppressed && ConfigStub_GetBool(showByDefault, key);
  Log_Write(3, kLogMaskAll, __LINE__, kMsgFile, "Msg_Hint: %s (%sshown)\n", id,
            shown ? "" : "not ");
  if (!shown) {
    // A hidden hint never reaches the callback and never consumes args.
    return kMsgHintNotShown;
  }
  MsgHintFn hint = alternate ? state->callbacks.hintAlt : state->callbacks.hint;
  if (hint == nullptr) {
    MsgNoCallback();
  }
  char *text = MsgFormatForCallback(state, nullptr, format, args);
  // The callback's keepShowing answer is read by nothing after this point.
  bool keepShowing = false;
  int result = hint(text, kind, &keepShowing);
  // A refusal ("never show again") is not remembered: nothing stores it.
  free(text);
  return result;
}

int Msg_Hint(bool showByDefault, int kind, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = MsgHintV(false, showByDefault, kind, format, args);
  va_end(args);
  return result;
}

// --- Reset, progress, strings ------------------------------------------------

bool Msg_Reset(bool log) {
  MsgState *state = MsgGetState();
  // The result tells whether anything was pending; an empty message is neither logged nor cleared.
  if (MsgPendingIsEmpty(state)) {
    return false;
  }
  if (log) {
    MsgLogPending(state, "Msg_Reset:\n");
  }
  MsgClearPending(state);
  return true;
}

int Msg_Progress(int percent, void *callerValue, const char *format, ...) {
  MsgState *state = MsgGetState();
  MsgProgressFn progress = state->callbacks.progress;
  if (progress == nullptr) {
    MsgNoCallback();
  }
  char *text;
  if (format == nullptr) {
    // A null format sends an empty text, which MsgConsoleProgress keeps as its label only when
    // percent is negative.
    text = Util_SafeStrdup("");
  } else {
    va_list args;
    va_start(args, format);
    text = MsgFormatForCallback(state, nullptr, format, args);
    va_end(args);
  }
  int result = progress(text, percent, callerValue);
  free(text);
  return result;
}

int Msg_ProgressScaled(int percent, int index, int count, void *callerValue) {
  if (count == 0) {
    // With count 0 the percent is passed through unchanged, including -1 and 101.
    return Msg_Progress(percent, callerValue, nullptr);
  }
  if (percent == -1 || percent == 101) {
    // With parts, the start and end markers -1 and 101 are dropped.
    return 0;
  }
  // 64-bit, so large part numbers can't overflow.
  int64_t start = static_cast<int64_t>(index) * 100 / count;
  int64_t end = (static_cast<int64_t>(index) * 100 + 100) / count;
  // For index 1 of 4 at 50 percent, start is 25 and end is 50, so 37 is sent.
  int64_t scaled = start + (end - start) * percent / 100;
  return Msg_Progress(static_cast<int>(scaled), callerValue, nullptr);
}

char *Msg_GetString(const char *text) {
  // Returns a converted copy that the caller frees.
  return MsgToCurrent(MsgLookupText(!MsgHasCatalog(MsgGetState()), nullptr, text));
}

int Msg_CompareAnswer(const char *const *buttons, int index, const char *name) {
  // Null or out-of-range input compares as unequal.
  if (name == nullptr || index < 0 || index >= MsgButtonCount(buttons)) {
    return 1;
  }
  return strcasecmp(MsgLookupText(true, nullptr, buttons[index]), name);
}

// --- Default callbacks ---------------------------------------------------------

void MsgGuiPost(MsgSeverity severity, const char *text, const char * /*id*/) {
  char caption[256];
  // The caption is cut to 255 characters.
  Str_Snprintf(caption, sizeof caption, "%s %s", kMsgProductName,
               MsgSeverityName(MsgGetState(), severity));
  plat::MsgBoxShow(text, caption, plat::kMsgBoxOk);
}

int MsgConsoleQuestion(int defaultButton, const char *const *buttons, const char *text,
                       const char * /*id*/) {
  FILE *in = MsgConsoleIn();
  FILE *out = MsgConsoleOut();
  int count = MsgButtonCount(buttons);
  MsgConsoleHeader(out, "@&!*@*@(msg.msg.question)Question", text);
  for (int i = 0; i < count; i++) {
    // The buttons are printed as given, already converted by MsgQuestionV.
    fprintf(out, "%d) %s\n", i, buttons[i]);
  }
  int n = MsgConsoleChoose(in, out, count, true);
  // Nobody is there to answer at end of input: take the default rather than
  // ask forever.
  return n >= 0 ? n : defaultButton;
}

int MsgConsoleHint(const char *text, int kind, bool *keepShowing) {
  FILE *in = MsgConsoleIn();
  FILE *out = MsgConsoleOut();
  MsgConsoleHeader(out, "@&!*@*@(msg.msg.hint)Hint", text);
  // Kind 1 offers Cancel as well; every other kind only OK.
  int count = kind == 1 ? 2 : 1;
  char *ok = Msg_GetString("@&!*@*@(button.ok)OK");
  fprintf(out, "%d) %s\n", 0, ok);
  free(ok);
  if (count == 2) {
    char *cancel = Msg_GetString("@&!*@*@(button.cancel)Cancel");
    fprintf(out, "%d) %s\n", 1, cancel);
    free(cancel);
  }
  // Wrong answers are not marked with extra line feeds here.
  int choice = MsgConsoleChoose(in, out, count, false);
  if (choice < 0) {
    return 0;  // the hint was seen; keep showing it
  }
  char line[kMsgConsoleLineSize];
  char *refuse = Msg_GetString("@&!*@*@(msg.msg.refuseHint)Never show this hint again [y/n]: ");
  // Asks until y or n (either case); y clears keepShowing, n and end of input leave it as it was.
  for (;;) {
    fputs(refuse, out);
    fflush(out);
    MsgLine got = MsgConsoleReadLine(in, line);
    if (got == MsgLine::kEnd) {
      fputs("\n", out);
      break;
    }
    std::string t = MsgConsoleTrim(line);
    if (got == MsgLine::kOk && (t == "y" || t == "Y")) {
      if (keepShowing != nullptr) {
        *keepShowing = false;
      }
      break;
    }
    if (got == MsgLine::kOk && (t == "n" || t == "N")) {
      break;
    }
  }
  free(refuse);
  fflush(out);
  // 0 for OK, 1 for Cancel.
  return choice;
}

int MsgConsoleProgress(const char *text, int percent, void * /*callerValue*/) {
  FILE *out = MsgConsoleOut();
  std::lock_guard<std::mutex> lock(gMsgProgressMu);
  // A negative percent sets the label, and later calls show that label with their percent.
  if (percent < 0) {
    snprintf(gMsgProgressLabel, sizeof gMsgProgressLabel, "%s", text ? text : "");
  }
  char shown[96];
  // The label is cut to 64 characters, and the line is padded to 79 so that after the carriage
  // return it covers the previous one.
  snprintf(shown, sizeof shown, "%.*s (%d%%)", 64, gMsgProgressLabel, percent);
  fprintf(out, "\r%-79s", shown);
  fflush(out);
  // A percent above 100 ends the progress line.
  if (percent > 100) {
    fputs("\n", out);
    fflush(out);
  }
  return 0;
}

char *MsgConsoleGetFileName(const char *title, const char *suggestion) {
  FILE *in = MsgConsoleIn();
  FILE *out = MsgConsoleOut();
  if (title != nullptr && title[0] != '\0') {
    fprintf(out, "-- %s --\n", title);
  }
  char line[kMsgConsoleLineSize];
  for (;;) {
    if (suggestion != nullptr && suggestion[0] != '\0') {
      fprintf(out, "Enter a file name (suggestion: %s) > ", suggestion);
    } else {
      fputs("Enter a file name > ", out);
    }
    fflush(out);
    MsgLine got = MsgConsoleReadLine(in, line);
    if (got == MsgLine::kEnd) {
      fputs("\n", out);
      fflush(out);
      return Util_SafeStrdup("");
    }
    // Bad lines, and blank lines below, prompt again.
    if (got == MsgLine::kBad) {
      continue;
    }
    const char *b = line;
    while (MsgConsoleIsSpace(*b)) b++;
    const char *e = b;
    while (*e != '\0' && !MsgConsoleIsSpace(*e)) e++;
    if (e > b) {
      // Only the first word is returned, so "  my file.txt" gives "my". The caller frees it.
      char *word = strndup(b, static_cast<size_t>(e - b));
      if (word == nullptr) {
        RVX_PANIC_MEM_SHORT(kMsgFile);
      }
      return word;
    }
  }
}

void Msg_SetConsoleStreams(FILE *in, FILE *out) {
  // Null restores stdin or stdout. The streams are shared by all threads and stay the caller's to
  // close.
  gMsgConsoleIn.store(in);
  gMsgConsoleOut.store(out);
}
