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
      // The schemes, any case; user and password both go.
      {"authd://disk@host:902?user/secret", "authd://disk@host:902?***"},
      {"AUTHD://disk@host:902?user/secret", "AUTHD://disk@host:902?***"},
      {"Tazo-NFC://[ds1] vm/vm.vmdk@esx:443?root/pa/ss", "Tazo-NFC://[ds1] vm/vm.vmdk@esx:443?***"},
      {"ha-nfc://p@h:1?u/pw", "ha-nfc://p@h:1?***"},
      {"authd://host:902?user/password", "authd://host:902?***"},
      {"BLKLST://lun@server?user/secret", "BLKLST://lun@server?***"},
      // A password may hold blanks, tabs, quotes, '?', ':', '@' and '/': an
      // unquoted name's credentials run to the end of the line.
      {"authd://d@h:1?u/two words", "authd://d@h:1?***"},
      {"authd://d@h:1?u/p\tnext", "authd://d@h:1?***"},
      {"ha-nfc://p@h:1?u/pw'x", "ha-nfc://p@h:1?***"},
      {"authd://d@h:1?u/a?b:c@d/e end", "authd://d@h:1?***"},
      {"a authd://d@h:1?u/p and ha-nfc://e@f:2?v/q.", "a authd://d@h:1?***"},
      {"authd://d@h:1?u/p\r\nnext", "authd://d@h:1?***\r\nnext"},
      // A quoted name ends at the last matching quote of its line, also when
      // the password or the path holds that quote.
      {"Cannot open \"authd://d@h:1?u/p\": refused.\n",
       "Cannot open \"authd://d@h:1?***\": refused.\n"},
      {"Cannot open \"authd://d@h:1?u/it's a \"pw\"\": refused.",
       "Cannot open \"authd://d@h:1?***\": refused."},
      {"'authd://[ds] bob's vm/d@h:1?u/p w' failed", "'authd://[ds] bob's vm/d@h:1?***' failed"},
      {"\"authd://d@h:1?u/p\nnext\"", "\"authd://d@h:1?***\nnext\""},  // not past the line
      // A quote inside an unquoted path does not hide the '?' that follows.
      {"authd://[ds] bob's vm/d.vmdk@h:1?u/p", "authd://[ds] bob's vm/d.vmdk@h:1?***"},
      // Several lines, and names after a NUL (texts kept one after another).
      {"authd://d@h:1?u/p\nha-nfc://e@f:2?v/q", "authd://d@h:1?***\nha-nfc://e@f:2?***"},
      {"authd://d@h:1?u/p\0authd://e@h:1?v/q"s, "authd://d@h:1?***\0authd://e@h:1?***"s},
      {"\"authd://a\" then authd://b@h:1?u/p", "\"authd://a\" then authd://b@h:1?***"},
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
      "blklst://lun@server",
      "plain ? question",
  };
  for (const std::string &t : cases) {
    EXPECT_EQ(Cred_MaskInText(t), t) << t;
  }
}

TEST(Credentials, MaskingIsIdempotent) {
  for (const char *text : {"x authd://d@h:1?u/p y tazo-nfc://a@b:2?c/d",
                           "\"authd://d@h:1?u/p\" x 'ha-nfc://e@f:2?v/q' y\nz",
                           "'authd://a?b'authd://c?d"}) {
    const std::string once = Cred_MaskInText(text);
    EXPECT_EQ(Cred_MaskInText(once), once) << text;
  }
}
