#include "lib/cred/credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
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
      {"Tazo-NFC://[ds1] vm/vm.vmdk@srv1:443?root/pa/ss", "Tazo-NFC://[ds1] vm/vm.vmdk@srv1:443?***"},
      {"ha-nfc://p@h:1?u/pw", "ha-nfc://p@h:1?***"},
      {"authd://host:902?user/password", "authd://host:902?***"},
      {"BLKLST://lun@server?user/secret", "BLKLST://lun@server?***"},
      // A password may hold blanks, tabs, quotes, '?', ':', '@', '/' and
      // line ends: an unquoted name's credentials run to the end of the text;
      // only a line end that closes the text stays.
      {"authd://d@h:1?u/two words", "authd://d@h:1?***"},
      {"authd://d@h:1?u/p\tnext", "authd://d@h:1?***"},
      {"ha-nfc://p@h:1?u/pw'x", "ha-nfc://p@h:1?***"},
      {"authd://d@h:1?u/a?b:c@d/e end", "authd://d@h:1?***"},
      {"a authd://d@h:1?u/p and ha-nfc://e@f:2?v/q.", "a authd://d@h:1?***"},
      {"authd://d@h:1?u/p\r\nnext", "authd://d@h:1?***"},
      {"authd://d@h:1?u/p\nha-nfc://e@f:2?v/q", "authd://d@h:1?***"},
      {"authd://d@h:1?u/p\0authd://e@h:1?v/q"s, "authd://d@h:1?***"s},
      {"Opened authd://d@h:1?u/p\n", "Opened authd://d@h:1?***\n"},
      {"Opened authd://d@h:1?u/p\r\n", "Opened authd://d@h:1?***\r\n"},
      // A line end before the '?' (a damaged or hostile name) hides no
      // credentials either.
      {"authd://d@h:902\nRetry?", "authd://d@h:902\nRetry?***"},
      {"blklst://vm\r\n/disk.vmdk@array1?admin/s3cret", "blklst://vm\r\n/disk.vmdk@array1?***"},
      {"blklst://v?m\n/disk.vmdk@array1?admin/s3cret", "blklst://v?***"},
      {"authd://d@h:1\0?u/p"s, "authd://d@h:1\0?***"s},
      // A quoted name ends at the last matching quote, also when the
      // password or the path holds that quote or a line end.
      {"Cannot open \"authd://d@h:1?u/p\": refused.\n",
       "Cannot open \"authd://d@h:1?***\": refused.\n"},
      {"Cannot open \"authd://d@h:1?u/it's a \"pw\"\": refused.",
       "Cannot open \"authd://d@h:1?***\": refused."},
      {"'authd://[ds] bob's vm/d@h:1?u/p w' failed", "'authd://[ds] bob's vm/d@h:1?***' failed"},
      {"\"authd://d@h:1?u/p\nnext\"", "\"authd://d@h:1?***\""},
      {"x \"authd://d\n@h:1?u/p\" more\nlast", "x \"authd://d\n@h:1?***\" more\nlast"},
      {"\"authd://d@h:1?u/p", "\"authd://d@h:1?***"},  // never closed
      // A quote inside an unquoted path does not hide the '?' that follows.
      {"authd://[ds] bob's vm/d.vmdk@h:1?u/p", "authd://[ds] bob's vm/d.vmdk@h:1?***"},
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

// The log writer's form: the same text into a fixed buffer, cut to fit; a
// cut keeps a prefix of the masked text, so it never shows a password.
TEST(Credentials, MaskIntoAFixedBufferCutsTheMaskedText) {
  for (const char *text : {"Opened authd://d@h:1?u/secret\n", "x 'ha-nfc://e@f:2?v/secret' y",
                           "no name here", "authd://?", ""}) {
    const std::string masked = Cred_MaskInText(text);
    for (size_t size = 1; size <= masked.size() + 2; size++) {
      std::string out(size, 'Z');
      size_t len = Cred_MaskInto(text, out.data(), size);
      ASSERT_EQ(len, std::min(masked.size(), size - 1)) << text << " " << size;
      EXPECT_EQ(out[len], '\0');
      EXPECT_EQ(out.substr(0, len), masked.substr(0, len));
      EXPECT_EQ(out.find("secret"), std::string::npos);
    }
  }
  char untouched = 'Z';
  EXPECT_EQ(Cred_MaskInto("authd://d@h:1?u/p", &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'Z');
}
