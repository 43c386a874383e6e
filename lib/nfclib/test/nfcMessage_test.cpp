// NFC messages: the fixed size, each field where the host expects it, and
// what the decoder makes of bytes that are not one message.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/nfclib/nfcMessage.h"
#include "lib/public/endian.h"

namespace {

// Each case's expected message starts all zero and gets only the listed fields copied in, so a
// stray nonzero byte anywhere else fails the comparison. Numbers are stored little-endian: 0x1900
// becomes 00 19 00 00 and 512 becomes 00 02 00 00.
TEST(NfcMessage, FieldsLieAtTheirOffsetsAndTheRestIsZero) {
  struct Case {
    const char *what;
    NfcMessageBytes bytes;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> fields;  // offset, bytes
  };
  // The open reply's 64-bit capacity starts at offset 4, right after the type, so the fields after
  // it sit at 12, 16, 20 and 24. The disk IO write flag is a single byte at 4, with bytes 5 to 7
  // left zero before the offset at 8.
  const Case cases[] = {
      {"session end", NfcMsg_EncodeBare(NFC_MSG_SESSION_END), {{0, {4, 0, 0, 0}}}},
      {"close", NfcMsg_EncodeBare(NFC_MSG_CLOSE), {{0, {24, 0, 0, 0}}}},
      {"error", NfcMsg_EncodeError({2, 0x1900, 5}),
       {{0, {20, 0, 0, 0}}, {4, {2, 0, 0, 0}}, {8, {0, 0x19, 0, 0}}, {12, {5, 0, 0, 0}}}},
      {"disk open", NfcMsg_EncodeDiskOpen({9, 0x14}),
       {{0, {21, 0, 0, 0}}, {4, {9, 0, 0, 0}}, {8, {0x14, 0, 0, 0}}}},
      {"open reply", NfcMsg_EncodeDiskOpenReply({0x0102030405060708, 512, 1024, 16, 63}),
       {{0, {22, 0, 0, 0}},
        {4, {8, 7, 6, 5, 4, 3, 2, 1}},
        {12, {0, 2, 0, 0}},
        {16, {0, 4, 0, 0}},
        {20, {16, 0, 0, 0}},
        {24, {63, 0, 0, 0}}}},
      {"disk io", NfcMsg_EncodeDiskIo({1, 0x1122334455667788, 4096}),
       {{0, {23, 0, 0, 0}},
        {4, {1}},
        {8, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {16, {0, 0x10, 0, 0}}}},
  };
  for (const Case &c : cases) {
    NfcMessageBytes expected{};
    for (const auto &[offset, bytes] : c.fields) {
      memcpy(expected.data() + offset, bytes.data(), bytes.size());
    }
    EXPECT_EQ(c.bytes, expected) << c.what;
  }
}

// Extreme values check that no field is narrowed: UINT64_MAX and UINT32_MAX must come back whole,
// and a text length of 300 needs more than one byte. The same NfcMessage is reused across the
// decodes.
TEST(NfcMessage, DecodeGivesBackWhatWasEncoded) {
  NfcMessage m{};
  ASSERT_TRUE(NfcMsg_Decode(NfcMsg_EncodeError({1, 9, 300}), &m));
  EXPECT_EQ(m.type, NFC_MSG_ERROR);
  EXPECT_EQ(m.error.kind, 1u);
  EXPECT_EQ(m.error.code, 9u);
  EXPECT_EQ(m.error.textLength, 300u);

  ASSERT_TRUE(NfcMsg_Decode(NfcMsg_EncodeDiskIo({0, UINT64_MAX, UINT32_MAX}), &m));
  EXPECT_EQ(m.type, NFC_MSG_DISK_IO);
  EXPECT_EQ(m.diskIo.write, 0);
  EXPECT_EQ(m.diskIo.offset, UINT64_MAX);
  EXPECT_EQ(m.diskIo.length, UINT32_MAX);

  ASSERT_TRUE(NfcMsg_Decode(NfcMsg_EncodeDiskOpen({7, 3}), &m));
  EXPECT_EQ(m.diskOpen.nameLength, 7u);
  EXPECT_EQ(m.diskOpen.flags, 3u);
}

// The bytes are laid out with the Endian helpers rather than by the encoder, so this checks the
// decoder's offsets on their own.
TEST(NfcMessage, OpenReplyCapacityIsReadRightAfterTheType) {
  NfcMessageBytes bytes{};
  Endian_StoreLE32(bytes.data(), NFC_MSG_DISK_OPEN_REPLY);
  Endian_StoreLE64(bytes.data() + 4, uint64_t{4} << 30);
  Endian_StoreLE32(bytes.data() + 12, 512);
  NfcMessage m{};
  ASSERT_TRUE(NfcMsg_Decode(bytes, &m));
  EXPECT_EQ(m.openReply.capacity, uint64_t{4} << 30);
  EXPECT_EQ(m.openReply.sectorSize, 512u);
}

// Only a buffer of exactly kNfcMessageSize decodes. A correctly sized buffer with an unknown type
// still decodes and keeps its type, but gets no fields, so all-0xFF bytes leave diskIo.length at
// 0.
TEST(NfcMessage, HostileBytes) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool decodes;
    uint32_t type;
  };
  std::vector<uint8_t> unknown(kNfcMessageSize, 0xFF);
  std::vector<uint8_t> errorAllOnes(kNfcMessageSize, 0xFF);
  Endian_StoreLE32(errorAllOnes.data(), NFC_MSG_ERROR);
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"one byte short", std::vector<uint8_t>(kNfcMessageSize - 1, 0), false, 0},
      {"one byte long", std::vector<uint8_t>(kNfcMessageSize + 1, 0), false, 0},
      {"unknown type", unknown, true, 0xFFFFFFFF},
      {"error with every field at its maximum", errorAllOnes, true, NFC_MSG_ERROR},
  };
  for (const Case &c : cases) {
    NfcMessage m{};
    // A sentinel type: the rejected cases expect 0 afterwards, so a failed decode must still clear
    // the message.
    m.type = 12345;
    EXPECT_EQ(NfcMsg_Decode(c.bytes, &m), c.decodes) << c.what;
    EXPECT_EQ(m.type, c.type) << c.what;
    if (c.type == 0xFFFFFFFF) {
      EXPECT_EQ(m.diskIo.length, 0u) << "no fields for unknown types";
    }
  }
}

}  // namespace
