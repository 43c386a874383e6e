#include "lib/user/msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/rvxscsilib/config.h"
#include "lib/user/commonState.h"
#include "platform/os/msgbox.h"
#include "test/support/fatal.h"
#include "test/support/logcapture.h"

// Tests build message texts at run time (long identifiers, names with
// passwords) and hand them over as the format, as the library's own constant
// texts are.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// What the recording callbacks saw.
struct Seen {
  struct Post {
    MsgSeverity severity;
    std::string text, id;
  };
  struct Question {
    int defaultButton;
    std::vector<std::string> buttons;
    std::string text, id;
  };
  std::vector<Post> posts;
  std::vector<Question> questions;
  std::vector<std::string> hints;
  std::vector<std::pair<std::string, int>> progress;
  int questionAnswer = 0;
};
Seen gSeen;

void RecPost(MsgSeverity severity, const char *text, const char *id) {
  gSeen.posts.push_back({severity, text, id});
}
int RecQuestion(int def, const char *const *buttons, const char *text, const char *id) {
  Seen::Question q{def, {}, text, id};
  for (int i = 0; buttons[i] != nullptr; i++) q.buttons.push_back(buttons[i]);
  gSeen.questions.push_back(q);
  return gSeen.questionAnswer;
}
int RecHint(const char *text, int, bool *) {
  gSeen.hints.push_back(text);
  return 0;
}
int RecProgress(const char *text, int percent, void *) {
  gSeen.progress.emplace_back(text, percent);
  return 7;
}

constexpr MsgCallbacks kRecording = {RecPost,     nullptr,     RecQuestion, RecProgress, RecHint,
                                     RecPost,     RecQuestion, RecHint,     {}};

// Each test starts with a fresh state on the test thread and recording
// callbacks.
class Msg : public ::testing::Test {
 protected:
  void SetUp() override {
    Msg_Exit();
    gSeen = Seen{};
    Msg_SetCallbacks(&kRecording);
  }
  void TearDown() override {
    Msg_Exit();
    Config_Exit();
  }
  rvxtest::LogCapture log_;
};

const char *const kOkCancel[] = {"@&!*@*@(button.ok)OK", "@&!*@*@(button.cancel)Cancel",
                                 nullptr};

}  // namespace

TEST_F(Msg, AppendedTextsArePostedTogetherWithThePostedIdentifier) {
  Msg_Append("@&!*@*@(msg.a)First %s.\n", "one");
  Msg_Append("@&!*@*@(msg.b)Second %d.\n", 2);
  Msg_Post(MSG_ERROR, "@&!*@*@(msg.c)Posted.\n");
  ASSERT_EQ(gSeen.posts.size(), 1u);
  EXPECT_EQ(gSeen.posts[0].severity, MSG_ERROR);
  EXPECT_EQ(gSeen.posts[0].text, "First one.\nSecond 2.\nPosted.\n");
  EXPECT_EQ(gSeen.posts[0].id, "msg.c");
  EXPECT_TRUE(log_.Contains("Msg_Post: Error\n[msg.a] First one.\n[msg.b] Second 2.\n"
                            "[msg.c] Posted.\n----------------------------------------\n"));
  // Nothing is left pending.
  log_.Clear();
  EXPECT_FALSE(Msg_Reset(true));
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(Msg, SeverityNamesInTheLog) {
  struct Case {
    MsgSeverity severity;
    const char *name;
  };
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
  EXPECT_FALSE(Msg_Reset(true));
  EXPECT_EQ(log_.Count(), 0u);
  Msg_Append("@&!*@*@(msg.r)Pending %u.\n", 5u);
  EXPECT_TRUE(Msg_Reset(true));
  EXPECT_TRUE(log_.Contains("Msg_Reset:\n[msg.r] Pending 5.\n---"));
  EXPECT_FALSE(Msg_Reset(false));
  Msg_Append("@&!*@*@(msg.r)Quiet.\n");
  log_.Clear();
  EXPECT_TRUE(Msg_Reset(false));
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(Msg, PresetAnswerDecidesTheQuestionWithoutTheCallback) {
  Config_AddLine("answer.msg.x=cancel", true);
  EXPECT_EQ(Msg_Question(kOkCancel, 0, "@&!*@*@(msg.x)Go on?"), 1);
  EXPECT_TRUE(gSeen.questions.empty());
  EXPECT_TRUE(log_.Contains(
      "MsgIsQuestionAnswered: Using config default 'cancel' as the answer for 'msg.x'"));
  EXPECT_TRUE(log_.Contains("Msg_Question: msg.x reply=1\n"));
  EXPECT_FALSE(Msg_Reset(false));  // the question's text is gone
}

TEST_F(Msg, AutoAnswerTakesTheDefaultButton) {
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
  gSeen.questionAnswer = 4;
  Msg_Append("@&!*@*@(msg.ctx)Context.\n");
  EXPECT_EQ(Msg_Question(many, 2, "@&!*@*@(msg.q)Pick %d?", 1), 4);
  ASSERT_EQ(gSeen.questions.size(), 1u);
  const auto &q = gSeen.questions[0];
  EXPECT_EQ(q.defaultButton, 2);
  ASSERT_EQ(q.buttons.size(), 9u);
  EXPECT_EQ(q.buttons[0], "B0");
  EXPECT_EQ(q.buttons[8], "B8");
  EXPECT_EQ(q.text, "Context.\nPick 1?");
  EXPECT_EQ(q.id, "msg.q");
  EXPECT_TRUE(log_.Contains("Msg_Question:\n[msg.ctx] Context.\n[msg.q] Pick 1?---"));
  EXPECT_TRUE(log_.Contains("Msg_Question: msg.q reply=4\n"));
}

TEST_F(Msg, HintsAreNeverShown) {
  EXPECT_EQ(Msg_Hint(true, 1, "@&!*@*@(msg.h)Hint %d", 1), kMsgHintNotShown);
  EXPECT_TRUE(gSeen.hints.empty());
  EXPECT_TRUE(log_.Contains("Msg_Hint: msg.h (not shown)"));
}

TEST_F(Msg, LongestIdentifierWorksEverywhere) {
  // 127 characters: the hint's key "hint." + identifier must still fit.
  std::string id(kMsgIdMax - 1, 'i');
  std::string text = std::string(kMsgIdPrefix) + id + ")Text";
  rvxtest::ThrowOnFatal guard;
  EXPECT_EQ(Msg_Hint(true, 0, text.c_str()), kMsgHintNotShown);
  EXPECT_TRUE(log_.Contains("Msg_Hint: " + id + " (not shown)"));
  Msg_Post(MSG_INFO, text.c_str());
  ASSERT_EQ(gSeen.posts.size(), 1u);
  EXPECT_EQ(gSeen.posts[0].id, id);
}

TEST_F(Msg, IdentifierOfTooManyCharactersIsAFatalStop) {
  std::string text = std::string(kMsgIdPrefix) + std::string(130, 'x') + ")Text";
  EXPECT_FATAL(Msg_Append(text.c_str()), "NOT_IMPLEMENTED lib/user/msg:");
  EXPECT_FATAL(Msg_Hint(true, 0, text.c_str()), "NOT_IMPLEMENTED lib/user/msg:");
  // Without an identifier to keep, the text itself is still readable.
  char *s = Msg_GetString(text.c_str());
  EXPECT_STREQ(s, "Text");
  free(s);
}
