/*
 * Tests the intrusive doubly linked list, where each Item embeds its DblLnkLst_Links and is
 * recovered with DblLnkLst_Container. The fixture starts a self-linked head and five self-linked
 * items valued 0 to 4. Each test links some of them and then checks the order with Values.
 */
#include "lib/misc/dblLnkLst.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The list holds only the embedded link, and DblLnkLst_Container turns a link pointer back into
// its Item.
struct Item {
  int value;
  DblLnkLst_Links link;
};

// Walks the list both ways and checks that the two walks agree, so a broken
// prev chain cannot hide behind a sound next chain.
std::vector<int> Values(DblLnkLst_Links *head) {
  std::vector<int> forward;
  for (DblLnkLst_Links *l = head->next; l != head; l = l->next) {
    forward.push_back(DblLnkLst_Container(l, Item, link)->value);
    // The cap of 100 ends a walk whose chain never returns to the head, so a broken list fails the
    // test instead of looping forever.
    if (forward.size() > 100) break;
  }
  std::vector<int> backward;
  for (DblLnkLst_Links *l = head->prev; l != head; l = l->prev) {
    backward.insert(backward.begin(), DblLnkLst_Container(l, Item, link)->value);
    if (backward.size() > 100) break;
  }
  EXPECT_EQ(forward, backward);
  return forward;
}

class DblLnkLstTest : public ::testing::Test {
 protected:
  // Every link starts self-linked, which the IsLinked and self-link checks below depend on.
  void SetUp() override {
    DblLnkLst_Init(&head);
    for (int i = 0; i < 5; i++) {
      items[i].value = i;
      DblLnkLst_Init(&items[i].link);
    }
  }
  DblLnkLst_Links head;
  Item items[5];
};

TEST_F(DblLnkLstTest, LinkLastAppendsAndLinkInsertsAfter) {
  DblLnkLst_LinkLast(&head, &items[1].link);
  DblLnkLst_LinkLast(&head, &items[3].link);
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 3}));
  DblLnkLst_Link(&head, &items[0].link);  // after the head: the front
  DblLnkLst_Link(&items[1].link, &items[2].link);
  DblLnkLst_Link(&items[3].link, &items[4].link);  // after the last: the end
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(DblLnkLstTest, UnlinkKeepsOrderAndSelfLinks) {
  for (auto &item : items) DblLnkLst_LinkLast(&head, &item.link);
  DblLnkLst_Unlink(&items[2].link);
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 3, 4}));
  // An unlinked member points back at itself, so IsLinked answers false.
  EXPECT_FALSE(DblLnkLst_IsLinked(&items[2].link));
  DblLnkLst_Unlink(&items[0].link);
  DblLnkLst_Unlink(&items[4].link);
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 3}));
}

TEST_F(DblLnkLstTest, UnlinkOfOnlyMemberLeavesHeadSelfLinked) {
  DblLnkLst_LinkLast(&head, &items[0].link);
  // The head counts as linked while it holds any member.
  EXPECT_TRUE(DblLnkLst_IsLinked(&head));
  DblLnkLst_Unlink(&items[0].link);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  EXPECT_EQ(items[0].link.next, &items[0].link);
  EXPECT_EQ(items[0].link.prev, &items[0].link);
}

TEST_F(DblLnkLstTest, LinkSplicesAWholeRing) {
  // A headless ring 2 -> 3 -> 4 that starts at 2.
  DblLnkLst_LinkLast(&items[2].link, &items[3].link);
  DblLnkLst_LinkLast(&items[2].link, &items[4].link);
  DblLnkLst_LinkLast(&head, &items[0].link);
  DblLnkLst_LinkLast(&head, &items[1].link);
  // items[2] is already in a ring, so Link splices the whole ring 2, 3, 4 in after items[0], ahead
  // of items[1].
  DblLnkLst_Link(&items[0].link, &items[2].link);
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 2, 3, 4, 1}));
}

TEST_F(DblLnkLstTest, ForEachSafeAllowsUnlinkingTheCurrentMember) {
  for (auto &item : items) DblLnkLst_LinkLast(&head, &item.link);
  DblLnkLst_Links *cur;
  DblLnkLst_Links *nxt;
  // The walk keeps the following link in nxt, so unlinking cur (values 0, 2 and 4) does not lose
  // the rest of the list.
  DblLnkLst_ForEachSafe(cur, nxt, &head) {
    if (DblLnkLst_Container(cur, Item, link)->value % 2 == 0) DblLnkLst_Unlink(cur);
  }
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 3}));
}

}  // namespace
