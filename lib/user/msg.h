// Messages: user-visible texts that a module builds and whoever installed
// the thread's callbacks shows.
//
// A module appends error texts to the calling thread's pending message
// (Msg_Append) and returns a failure code; a caller adds context and posts
// the whole message with a severity (Msg_Post), asks a question (Msg_Question)
// or shows a hint (Msg_Hint). Every text begins with the identifier prefix:
//   "@&!*@*@(" identifier ")" English text
// where the English text is a format in the rules of Str_Vasprintf. The
// identifier names the text in a translation catalog and in the log.
//
// The state is per thread: the callbacks, the pending texts and the catalog.
// The credentials of remote disk names in formatted texts are masked
// (lib/cred/credentials.h) before they reach a log line, a callback or the
// console.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "lib/misc/dynbuf.h"
#include "lib/public/product.h"
#include "lib/log/log.h"  // RVX_PRINTF

inline constexpr char kMsgIdPrefix[] = "@&!*@*@(";
inline constexpr size_t kMsgIdMax = 128;  // identifier buffer, terminator included
inline constexpr int kMsgMaxButtons = 9;

// Severities: 0 and 1 information, 2 warning, 3 error, 4 configuration
// editor, 8 home-page information.
using MsgSeverity = int32_t;
enum : MsgSeverity {
  MSG_INFO = 0,
  MSG_INFO_TIMEOUT = 1,
  MSG_WARNING = 2,
  MSG_ERROR = 3,
  MSG_CONFIG_EDITOR = 4,
  MSG_WEB_LINK_HOME_PAGE_INFO = 8,
};

// What Msg_Hint does without showing the hint.
inline constexpr int kMsgHintNotShown = 2;

using MsgPostFn = void (*)(MsgSeverity severity, const char *text, const char *id);
using MsgGetFileNameFn = char *(*)(const char *title, const char *suggestion);
using MsgQuestionFn = int (*)(int defaultButton, const char *const *buttons, const char *text,
                              const char *id);
using MsgProgressFn = int (*)(const char *text, int percent, void *callerValue);
using MsgHintFn = int (*)(const char *text, int kind, bool *keepShowing);

// The thread's callbacks, in slot order. The alternate slots serve the
// variant of post, question and hint that reads its switches from the stub
// look-ups only; the last three slots are not called by this library.
struct MsgCallbacks {
  MsgPostFn post;
  MsgGetFileNameFn getFileName;
  MsgQuestionFn question;
  MsgProgressFn progress;
  MsgHintFn hint;
  MsgPostFn postAlt;
  MsgQuestionFn questionAlt;
  MsgHintFn hintAlt;
  void *unused[3];
};

struct Dictionary;

// One per thread, created on the thread's first message operation.
struct MsgState {
  MsgCallbacks callbacks;
  DynBuf pending;     // translated texts since the last post or reset, one NUL at the end
  DynBuf pendingLog;  // the same in English, each as "[" id "] " text
  char *scratch;      // freed at exit
  Dictionary *catalog;  // translations by identifier; this library loads none
  const char *severityNames[9];  // English names, filled on the first post
  bool severityNamesFilled;
};

// The calling thread's state: the one its CommonState holds, or, on a thread
// without one, a state of its own for the thread's lifetime.
MsgState *MsgGetState();

MsgState *Msg_SetCallbacks(const MsgCallbacks *callbacks);
void Msg_GetCallbacks(MsgCallbacks *callbacks);

// Frees the calling thread's message state.
void Msg_Exit();

void Msg_Append(const char *format, ...) RVX_PRINTF(1, 2);
void Msg_Post(MsgSeverity severity, const char *format, ...) RVX_PRINTF(2, 3);
// buttons: NULL-terminated message texts; at most kMsgMaxButtons are offered.
int Msg_Question(const char *const *buttons, int defaultButton, const char *format, ...)
    RVX_PRINTF(3, 4);
// The callback's result, or kMsgHintNotShown.
int Msg_Hint(bool showByDefault, int kind, const char *format, ...) RVX_PRINTF(3, 4);
// Clears the pending texts, logging them first when log is TRUE. FALSE when
// nothing was pending.
bool Msg_Reset(bool log);
// format may be NULL (an empty text).
int Msg_Progress(int percent, void *callerValue, const char *format, ...) RVX_PRINTF(3, 4);
// Reports percent of part index out of count as a share of the whole.
int Msg_ProgressScaled(int percent, int index, int count, void *callerValue);
// The text after the identifier (translated when a catalog is loaded), as a
// new string in the system's code page; the caller frees it.
char *Msg_GetString(const char *text);
// 0 when the English text of buttons[index] equals name without regard to
// case; non-zero otherwise, also for a button that isn't there.
int Msg_CompareAnswer(const char *const *buttons, int index, const char *name);

// The variants behind the public operations; alternate selects the
// alternate slots and the stub look-ups.
void MsgAppendV(const char *format, va_list args, char *idOut) RVX_PRINTF(1, 0);
void MsgPostV(bool alternate, MsgSeverity severity, const char *format, va_list args)
    RVX_PRINTF(3, 0);
int MsgQuestionV(bool alternate, int defaultButton, const char *const *buttons,
                 const char *format, va_list args) RVX_PRINTF(4, 0);
int MsgHintV(bool alternate, bool showByDefault, int kind, const char *format, va_list args)
    RVX_PRINTF(4, 0);

// The text of a message text: the translation of its identifier, or the
// English text after the ')'. idOut (kMsgIdMax bytes) receives the
// identifier; an identifier too long for it is a fatal stop.
const char *MsgLookupText(bool englishOnly, char *idOut, const char *text);
// The looked-up text converted to the system's code page and formatted; a new
// string with credentials masked. Failures are fatal stops.
char *MsgFormatLocalized(bool englishOnly, char *idOut, const char *format, va_list args)
    RVX_PRINTF(3, 0);
// TRUE when a preset answer (answer.<id>) or msg.autoAnswer decides the
// question; *answer then holds the button index.
bool MsgIsQuestionAnswered(bool alternate, int defaultButton, const char *id,
                           const char *const *buttons, int *answer);

// Default callbacks, used by a thread until it installs others.
void MsgGuiPost(MsgSeverity severity, const char *text, const char *id);
int MsgConsoleQuestion(int defaultButton, const char *const *buttons, const char *text,
                       const char *id);
int MsgConsoleHint(const char *text, int kind, bool *keepShowing);
int MsgConsoleProgress(const char *text, int percent, void *callerValue);
char *MsgConsoleGetFileName(const char *title, const char *suggestion);

// Where the console callbacks read and write (NULL: standard input and
// output). Process-wide; for tests and hosts that redirect the console.
void Msg_SetConsoleStreams(FILE *in, FILE *out);
