/*
 * Checks that MsgBoxShow records each call's text, caption and style in a shared list and returns
 * the answer set with MsgBoxSetAnswer, so tests clear the list before and after use.
 */
#include "os/msgbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace plat;

TEST(MsgBox, RecordsEveryCallAndAnswersWithThePresetAnswer) {
  MsgBoxClearCalls();
  EXPECT_EQ(MsgBoxShow("text one", "caption", kMsgBoxOk | kMsgBoxIconError), kMsgBoxAnswerOk);
  MsgBoxSetAnswer(kMsgBoxAnswerCancel);
  // Null text and caption are recorded as empty strings.
  EXPECT_EQ(MsgBoxShow(nullptr, nullptr, kMsgBoxOkCancel), kMsgBoxAnswerCancel);
  // The answer goes back to Ok so later calls see the same answer as the first call here.
  MsgBoxSetAnswer(kMsgBoxAnswerOk);

  auto calls = MsgBoxCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].caption, "caption");
  EXPECT_EQ(calls[0].text, "text one");
  EXPECT_EQ(calls[0].style, kMsgBoxOk | kMsgBoxIconError);
  EXPECT_EQ(calls[1].caption, "");
  EXPECT_EQ(calls[1].text, "");
  MsgBoxClearCalls();
  EXPECT_TRUE(MsgBoxCalls().empty());
}

TEST(MsgBox, CallsFromManyThreadsAreAllRecorded) {
  MsgBoxClearCalls();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; i++) MsgBoxShow("t", "c", kMsgBoxOk);
    });
  }
  for (auto &t : threads) t.join();
  // Eight threads of 100 calls each must leave 800 records, so no concurrent call is lost.
  EXPECT_EQ(MsgBoxCalls().size(), 800u);
  MsgBoxClearCalls();
}
