// The LUNs of the local SCSI adapters, named the way block-list servers
// name them: a storage identifier text, '/', the LUN number. The list is
// process-wide and lives while some user holds it (ScsiEnum_Init calls not
// yet matched by ScsiEnum_Exit).
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Identifier kinds.
enum ScsiEnumIdKind : uint8_t {
  SCSIENUM_ID_NONE = 1,
  SCSIENUM_ID_SERIAL = 2,
  SCSIENUM_ID_NAA = 3,
  SCSIENUM_ID_SYMM = 4,
  SCSIENUM_ID_TEXT = 255,
};

inline constexpr size_t kScsiEnumMaxIdBytes = 44;
inline constexpr size_t kScsiEnumMaxIdText = 105;
// The library's persistent-reservation key.
inline constexpr uint64_t kScsiEnumReservationKey = 0x52564C4E;

// 0 or a system (Windows-numbered) error.
uint32_t ScsiEnum_Init();
void ScsiEnum_Exit();
// A malloc'd copy of the device path of the LUN "identifier/number", or nullptr.
char *ScsiEnum_GetDevicePath(const char *name);
// 0, 2 for an unknown LUN, or the reservation failure.
uint32_t ScsiEnum_ClaimLun(const char *name, bool registerKey);
uint32_t ScsiEnum_ReleaseLun(const char *name);

// The identifier of a disk from its INQUIRY answers (each possibly empty):
// standard data, VPD pages 0x00, 0x83 and 0x80. Sets kind and bytes; kind
// SCSIENUM_ID_NONE when the disk has none.
void ScsiEnumGetDeviceId(std::span<const uint8_t> standard, std::span<const uint8_t> page00,
                         std::span<const uint8_t> page83, std::span<const uint8_t> page80,
                         uint8_t *kind, std::string *bytes);
// "KIND:hexbytes" (kind 255: the bytes as they are).
std::string ScsiEnumFormatId(uint8_t kind, std::string_view bytes);
