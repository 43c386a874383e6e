// The AES runs of aes.h on the CPU's AES instructions. Only for a CPU that
// has them (CryptoCpu_UseAesInstructions); same contracts as the AES_*
// entries, from the schedule's roundKeyBytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypto/aes.h"

namespace rvx __attribute__((visibility("hidden"))) {

void AesNi_Encrypt(const AesSchedule *schedule, const uint8_t *in, uint8_t *out, size_t blocks);
void AesNi_Decrypt(const AesSchedule *schedule, const uint8_t *in, uint8_t *out, size_t blocks);
void AesNi_CBCEncrypt(const AesSchedule *schedule, const uint8_t *in, uint8_t *out,
                      size_t blocks, uint8_t iv[16]);
void AesNi_CBCDecrypt(const AesSchedule *schedule, const uint8_t *in, uint8_t *out,
                      size_t blocks, uint8_t iv[16]);
void AesNi_CTRRun(const AesSchedule *schedule, const uint8_t *in, uint8_t *out, size_t blocks,
                  uint64_t number);

}  // namespace rvx
