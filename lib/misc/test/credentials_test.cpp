#include "lib/misc/credentials.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(Credentials, MasksTheCredentialPartOfRemoteDiskNames) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // The three schemes, any case; user and password both go.
      {"authd://disk@host:902?user/secret", "authd://disk@host:902?***"},
      {"AUTHD://disk@host:902?user/secret", "AUTHD://disk@host:902?***"},
      {"Tazo-NFC://[ds1] vm/vm.vmdk@esx:443?root/pa/ss more",
       "Tazo-NFC://[ds1] vm/vm.vmdk@esx:443?*** more"},
      {"ha-nfc://p@h:1?u/pw'x", "ha-nfc://p@h:1?***'x"},
      {"authd://host:902?user/password", "authd://host:902?***"},
      // Inside a message: the quote, a blank, a tab or the line end ends it.
      {"Cannot open \"authd://d@h:1?u/p\": refused.\n",
       "Cannot open \"authd://d@h:1?***\": refused.\n"},
      {"authd://d@h:1?u/p\tnext", "authd://d@h:1?***\tnext"},
      {"authd://d@h:1?u/p\r\nnext", "authd://d@h:1?***\r\nnext"},
      // A password that holds '?', ':', '@' or '/' is hidden whole.
      {"authd://d@h:1?u/a?b:c@d/e end", "authd://d@h:1?*** end"},
      // Several names, and names after a NUL (texts kept one after another).
      {"a authd://d@h:1?u/p and ha-nfc://e@f:2?v/q.", "a authd://d@h:1?*** and ha-nfc://e@f:2?***"},
      {"authd://d@h:1?u/p\0authd://e@h:1?v/q"s, "authd://d@h:1?***\0authd://e@h:1?***"s},
      // Empty credential parts are masked the same way.
      {"authd://d@h:1?", "authd://d@h:1?***"},
      {"authd://?", "authd://?***"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Cred_MaskInText(c.in), c.out) << c.in;
  }
}

TEST(Credentials, LeavesOtherTextAlone) {
  const std::string cases[] = {
      "",
      "disk1@host:9000",                 // no scheme: no credentials
      "http://x@y:1?a=b",                // not a disk scheme
      "authd://",                        // scheme only
      "authd://d@h:902",                 // no '?'
      "authd://d@h:902\nRetry?",         // the '?' is past the line end
      "\"authd://d@h:902\" - retry?",    // ... or past the closing quote
      "authd:/d@h:1?u/p",                // not the scheme
      "ha-nfc:",                         // cut short
      "tazo-nfc:/",
      "plain ? question",
  };
  for (const std::string &t : cases) {
    EXPECT_EQ(Cred_MaskInText(t), t) << t;
  }
}

TEST(Credentials, MaskingIsIdempotent) {
  const std::string once = Cred_MaskInText("x authd://d@h:1?u/p y tazo-nfc://a@b:2?c/d");
  EXPECT_EQ(Cred_MaskInText(once), once);
}
