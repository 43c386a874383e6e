// kivdecrypt [--pass-file FILE] SUPPORT_FILE OUTPUT
//
// Opens a support file (.sup) into OUTPUT, a gzip-compressed tar archive of
// the run's logs. The pass phrase is the first line of FILE ("-" reads it
// from standard input), else the support-file pass phrase setting. A wrong
// pass phrase or a changed file leaves no OUTPUT.
#include <openssl/crypto.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/engine/core/encrypt.h"

int main(int argc, char **argv) {
  std::string passFile, input, output;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--pass-file" && i + 1 < argc) {
      passFile = argv[++i];
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "kivdecrypt: unknown option %s\n", a.c_str());
      return 2;
    } else if (input.empty()) {
      input = a;
    } else if (output.empty()) {
      output = a;
    } else {
      input.clear();
      break;
    }
  }
  if (input.empty() || output.empty()) {
    fprintf(stderr, "usage: kivdecrypt [--pass-file FILE] SUPPORT_FILE OUTPUT\n");
    return 2;
  }
  std::string pass;
  if (passFile == "-") {
    std::getline(std::cin, pass);
  } else if (!passFile.empty()) {
    std::ifstream in(passFile);
    if (!in) {
      fprintf(stderr, "kivdecrypt: cannot read %s\n", passFile.c_str());
      return 1;
    }
    std::getline(in, pass);
  } else {
    pass = engine::Core_SupportPassPhrase();
  }
  if (!pass.empty() && pass.back() == '\r') pass.pop_back();
  std::string error;
  bool ok = engine::Core_DecryptFile(pass, input, output, &error);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!ok) {
    fprintf(stderr, "kivdecrypt: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
