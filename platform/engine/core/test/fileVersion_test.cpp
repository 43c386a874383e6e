// Version records: PE version resources (written by PeWriter, then
// damaged), our programs' version note, and the engine's calls.
#include <tuple>

#include <gtest/gtest.h>

#include "platform/engine/core/fileVersion.h"
#include "platform/engine/engine.h"
#include "os/byteOrder.h"
#include "test/support/pewriter.h"
#include "test/support/tempdir.h"

namespace {

using engine::CoreVersionRecord;

// Five strings and a fixed version of 5.1.2600.2180. Each call returns a new writer, so Build and
// Write start from the same state.
rvxtest::PeWriter HalWriter() {
  rvxtest::PeWriter w;
  w.FileVersion(rvxtest::ParsePeVersion("5.1.2600.2180"))
      .ProductVersion(rvxtest::ParsePeVersion("5.1.2600.2180"))
      .String("CompanyName", "fooCorp")
      .String("FileDescription", "Hardware Abstraction Layer")
      .String("FileVersion", "5.1.2600.2180 (xpsp_sp2_rtm.040803-2158)")
      .String("OriginalFilename", "halmacpi.dll")
      .String("ProductName", "fooOS");
  return w;
}

TEST(FileVersion, ReadsWhatPeWriterWrote) {
  std::vector<uint8_t> image = HalWriter().Build();
  EXPECT_LE(image.size(), 1536u);
  CoreVersionRecord r;
  ASSERT_TRUE(engine::Core_ReadPeVersion(image, &r));
  EXPECT_EQ(engine::Core_FixedFileVersion(r), "5.1.2600.2180");
  ASSERT_EQ(r.strings.size(), 5u);
  // Callers ask for "OriginalFileName"; files spell it "OriginalFilename".
  EXPECT_EQ(engine::Core_VersionField(r, "OriginalFileName"), "halmacpi.dll");
  // Field names match regardless of case.
  EXPECT_EQ(engine::Core_VersionField(r, "productname"), "fooOS");
  // An absent field gives an empty optional here, but a thrown EngineError from
  // Core_GetFileVersionString below.
  EXPECT_FALSE(engine::Core_VersionField(r, "Comments").has_value());

  rvxtest::TempDir dir;
  ASSERT_TRUE(HalWriter().Write(dir.File("hal.dll")));
  EXPECT_EQ(engine::Core_GetFileVersionString(dir.File("hal.dll"), "OriginalFileName"), "halmacpi.dll");
  // A missing file must throw EngineError numbered kEngineErrNotFound; reaching ADD_FAILURE means
  // nothing was thrown.
  try {
    engine::Core_GetFileVersionString(dir.File("missing.dll"), "FileVersion");
    ADD_FAILURE();
  } catch (const engine::EngineError &e) {
    EXPECT_EQ(e.Number(), engine::kEngineErrNotFound);
  }
  EXPECT_THROW(engine::Core_GetFileVersionString(dir.File("hal.dll"), "Comments"), engine::EngineError);
  dir.Write("text.dll", "not a program");
  EXPECT_THROW(engine::Core_GetFileVersionString(dir.File("text.dll"), "FileVersion"), engine::EngineError);
}

// Damaged images are refused, checking the bounds of each structure the reader follows.
TEST(FileVersion, HostileImagesAreRefusedWithoutReadingOutside) {
  const std::vector<uint8_t> good = HalWriter().Build();
  CoreVersionRecord r;
  // Every truncation of a good file is refused or read within bounds.
  for (size_t n = 0; n < good.size(); n++) {
    // shrink_to_fit asks for the buffer to end at the cut, so a read past it leaves the allocation
    // where a memory checker can see it.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    cut.shrink_to_fit();
    bool ok = engine::Core_ReadPeVersion(cut, &r);
    // Only cuts before the version data must fail. Longer cuts may pass or fail, as long as
    // nothing outside is read.
    if (n < rvxtest::PeWriter::kVersionDataOffset) {
      EXPECT_FALSE(ok) << n;
    }
  }
  // sec is the first section header: 24 bytes past the PE offset (4-byte signature, 20-byte file
  // header), then the 224-byte PE32 optional header.
  const uint32_t pe = rvxtest::PeWriter::kPeHeaderOffset;
  const uint32_t rsrc = rvxtest::PeWriter::kRsrcFileOffset;
  const uint32_t sec = pe + 24 + 224;
  struct Case {
    const char *what;
    uint32_t at;
    uint32_t value;
    // The value is stored as a little-endian field of width bytes (2 or 4) at offset at. The
    // offsets follow the PE layout: 0x3C is e_lfanew, pe+20 the optional header size, pe+24 its
    // magic, pe+24+92 the count of data directories, pe+24+112 the resource directory's RVA,
    // sec+20 PointerToRawData, rsrc+20 the first entry's offset (high bit: subdirectory), and
    // rsrc+0x48/0x4C the data entry's RVA and size.
    int width;
  } cases[] = {
      {"PE header past end", 0x3C, 0xFFFFFF00, 4},
      {"optional header size huge", pe + 20, 0xFFFF, 2},
      {"optional header too small for resources", pe + 20, 100, 2},
      {"unknown optional magic", pe + 24, 0x1234, 2},
      {"no resource directory", pe + 24 + 92, 2, 4},
      {"resource RVA outside sections", pe + 24 + 112, 0x90000, 4},
      {"raw data past end", sec + 20, 0x7FFFFFF0, 4},
      {"type entry points past tree", rsrc + 20, 0x80FFFFF0, 4},
      {"type directory loops to itself", rsrc + 20, 0x80000000, 4},
      {"name level loops to root", rsrc + 0x18 + 20, 0x80000000, 4},
      {"language level is a directory", rsrc + 0x30 + 20, 0x80000000, 4},
      {"data RVA outside", rsrc + 0x48, 0x7FFF0000, 4},
      {"data size huge", rsrc + 0x4C, 0x7FFFFFFF, 4},
      {"data size zero", rsrc + 0x4C, 0, 4},
      {"version block length zero", rvxtest::PeWriter::kVersionDataOffset, 0, 2},
      {"version block length too small", rvxtest::PeWriter::kVersionDataOffset, 5, 2},
      {"version block longer than data", rvxtest::PeWriter::kVersionDataOffset, 0xFFFF, 2},
      {"version key not terminated", rvxtest::PeWriter::kVersionDataOffset, 0x24, 2},
  };
  // Each case damages one field of a good image, and the reader must refuse the result.
  for (const Case &c : cases) {
    std::vector<uint8_t> bad = good;
    if (c.width == 2)
      Endian_StoreLE16(&bad[c.at], static_cast<uint16_t>(c.value));
    else
      Endian_StoreLE32(&bad[c.at], c.value);
    EXPECT_FALSE(engine::Core_ReadPeVersion(bad, &r)) << c.what;
  }
  // Counts and sizes beyond the file are harmless while what is read lies
  // inside it.
  for (auto [at, value, width] : {std::tuple{pe + 6, 0xFFFFu, 2}, {sec + 16, 0x7FFFFFF0u, 4}, {rsrc + 14, 0xFFFFu, 2}}) {
    // These raise NumberOfSections (pe+6), the section's SizeOfRawData (sec+16) and the root
    // directory's count of ID entries (rsrc+14).
    std::vector<uint8_t> odd = good;
    if (width == 2)
      Endian_StoreLE16(&odd[at], static_cast<uint16_t>(value));
    else
      Endian_StoreLE32(&odd[at], value);
    EXPECT_TRUE(engine::Core_ReadPeVersion(odd, &r)) << at;
  }
  // A value length beyond its block is cut to the block.
  std::vector<uint8_t> longValue = good;
  // fv ends at the last UTF-16LE "Orig" in the version data. The String block's wLength,
  // wValueLength and wType take the 6 bytes before its key, so fv+2 is the value length.
  size_t fv = 0;
  for (size_t i = rvxtest::PeWriter::kVersionDataOffset; i + 16 < longValue.size(); i++) {
    if (memcmp(&longValue[i], "O\0r\0i\0g\0", 8) == 0) fv = i - 6;
  }
  ASSERT_NE(fv, 0u);
  Endian_StoreLE16(&longValue[fv + 2], 0x7FFF);
  // The reader may refuse this. If it accepts, the value must still be the whole name, ending at
  // its block.
  if (engine::Core_ReadPeVersion(longValue, &r)) {
    auto v = engine::Core_VersionField(r, "OriginalFilename");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "halmacpi.dll");
  }
}

// Each of our programs under RVX_TEST_BINDIR/apps must report the product name and
// kCoreProductVersion. The field name is matched regardless of case.
TEST(FileVersion, OurProgramsCarryAVersionNote) {
  std::string bin = getenv("RVX_TEST_BINDIR") ? getenv("RVX_TEST_BINDIR") : ".";
  for (const char *name : {"kivformat/kivformat", "kivdecrypt/kivdecrypt", "ferry/ferry", "peeler/peeler",
                           "rvxsource/rvxsource", "kivapp/kivapp"}) {
    std::string program = bin + "/apps/" + name;
    EXPECT_EQ(engine::Core_GetFileVersionString(program, "ProductName"), "Ravlen Kiv Divevuvod") << name;
    EXPECT_EQ(engine::Core_GetFileVersionString(program, "fileversion"), engine::kCoreProductVersion) << name;
  }
  EXPECT_EQ(engine::Core_GetVersionString(), engine::kCoreProductVersion);
  // An ELF file without the note has none.
  EXPECT_THROW(engine::Core_GetFileVersionString("/bin/true", "FileVersion"), engine::EngineError);
}

}  // namespace

namespace {

// With an empty registry folder, link 35 has an https default and the unknown number 7 throws. A
// Link35 value under the product key then overrides the default.
TEST(Links, AddressesAreSettingsWithDefaults) {
  rvxtest::TempDir dir;
  setenv("RVX_REGISTRY_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(engine::Core_GetLink(35).rfind("https://", 0), 0u);
  EXPECT_THROW(engine::Core_GetLink(7), engine::EngineError);
  dir.Write("HKEY_LOCAL_MACHINE.reg",
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod]\n"
            "\"Link35\"=\"https://srv1.example/sp\"\n");
  EXPECT_EQ(engine::Core_GetLink(35), "https://srv1.example/sp");
  unsetenv("RVX_REGISTRY_DIR");
}

}  // namespace
