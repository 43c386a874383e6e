/*
 * Tests the message layer. Texts carry an identifier after a fixed prefix, and pending texts from
 * Msg_Append are joined into the next post or question. Everything is logged with its identifiers,
 * while callbacks receive plain text. The fixture installs recording callbacks that fill gSeen,
 * calls Msg_Exit around each test to drop per-thread state, and clears the configuration so that
 * preset answers do not leak between tests. Further tests cover per-thread state with and without
 * a CommonState block, masking of passwords in disk names and translation through a catalog; the
 * console callbacks are driven through in-memory streams set with Msg_SetConsoleStreams.
 */
#include "lib/user/msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/config.h"
#include "lib/user/commonState.h"
#include "lib/user/dictionary.h"
#include "os/msgbox.h"
#include "test/support/fatal.h"
#include "test/support/logcapture.h"
#include "test/support/productsandbox.h"

// The configuration store creates its folders on first use; keep them in
// this program's own temporary folder.
RVX_PRODUCT_SANDBOX_FOR_ALL_TESTS();

// Tests build message texts at run time (long identifiers, names with
// passwords) and hand them over as the format, as the library's own constant
// texts are.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// What the recording callbacks saw.
struct Seen {
  // One delivered post: the text without its identifier, with the identifier kept separately.
  struct Post {
    MsgSeverity severity;
    std::string text, id;
  };
  // One question as the callback saw it; the buttons are copied up to the null terminator.
  struct Question {
    int defaultButton;
    std::vector<std::string> buttons;
    std::string text, id;
  };
  std::vector<Post> posts;
  std::vector<Question> questions;
  std::vector<std::string> hints;
  std::vector<std::pair<std::string, int>> progress;
  // Value that RecQuestion returns as the user's choice.
  int questionAnswer = 0;
};
Seen gSeen;

void RecPost(MsgSeverity severity, const char *text, const char *id) {
  gSeen.posts.push_back({severity, text, id});
}
int RecQuestion(int def, const char *const *buttons, const char *text, const char *id) {
  Seen::Question q{def, {}, text, id};
  // Copies buttons until the null entry, so the count tells how many the library passed.
  for (int i = 0; buttons[i] != nullptr; i++) q.buttons.push_back(buttons[i]);
  gSeen.questions.push_back(q);
  return gSeen.questionAnswer;
}
int RecHint(const char *text, int, bool *) {
  gSeen.hints.push_back(text);
  return 0;
}
// Returns 7 so that tests can see the callback's result passed back by the progress functions.
int RecProgress(const char *text, int percent, void *) {
  gSeen.progress.emplace_back(text, percent);
  return 7;
}

// getFileName stays null; the post, question, progress and hint slots record into gSeen.
constexpr MsgCallbacks kRecording = {RecPost,     nullptr,     RecQuestion, RecProgress, RecHint,
                                     RecPost,     RecQuestion, RecHint,     {}};

// Each test starts with a fresh state on the test thread and recording
// callbacks.
class Msg : public ::testing::Test {
 protected:
  // Msg_Exit first drops any state left by an earlier test on this thread, so the callbacks set
  // next go into a fresh state.
  void SetUp() override {
    Msg_Exit();
    gSeen = Seen{};
    Msg_SetCallbacks(&kRecording);
  }
  void TearDown() override {
    Msg_Exit();
    // Config_Exit drops the answer lines a test added with Config_AddLine.
    Config_Exit();
  }
  rvxtest::LogCapture log_;
};

// Each button text carries its own identifier; questions and answer matching use the text after
// it.
const char *const kOkCancel[] = {"@&!*@*@(button.ok)OK", "@&!*@*@(button.cancel)Cancel",
                                 nullptr};

}  // namespace

TEST_F(Msg, AppendedTextsArePostedTogetherWithThePostedIdentifier) {
  Msg_Append("@&!*@*@(msg.a)First %s.\n", "one");
  Msg_Append("@&!*@*@(msg.b)Second %d.\n", 2);
  Msg_Post(MSG_ERROR, "@&!*@*@(msg.c)Posted.\n");
  ASSERT_EQ(gSeen.posts.size(), 1u);
  EXPECT_EQ(gSeen.posts[0].severity, MSG_ERROR);
  // Pending texts come first, in order, then the posted text; only the posted text's identifier is
  // passed.
  EXPECT_EQ(gSeen.posts[0].text, "First one.\nSecond 2.\nPosted.\n");
  EXPECT_EQ(gSeen.posts[0].id, "msg.c");
  // The log keeps each part with its identifier and ends the entry with a dashed line.
  EXPECT_TRUE(log_.Contains("Msg_Post: Error\n[msg.a] First one.\n[msg.b] Second 2.\n"
                            "[msg.c] Posted.\n----------------------------------------\n"));
  // Nothing is left pending.
  log_.Clear();
  // False means nothing was pending.
  EXPECT_FALSE(Msg_Reset(true));
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(Msg, SeverityNamesInTheLog) {
  struct Case {
    MsgSeverity severity;
    const char *name;
  };
  // Severities 0 and 1 share a name; 4 and 8 have names of their own.
  const Case cases[] = {{0, "Information"},          {1, "Information"}, {2, "Warning"},
                        {3, "Error"},                {4, "Configuration editor"},
                        {8, "Home page info"}};
  for (const Case &c : cases) {
    log_.Clear();
    Msg_Post(c.severity, "@&!*@*@(msg.x)x");
    EXPECT_TRUE(log_.Contains(std::string("Msg_Post: ") + c.name + "\n")) << c.severity;
  }
}

TEST_F(Msg, ResetLogsAndEmptiesThePendingTexts) {
  // With nothing pending, reset returns false and logs nothing.
  EXPECT_FALSE(Msg_Reset(true));
  EXPECT_EQ(log_.Count(), 0u);
  Msg_Append("@&!*@*@(msg.r)Pending %u.\n", 5u);
  // With logging asked for, the pending text is written under Msg_Reset:.
  EXPECT_TRUE(Msg_Reset(true));
  EXPECT_TRUE(log_.Contains("Msg_Reset:\n[msg.r] Pending 5.\n---"));
  EXPECT_FALSE(Msg_Reset(false));
  Msg_Append("@&!*@*@(msg.r)Quiet.\n");
  log_.Clear();
  // With false, the pending text is dropped without a log line.
  EXPECT_TRUE(Msg_Reset(false));
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(Msg, PresetAnswerDecidesTheQuestionWithoutTheCallback) {
  // answer.<identifier> presets the reply; it is matched case-insensitively against the button
  // texts, so cancel selects button 1.
  Config_AddLine("answer.msg.x=cancel", true);
  EXPECT_EQ(Msg_Question(kOkCancel, 0, "@&!*@*@(msg.x)Go on?"), 1);
  EXPECT_TRUE(gSeen.questions.empty());
  EXPECT_TRUE(log_.Contains(
      "MsgIsQuestionAnswered: Using config default 'cancel' as the answer for 'msg.x'"));
  EXPECT_TRUE(log_.Contains("Msg_Question: msg.x reply=1\n"));
  // The question consumed the pending texts, including its own.
  EXPECT_FALSE(Msg_Reset(false));  // the question's text is gone
}

TEST_F(Msg, AutoAnswerTakesTheDefaultButton) {
  // The preset matches no button, so with autoAnswer set the default button 1 is used and logged
  // as the builtin default.
  Config_AddLine("answer.msg.y=Nothing like a button", true);
  Config_AddLine("msg.autoAnswer=TRUE", true);
  EXPECT_EQ(Msg_Question(kOkCancel, 1, "@&!*@*@(msg.y)Go on?"), 1);
  EXPECT_TRUE(gSeen.questions.empty());
  EXPECT_TRUE(log_.Contains(
      "MsgIsQuestionAnswered: Using builtin default 'Cancel' as the answer for 'msg.y'"));
  // A default outside the list is answered as given, without reading past it.
  EXPECT_EQ(Msg_Question(kOkCancel, 7, "@&!*@*@(msg.y)Go on?"), 7);
}

TEST_F(Msg, QuestionCallbackGetsAtMostNineButtonsAndTheText) {
  const char *const many[] = {"@&!*@*@(b.0)B0", "@&!*@*@(b.1)B1", "@&!*@*@(b.2)B2",
                              "@&!*@*@(b.3)B3", "@&!*@*@(b.4)B4", "@&!*@*@(b.5)B5",
                              "@&!*@*@(b.6)B6", "@&!*@*@(b.7)B7", "@&!*@*@(b.8)B8",
                              "@&!*@*@(b.9)B9", nullptr};
  // The recording callback answers 4, which Msg_Question returns.
  gSeen.questionAnswer = 4;
  Msg_Append("@&!*@*@(msg.ctx)Context.\n");
  EXPECT_EQ(Msg_Question(many, 2, "@&!*@*@(msg.q)Pick %d?", 1), 4);
  ASSERT_EQ(gSeen.questions.size(), 1u);
  const auto &q = gSeen.questions[0];
  EXPECT_EQ(q.defaultButton, 2);
  // Ten buttons are given; only the first nine reach the callback.
  ASSERT_EQ(q.buttons.size(), 9u);
  EXPECT_EQ(q.buttons[0], "B0");
  EXPECT_EQ(q.buttons[8], "B8");
  // The pending context text is joined to the question text; the identifier is the question's.
  EXPECT_EQ(q.text, "Context.\nPick 1?");
  EXPECT_EQ(q.id, "msg.q");
  // The question text has no line feed of its own, so in the log the dashes follow it directly.
  EXPECT_TRUE(log_.Contains("Msg_Question:\n[msg.ctx] Context.\n[msg.q] Pick 1?---"));
  EXPECT_TRUE(log_.Contains("Msg_Question: msg.q reply=4\n"));
}

TEST_F(Msg, HintsAreNeverShown) {
  // kMsgHintNotShown comes back and the hint callback is never called; the log names the hint's
  // identifier.
  EXPECT_EQ(Msg_Hint(true, 1, "@&!*@*@(msg.h)Hint %d", 1), kMsgHintNotShown);
  EXPECT_TRUE(gSeen.hints.empty());
  EXPECT_TRUE(log_.Contains("Msg_Hint: msg.h (not shown)"));
}

TEST_F(Msg, LongestIdentifierWorksEverywhere) {
  // 127 characters: the hint's key "hint." + identifier must still fit.
  std::string id(kMsgIdMax - 1, 'i');
  std::string text = std::string(kMsgIdPrefix) + id + ")Text";
  // ThrowOnFatal is active for the calls below, which must not reach a fatal stop.
  rvxtest::ThrowOnFatal guard;
  EXPECT_EQ(Msg_Hint(true, 0, text.c_str()), kMsgHintNotShown);
  EXPECT_TRUE(log_.Contains("Msg_Hint: " + id + " (not shown)"));
  // A post accepts the same identifier and passes it whole to the callback.
  Msg_Post(MSG_INFO, text.c_str());
  ASSERT_EQ(gSeen.posts.size(), 1u);
  EXPECT_EQ(gSeen.posts[0].id, id);
}

TEST_F(Msg, IdentifierOfTooManyCharactersIsAFatalStop) {
  // 130 characters exceed kMsgIdMax.
  std::string text = std::string(kMsgIdPrefix) + std::string(130, 'x') + ")Text";
  // Both keeping the identifier of a pending text and building a hint key stop fatally.
  EXPECT_FATAL(Msg_Append(text.c_str()), "NOT_IMPLEMENTED lib/user/msg:");
  EXPECT_FATAL(Msg_Hint(true, 0, text.c_str()), "NOT_IMPLEMENTED lib/user/msg:");
  // Without an identifier to keep, the text itself is still readable.
  char *s = Msg_GetString(text.c_str());
  EXPECT_STREQ(s, "Text");
  free(s);
}

TEST_F(Msg, ProgressScaledMapsThePartIntoTheWhole) {
  struct Case {
    int percent, index, count;
    bool reported;
    int shown;
  };
  // The cases fit shown = (index * 100 + percent) / count: 50 into part 1 of 4 gives (100 + 50) /
  // 4 = 37, and 100 into part 0 of 3 gives 33. With a non-zero count, -1 and 101 are not passed on
  // and return 0.
  const Case cases[] = {
      {50, 1, 4, true, 37},    // start 25, end 50
      {0, 0, 3, true, 0},      {100, 2, 3, true, 100},
      {100, 0, 3, true, 33},   {-1, 1, 4, false, 0},   // start and end marks of a part
      {101, 1, 4, false, 0},   {-1, 0, 0, true, -1},   // count 0: unchanged
      {101, 5, 0, true, 101},  {50, 2000000000, 2000000001, true, 99},  // no overflow
  };
  for (const Case &c : cases) {
    gSeen.progress.clear();
    int r = Msg_ProgressScaled(c.percent, c.index, c.count, nullptr);
    if (!c.reported) {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(gSeen.progress.empty()) << c.percent << " " << c.index << "/" << c.count;
      continue;
    }
    // A reported value passes the callback's 7 back.
    EXPECT_EQ(r, 7);
    ASSERT_EQ(gSeen.progress.size(), 1u);
    EXPECT_EQ(gSeen.progress[0].second, c.shown)
        << c.percent << " " << c.index << "/" << c.count;
    // Scaled progress carries no label.
    EXPECT_EQ(gSeen.progress[0].first, "");
  }
  // Msg_Progress formats its label like a message and strips the identifier.
  Msg_Progress(-1, nullptr, "@&!*@*@(msg.p)Copying %s", "disk");
  EXPECT_EQ(gSeen.progress.back().first, "Copying disk");
}

TEST_F(Msg, GetStringAndCompareAnswer) {
  struct Case {
    const char *text;
    const char *want;
  };
  // The identifier and its prefix are removed when a ')' closes them; an unclosed or partial
  // prefix leaves the text as it is.
  const Case cases[] = {
      {"@&!*@*@(button.ok)OK", "OK"},
      {"@&!*@*@()Empty id", "Empty id"},
      {"@&!*@*@(no.close", "@&!*@*@(no.close"},  // no ')': all of it is text
      {"plain", "plain"},
      {"", ""},
      {"@&!*@", "@&!*@"},
  };
  for (const Case &c : cases) {
    char *s = Msg_GetString(c.text);
    EXPECT_STREQ(s, c.want) << c.text;
    free(s);
  }
  // Zero means a match: the answer is compared case-insensitively with the whole visible text of
  // the button at that index, and an index outside the list or a null answer never matches.
  EXPECT_EQ(Msg_CompareAnswer(kOkCancel, 1, "cancel"), 0);
  EXPECT_EQ(Msg_CompareAnswer(kOkCancel, 0, "OK"), 0);
  EXPECT_NE(Msg_CompareAnswer(kOkCancel, 0, "Cancel"), 0);
  EXPECT_NE(Msg_CompareAnswer(kOkCancel, 1, "Cance"), 0);
  EXPECT_NE(Msg_CompareAnswer(kOkCancel, 2, "OK"), 0);  // no such button
  EXPECT_NE(Msg_CompareAnswer(kOkCancel, -1, "OK"), 0);
  EXPECT_NE(Msg_CompareAnswer(kOkCancel, 0, nullptr), 0);
}

TEST_F(Msg, CallbacksRoundTripAndAnEmptySlotIsAnAssertion) {
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  // The callbacks set in SetUp come back as set, with getFileName still null.
  EXPECT_EQ(cb.post, &RecPost);
  EXPECT_EQ(cb.getFileName, nullptr);
  cb.postAlt = nullptr;
  // Setting callbacks returns this thread's state.
  EXPECT_EQ(Msg_SetCallbacks(&cb), MsgGetState());
  struct Call {
    static void PostAlt(const char *fmt, ...) {
      va_list a;
      va_start(a, fmt);
      // The first argument true selects the alternate post slot, which was just emptied, so the
      // call ends in an assertion.
      MsgPostV(true, MSG_ERROR, fmt, a);
      va_end(a);
    }
  };
  EXPECT_FATAL(Call::PostAlt("@&!*@*@(msg.alt)x"), "ASSERT lib/user/msg:");
}

// A thread that never called CommonState_Init has a state of its own: its
// callbacks and pending texts are not another thread's.
TEST_F(Msg, ThreadsWithoutCommonStateDoNotShareState) {
  // The test thread has no CommonState block, so its message state belongs to this thread alone.
  ASSERT_EQ(CommonState_Get(), nullptr);
  Msg_Append("@&!*@*@(msg.main)Main thread text.\n");
  MsgCallbacks other{};
  bool otherHadPending = true;
  MsgState *otherState = nullptr;
  std::thread t([&] {
    Msg_GetCallbacks(&other);
    otherHadPending = Msg_Reset(false);
    otherState = MsgGetState();
  });
  t.join();
  // A new thread starts with the default GUI post and console question, not with the recording
  // callbacks.
  EXPECT_EQ(other.post, &MsgGuiPost);  // the defaults, not ours
  EXPECT_EQ(other.question, &MsgConsoleQuestion);
  EXPECT_FALSE(otherHadPending);
  // Each thread gets its own state object.
  EXPECT_NE(otherState, MsgGetState());
  EXPECT_TRUE(Msg_Reset(false));  // ours is still pending
}

TEST_F(Msg, CommonStateHoldsTheThreadsMessageState) {
  std::thread t([] {
    CommonState_Init();
    CommonState *cs = CommonState_Get();
    ASSERT_NE(cs, nullptr);
    // The block's message state is created by the first MsgGetState, not by CommonState_Init.
    EXPECT_EQ(cs->msgState, nullptr);  // created on first use
    MsgState *st = MsgGetState();
    EXPECT_EQ(cs->msgState, st);
    CommonState_Init();  // a second Init keeps the block
    EXPECT_EQ(CommonState_Get(), cs);
    Msg_Append("@&!*@*@(msg.t)x");
    // Msg_Exit frees the state and clears the block's pointer.
    Msg_Exit();
    EXPECT_EQ(cs->msgState, nullptr);
    // Creates the state again, so the block holds one when it exits.
    MsgGetState();
    CommonState_Exit();  // frees the state Msg_Exit did not
    EXPECT_EQ(CommonState_Get(), nullptr);
    CommonState_Init();  // left for the thread's end to free
  });
  t.join();
}

// Passwords in remote disk names never reach a log line or a callback.
TEST_F(Msg, CredentialsInDiskNamesAreMasked) {
  const char *name = "authd://vm/disk.vmdk@srv1:902?root/s3cret";
  // This preset answers the msg.disk.retry question, so only the msg.disk.ask question reaches the
  // callback.
  Config_AddLine("answer.msg.disk.retry=Cancel", true);
  Msg_Append("@&!*@*@(msg.disk.open)Cannot open \"%s\".\n", name);
  // Logs the masked pending text, then clears it.
  EXPECT_TRUE(Msg_Reset(true));
  Msg_Append("@&!*@*@(msg.disk.open)Cannot open \"%s\".\n", name);
  Msg_Post(MSG_ERROR, "@&!*@*@(msg.disk.failed)Failed: %s\n", "TAZO-NFC://d@h:1?u/pass s3cret");
  Msg_Question(kOkCancel, 0, "@&!*@*@(msg.disk.retry)Retry %s?", "ha-nfc://d@h:1?u/s3cret");
  Msg_Question(kOkCancel, 0, "@&!*@*@(msg.disk.ask)Retry %s ?", "ha-nfc://d@h:1?u/s3cret");
  Msg_Progress(-1, nullptr, "@&!*@*@(msg.disk.copy)Copying %s", name);
  Msg_Post(MSG_WARNING, "@&!*@*@(msg.disk.plain)%s", name);

  // No log line may hold the password.
  for (const std::string &line : log_.Texts()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  // The first post joins the appended text with the failed text; the second post is the plain
  // warning.
  ASSERT_EQ(gSeen.posts.size(), 2u);
  // Everything after '?' up to the closing quote or the end of the line becomes ***, and the
  // scheme is matched regardless of case.
  EXPECT_EQ(gSeen.posts[0].text,
            "Cannot open \"authd://vm/disk.vmdk@srv1:902?***\".\nFailed: TAZO-NFC://d@h:1?***\n");
  EXPECT_EQ(gSeen.posts[1].text, "authd://vm/disk.vmdk@srv1:902?***");
  ASSERT_EQ(gSeen.questions.size(), 1u);
  // An unquoted name's credentials run to the end of the line.
  EXPECT_EQ(gSeen.questions[0].text, "Retry ha-nfc://d@h:1?***");
  // The progress label is masked too.
  EXPECT_EQ(gSeen.progress.back().first, "Copying authd://vm/disk.vmdk@srv1:902?***");
  EXPECT_TRUE(log_.Contains("Msg_Reset:\n[msg.disk.open] Cannot open \"authd://vm/disk.vmdk@srv1:902?***\""));
}

TEST_F(Msg, DefaultPostShowsAMessageBox) {
  // Recorded message box calls are cleared before and after, so only this thread's call is
  // counted.
  plat::MsgBoxClearCalls();
  std::thread t([] {  // a fresh thread has the default callbacks
    Msg_Post(MSG_WARNING, "@&!*@*@(msg.w)Watch out %d.\n", 3);
    // Frees the thread's message state before the thread ends.
    Msg_Exit();
  });
  t.join();
  auto calls = plat::MsgBoxCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The caption is the product name followed by the severity word; a warning uses the
  // single-button OK style.
  EXPECT_EQ(calls[0].caption, "Ravlen Kiv Divevuvod Warning");
  EXPECT_EQ(calls[0].text, "Watch out 3.\n");
  EXPECT_EQ(calls[0].style, plat::kMsgBoxOk);
  plat::MsgBoxClearCalls();
}

// --- Console callbacks, fed through a stream ------------------------------

namespace {

// Runs fn with the console reading input and returns what it wrote.
class Console {
 public:
  // fmemopen reads from input_'s buffer, so the string is kept as a member for the stream's life;
  // empty input reads from /dev/null instead of a zero-size memory stream.
  explicit Console(const std::string &input) : input_(input) {
    in_ = input_.empty() ? fopen("/dev/null", "r")
                         : fmemopen(input_.data(), input_.size(), "r");
    // open_memstream updates outBuf_ and outLen_ on each flush.
    out_ = open_memstream(&outBuf_, &outLen_);
    Msg_SetConsoleStreams(in_, out_);
  }
  ~Console() {
    // The message layer stops using the streams before they are closed; the buffer from
    // open_memstream is freed only after fclose.
    Msg_SetConsoleStreams(nullptr, nullptr);
    fclose(in_);
    fclose(out_);
    free(outBuf_);
  }
  std::string Output() {
    // Flushing first makes outBuf_ and outLen_ cover everything written so far.
    fflush(out_);
    return std::string(outBuf_, outLen_);
  }

 private:
  std::string input_;
  FILE *in_;
  FILE *out_;
  char *outBuf_ = nullptr;
  size_t outLen_ = 0;
};

const char *const kPlainOkCancel[] = {"OK", "Cancel", nullptr};

}  // namespace

TEST(MsgConsole, QuestionReadsANumberAndAnswersItsDefaultAtEndOfInput) {
  struct Case {
    const char *what;
    std::string input;
    int answer;
  };
  // Only a line holding one decimal number in range, with blanks around it, is taken; anything
  // else prompts again, and end of input returns the default button 1. A NUL inside a line, or a
  // line of 3000 characters, counts as one bad answer.
  const Case cases[] = {
      {"plain", "1\n", 1},
      {"blanks around", " \t1 \r\n", 1},
      {"empty lines prompt again", "\n\n0\n", 0},
      {"out of range", "2\n1\n", 1},
      {"negative", "-1\n0\n", 0},
      {"words", "cancel\n1\n", 1},
      {"two numbers", "1 0\n0\n", 0},
      {"hexadecimal", "0x1\n0\n", 0},
      {"huge", "99999999999999999999\n1\n", 1},
      {"no final line feed", "1", 1},
      {"NUL inside", std::string("1\0x\n0\n", 6), 0},
      {"over-long line is one bad answer", std::string(3000, '1') + "\n0\n", 0},
      {"end of input", "", 1},
      {"end after nonsense", "x\n\n", 1},
  };
  for (const Case &c : cases) {
    Console con(c.input);
    EXPECT_EQ(MsgConsoleQuestion(1, kPlainOkCancel, "Proceed?", "msg.q"), c.answer) << c.what;
  }
}

TEST(MsgConsole, QuestionPrintsHeaderButtonsAndPrompt) {
  Console con("x\n0\n");
  EXPECT_EQ(MsgConsoleQuestion(0, kPlainOkCancel, "Proceed?", "msg.q"), 0);
  // After a bad answer, two line feeds are printed and then the prompt again.
  EXPECT_EQ(con.Output(),
            "\n\nRavlen Kiv Divevuvod Question:\nProceed?\n0) OK\n1) Cancel\n"
            "Please choose a number [0-1]: \n\nPlease choose a number [0-1]: ");
}

TEST(MsgConsole, HintAsksForAButtonAndWhetherToShowItAgain) {
  struct Case {
    const char *what;
    int kind;
    std::string input;
    int answer;
    bool keep;
  };
  // Kind 1 offers OK and Cancel, any other kind only OK. y clears keep and n leaves it; blanks
  // around y are ignored, and other answers ask again. End of input before the number returns 0
  // and before y/n keeps the chosen button; in both cases keep is unchanged.
  const Case cases[] = {
      {"cancel, never again", 1, "1\ny\n", 1, false},
      {"ok, keep", 1, "0\nn\n", 0, true},
      {"kind 0 has no button 1", 0, "1\n0\nN\n", 0, true},
      {"other kinds offer OK", 5, "1\n0\nY\n", 0, false},
      {"y/n asked again", 1, "0\nmaybe\n\n y \n", 0, false},
      {"end before a number", 1, "", 0, true},
      {"end before y/n", 1, "1\n", 1, true},
  };
  for (const Case &c : cases) {
    Console con(c.input);
    bool keep = true;
    EXPECT_EQ(MsgConsoleHint("Tip", c.kind, &keep), c.answer) << c.what;
    EXPECT_EQ(keep, c.keep) << c.what;
  }
  Console con("1\nn\n");
  bool keep = true;
  MsgConsoleHint("Tip", 1, &keep);
  EXPECT_EQ(con.Output(),
            "\n\nRavlen Kiv Divevuvod Hint:\nTip\n0) OK\n1) Cancel\n"
            "Please choose a number [0-1]: Never show this hint again [y/n]: ");
}

TEST(MsgConsole, FileNameIsTheFirstWordOfTheFirstLineWithOne) {
  struct Case {
    const char *what;
    std::string input;
    const char *name;
  };
  // Leading blanks are skipped, the name ends at the first blank, blank lines and a 2000-character
  // line are skipped, and end of input gives an empty string.
  const Case cases[] = {
      {"first word", "  my file.txt\n", "my"},
      {"blank lines skipped", "\n \t\r\nname\n", "name"},
      {"end of input", "", ""},
      {"end after blanks", "  \n", ""},
      {"over-long line skipped", std::string(2000, 'a') + "\nb\n", "b"},
  };
  for (const Case &c : cases) {
    Console con(c.input);
    char *name = MsgConsoleGetFileName("", nullptr);
    EXPECT_STREQ(name, c.name) << c.what;
    free(name);
  }
  Console con("x\n");
  free(MsgConsoleGetFileName("Save", "disk.vmdk"));
  // A non-empty title is framed by dashes, and a non-empty suggestion is shown in parentheses.
  EXPECT_EQ(con.Output(), "-- Save --\nEnter a file name (suggestion: disk.vmdk) > ");
  Console con2("\ny\n");
  free(MsgConsoleGetFileName(nullptr, ""));
  // A null title and an empty suggestion print only the prompt; an empty first line prompts again.
  EXPECT_EQ(con2.Output(), "Enter a file name > Enter a file name > ");
}

TEST(MsgConsole, ProgressRewritesOneLabelledLine) {
  Console con("");
  std::string label(100, 'L');
  MsgConsoleProgress("Copying", -1, nullptr);
  MsgConsoleProgress("ignored", 50, nullptr);
  MsgConsoleProgress(nullptr, 101, nullptr);
  MsgConsoleProgress(label.c_str(), -1, nullptr);
  // Each update is a carriage return, the label and the percentage, padded with blanks to 79
  // characters.
  auto padded = [](const std::string &s) { return "\r" + s + std::string(79 - s.size(), ' '); };
  // The label is taken only with -1, so the 50% update keeps Copying; 101 ends the line with a
  // line feed, and a longer label is cut to 64 characters.
  EXPECT_EQ(con.Output(), padded("Copying (-1%)") + padded("Copying (50%)") +
                              padded("Copying (101%)") + "\n" +
                              padded(std::string(64, 'L') + " (-1%)"));
}

// A host that gives the thread a catalog gets translated texts; the log keeps
// the English ones and adds the translation.
TEST_F(Msg, CatalogTranslatesByIdentifier) {
  Dictionary *catalog = Dictionary_Create();
  const char *translated = "Datei %s fehlt.\n";
  // The catalog maps the identifier to a translated format, which is filled with the same
  // arguments.
  ASSERT_TRUE(Dictionary_Set(catalog, &translated, DICT_STRING, "msg.file.missing"));
  MsgGetState()->catalog = catalog;  // freed by Msg_Exit
  Msg_Post(MSG_ERROR, "@&!*@*@(msg.file.missing)File %s is missing.\n", "a.vmdk");
  ASSERT_EQ(gSeen.posts.size(), 1u);
  EXPECT_EQ(gSeen.posts[0].text, "Datei a.vmdk fehlt.\n");
  // The log keeps the English text and adds the translation on a [localized] line.
  EXPECT_TRUE(log_.Contains("[msg.file.missing] File a.vmdk is missing.\n[localized] Datei "
                            "a.vmdk fehlt.\n---"));
  // Texts the catalog does not know stay English.
  char *s = Msg_GetString("@&!*@*@(msg.other)Other");
  EXPECT_STREQ(s, "Other");
  free(s);
  // Button texts unknown to the catalog still match their English text.
  EXPECT_EQ(Msg_CompareAnswer(kOkCancel, 1, "Cancel"), 0);
}
