// The support file opened by an independent reader (python3's
// cryptography: AES-GCM, key by PBKDF2), as the wizard's interop tests
// read it.
#pragma once

#include <string>

#include "test/support/command.h"

namespace kivtest {

// Decrypts the support file into a .tgz with the default pass phrase; true
// when it opened (the tag checked).
inline bool OpenSupportFile(const std::string &support, const std::string &tgz) {
  static const char *kScript =
      "import sys, hashlib, struct\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "assert d[:6] == b'KIVSUP'\n"
      "it = struct.unpack('<I', d[8:12])[0]\n"
      "key = hashlib.pbkdf2_hmac('sha256', b'Quill at dawn 7', d[12:28], it, 32)\n"
      "open(sys.argv[2], 'wb').write(AESGCM(key).decrypt(d[28:40], d[40:], d[:40]))\n";
  return rvxtest::RunCommand({"python3", "-c", kScript, support, tgz}).exitCode == 0;
}

}  // namespace kivtest
