// Descriptors: which extents make up a disk, in which order and with which
// access, and the disk's content IDs, create type, parent hint, keys and
// disk database. A descriptor is a text file of its own, a text in the
// embedded area of a hosted sparse extent, an encrypted package of such a
// text, a legacy text, or one made in memory for a disk that has none.
//
// The plain text as this library writes it:
//   # Disk DescriptorFile
//   version=1
//   CID=1ce008e4
//   parentCID=ffffffff
//   createType="monolithicFlat"
//   [keyID=... encryptionKeys="..."] parentFileNameHint="..." or an empty line
//   # Extent description
//   RW 20480 FLAT "disk-flat.vmdk" 0
//   <empty line>
//   # The Disk Data Base <blank>
//   #DDB
//   <empty line>
//   ddb.adapterType = "ide"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/disklib/ddb.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/extent.h"
#include "lib/file/fileIO.h"

struct KeySafe;
struct KeyList;
struct EncryptionKeyList;

// What a disk path is (DescriptorDetermineType).
enum DescriptorKind : uint32_t {
  DESCRIPTOR_KIND_TEXT = 0,           // plain text, in a file or an embedded area
  DESCRIPTOR_KIND_LEGACY_TEXT = 1,    // DRIVETYPE or DEVICE form
  DESCRIPTOR_KIND_LEGACY_SPARSE = 2,  // COWD file set
  DESCRIPTOR_KIND_RVFS = 3,           // never detected here
  DESCRIPTOR_KIND_INVALID = 4,        // sparse file without a descriptor, or nothing known
  DESCRIPTOR_KIND_ENCRYPTED = 5,      // encrypted package, in a file or an embedded area
  DESCRIPTOR_KIND_VPC_SPARSE = 6,     // dynamic VHD
  DESCRIPTOR_KIND_VPC_FLAT = 7,       // fixed VHD
  DESCRIPTOR_KIND_NBD = 8,            // remote disk name
  DESCRIPTOR_KIND_BLKLST = 9,         // "blklst://" name
};

// One extent line.
struct DescriptorExtent {
  ExtentType type;
  ExtentAccess access;
  uint64_t size;  // sectors
  // What follows the type word (the kind's file name and fields, no line
  // end); none for a bare "ZERO".
  std::optional<std::string> text;
};

// One per open link.
struct DiskDescriptor {
  std::string path;
  uint64_t embeddedOffset = 0;  // bytes; 0: a file of its own
  uint64_t embeddedSize = 0;    // bytes
  DescriptorKind kind = DESCRIPTOR_KIND_TEXT;
  FileIODescriptor lock = {};  // the descriptor file's lock, held while open
  bool changed = false;        // differs from what is stored
  uint32_t version = 0;
  uint32_t cid = 0;
  uint32_t parentCID = 0;  // 0xffffffff: no parent
  uint32_t keyID = 0;
  // The disk's data keys sealed for their owners ("encryptionKeys"), kept
  // locked, and its text, which is written back as it is until the keys are
  // resealed (Rekey). Without the key under keyID the disk opens for
  // metadata only.
  KeySafe *keySafe = nullptr;
  std::optional<std::string> keySafeText;
  KeySafe *descriptorKeySafe = nullptr;  // kind 5: the key of the descriptor text
  std::optional<std::string> parentFileNameHint;
  DiskLibCreateType createType = DISKLIB_CREATETYPE_UNKNOWN;
  DDB *ddb = nullptr;
  std::vector<DescriptorExtent> extents;
};

inline constexpr uint32_t kDescriptorNoParent = 0xffffffff;
// Most extents a descriptor may list.
inline constexpr size_t kDescriptorMaxExtents = 65536;
// Longest line read from a descriptor text.
inline constexpr size_t kDescriptorMaxLine = 1 << 20;

// A new descriptor for path with an empty ddb, nothing else set.
DiskDescriptor *DescriptorNew(const char *path);
// Releases the lock and frees everything; NULL is ignored.
void DescriptorFree(DiskDescriptor *descriptor);

// Opens the descriptor at path and its extents. *firstExtent receives the
// link's record of the first extent (the others follow through next), and
// *dataKey the disk's data key (NULL for a plain disk). On failure nothing
// stays open and *out is untouched.
DiskLibError DescriptorOpen(const char *path, DiskDescriptor **out, DiskLibOpenFlags flags,
                            KeyList *unlockKeys, EncryptionKeyList *dataKeys,
                            DiskLinkExtent **firstExtent, EncryptionKey **dataKey);

// Writes the descriptor back when it is marked changed (by kind); the mark
// is cleared when the write succeeds.
DiskLibError DescriptorUpdate(DiskDescriptor *descriptor, DiskLinkExtent *firstExtent);

// The plain text. Refuses (INVAL) a descriptor whose values could not be read
// back as written: a hint, a ddb entry or an extent text with a line break,
// or a hint with a '"'.
DiskLibError DescriptorCompose(const DiskDescriptor *descriptor, std::string *out);

// Classifies path. *embeddedOffset and *embeddedSize (bytes) locate the
// text or package inside a hosted sparse extent; 0 for a file of its own
// (a package file of its own reports offset 0 and its whole size).
DiskLibError DescriptorDetermineType(DiskLibOpenFlags flags, const char *path,
                                     DescriptorKind *kind, uint64_t *embeddedOffset,
                                     uint64_t *embeddedSize);

// Replaces a descriptor's bytes. A file of its own is rewritten through a
// temporary file that is synced and renamed over it, so a failure leaves the
// old text whole. An embedded area is checked against the file and written
// in one padded write, then synced; bytes larger than the area are refused.
DiskLibError DescriptorWriteFile(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                                 std::string_view bytes);

// Parsing. A line source gives the lines of a text without their line ends.
class DescriptorLineSource {
 public:
  virtual ~DescriptorLineSource() = default;
  // The next line; false at the end or on a read failure (*error set then).
  virtual bool Next(std::string *line, DiskLibError *error) = 0;
};

// Reads the lines into the descriptor (keys, extents, ddb) and settles the
// create type; logs the reason of a failure. Opens nothing.
DiskLibError DescriptorParse(DiskDescriptor *descriptor, DescriptorLineSource *lines);
// The same over a text in memory: lines end at each CR or LF.
DiskLibError DescriptorParseText(DiskDescriptor *descriptor, std::string_view text);

// Opens the descriptor's extents in order with the descriptor's folder, after
// taking the descriptor file's lock (DISKLIB_OPEN_LOCK). On failure the
// extents opened so far are closed again.
DiskLibError DescriptorOpenExtents(DiskDescriptor *descriptor, DiskLibOpenFlags flags,
                                   EncryptionKey *dataKey, DiskLinkExtent **firstExtent);
// Closes every extent of the list; the last failure is returned.
DiskLibError DescriptorCloseExtents(DiskLinkExtent *firstExtent);

// Words of extent lines: "RDONLY", "RW", "NOACCESS" ("XXX" otherwise) and
// "SPARSE", "FLAT", ... (nullptr for a type that has no word).
const char *Descriptor_AccessWord(uint32_t access);
const char *Descriptor_ExtentTypeWord(uint32_t type);

// Remote disk names, by their exact grammar:
//   [authd:// | tazo-nfc:// | ha-nfc://]path@host:port[?user/password]
// (the part after '?' is required with a scheme and refused without one).
bool Descriptor_IsRemoteDiskName(const char *path);
// "blklst://" (any case) followed by a path with an '@'.
bool Descriptor_IsBlockListName(const char *path);
// path as it may be logged: the credentials of remote names masked.
std::string Descriptor_LogName(const char *path);
