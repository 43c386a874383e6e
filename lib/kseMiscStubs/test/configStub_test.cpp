/*
 * Checks that the plain getters return the caller's default, with "hints.hideAll" as the only key
 * that reads true. It also checks that the string result is a separate heap copy.
 */
#include "lib/kseMiscStubs/configStub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(ConfigStub, StringIsACopyOfTheDefaultWhateverTheKey) {
  const char *def = "value";
  // The keys include "hints.hideAll", an empty key and a null key, to show that the string getter
  // never looks at its key.
  for (const char *key : {"answer.msg.x", "hints.hideAll", "", static_cast<const char *>(nullptr)}) {
    char *s = ConfigStub_GetString(def, key);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s, def);  // the caller frees it
    EXPECT_STREQ(s, "value");
    free(s);
    // A null default answers null for every key, leaving nothing to free.
    EXPECT_EQ(ConfigStub_GetString(nullptr, key), nullptr);
  }
}

TEST(ConfigStub, BoolHidesHintsAndOtherwiseAnswersTheDefault) {
  struct Case {
    const char *key;
    bool def;
    bool want;
  };
  // Each row is key, default and expected value: only the exact key in any case gives true, while
  // a longer key, an empty key or a null key answers the default.
  const Case cases[] = {
      {"hints.hideAll", false, true},
      {"HINTS.HIDEALL", false, true},
      {"hints.hideAll", true, true},
      {"hints.hideAllx", false, false},
      {"msg.autoAnswer", false, false},
      {"msg.noOK", true, true},
      {"", false, false},
      {nullptr, true, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ConfigStub_GetBool(c.def, c.key), c.want) << (c.key ? c.key : "(null)");
  }
}
