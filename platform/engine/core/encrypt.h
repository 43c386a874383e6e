// The support file's encryption. Format (version 1), all numbers
// little-endian:
//   0  "KIVSUP" and u16 version 1
//   8  u32 PBKDF2 iterations
//   12 16-byte salt
//   28 12-byte nonce
//   40 ciphertext (AES-256-GCM; the 40 header bytes are its associated data)
//   end: 16-byte tag
// The key is PBKDF2-HMAC-SHA256(pass phrase, salt, iterations, 32 bytes);
// salt and nonce are fresh random bytes for each file. Anyone with the pass
// phrase opens it with standard tools; a changed byte anywhere is detected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

inline constexpr char kCoreSupportMagic[] = "KIVSUP";
inline constexpr uint16_t kCoreSupportVersion = 1;
inline constexpr size_t kCoreSupportHeader = 40;
inline constexpr size_t kCoreSupportTag = 16;
inline constexpr uint32_t kCoreSupportIterations = 600000;

// The support-file pass phrase: the setting "SupportPassPhrase" of the
// product key, by default "Quill at dawn 7". Never logged.
std::string Core_SupportPassPhrase();

// Writes outputPath (mode 0600, through a temporary file and a rename)
// from inputPath; throws EngineError (Core_EncryptFile in engine.h).

// Opens a support file into outputPath (0600, temporary file and rename);
// false with *error when the file is not one, the pass phrase is wrong or
// the file was changed; nothing is left at outputPath then.
bool Core_DecryptFile(const std::string &passPhrase, const std::string &inputPath,
                      const std::string &outputPath, std::string *error);

}  // namespace engine
