// The table file format, its one home: the 32-byte header, the 32-byte field
// descriptors, the terminator after them, records and the end-of-file byte.
//
//   header byte 0        version: 0x03, or 0x83 with memo fields
//   header bytes 1-3     date of the last update: year - 1900, month, day
//   header bytes 4-7     record count
//   header bytes 8-9     header length: 32 + 32 x fields + 1 (the 0x0D), or more
//   header bytes 10-11   record length: the deletion flag and every field
//   descriptor bytes 0-10  name, zero-filled; 11 type; 16 width; 17 decimals
//   record byte 0        ' ' live, '*' deleted
#ifndef TALVORO_DBF_FORMAT_H_
#define TALVORO_DBF_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/coding.h"
#include "talvoro.h"

namespace talvoro {

// A field as the handle keeps it: the descriptor's bytes that matter, and
// where the field begins in the record buffer.
struct FieldDescriptor {
  char name[33] = {};  // the file's bytes (11, or 32 in dBASE 7) and a terminator of our own
  char type = 0;
  uint8_t length = 0;
  uint8_t decimals = 0;
  uint8_t flags = 0;  // Visual FoxPro's field flags (TV_FIELD_...)
  uint32_t offset = 0;
  // The bits of the record's null flags that say the field holds no value,
  // and that a varying-length field holds fewer bytes than its width (its
  // length then in its last byte); -1 when the field has none.
  int32_t null_bit = -1;
  int32_t length_bit = -1;
  uint32_t auto_next = 0;  // an autoincrement field's next value and step
  uint32_t auto_step = 0;
  uint32_t descriptor_at = 0;  // where its descriptor lies in the file (the other families)
};

// The kinds of table the library reads, told by the version byte.
enum class Family : uint8_t {
  kDbase3 = TV_FAMILY_DBASE3,
  kDbase4 = TV_FAMILY_DBASE4,
  kFoxBase = TV_FAMILY_FOXBASE,
  kFoxPro = TV_FAMILY_FOXPRO,
  kVisualFoxPro = TV_FAMILY_VISUAL_FOXPRO,
  kDbase7 = TV_FAMILY_DBASE7,
};

namespace dbf_format {

constexpr size_t kHeaderSize = 32;
constexpr size_t kDescriptorSize = 32;
constexpr size_t kVersionOffset = 0;
constexpr size_t kDateOffset = 1;
constexpr size_t kCountOffset = 4;
constexpr size_t kLanguageDriverOffset = 29;
constexpr size_t kHeaderLengthOffset = 8;
constexpr size_t kRecordLengthOffset = 10;
constexpr size_t kNameSize = 11;
constexpr size_t kTypeOffset = 11;
constexpr size_t kWidthOffset = 16;
constexpr size_t kDecimalsOffset = 17;
constexpr uint8_t kVersionPlain = 0x03;
constexpr uint8_t kVersionMemo = 0x83;
// dBASE IV with a dBASE IV memo file: the layout of 0x83.
constexpr uint8_t kVersionDbase4Memo = 0x8B;
constexpr char kTerminator = 0x0D;
constexpr char kEndOfFile = 0x1A;
constexpr char kLive = ' ';
constexpr char kDeleted = '*';
// An index file's first bytes, kept by the registry and never interpreted.
constexpr size_t kIndexHeaderSize = 512;

inline bool IsReadableVersion(uint8_t v, bool dbase4 = false) {
  return v == kVersionPlain || v == kVersionMemo || (dbase4 && v == kVersionDbase4Memo);
}

// The family a version byte names, and the open option that reads it
// (0: any open); false for a byte no family the library reads has.
inline bool FamilyOf(uint8_t v, Family* family, uint32_t* option) {
  *option = 0;
  switch (v) {
    case kVersionPlain: case kVersionMemo: *family = Family::kDbase3; return true;
    case kVersionDbase4Memo: *family = Family::kDbase4; *option = TV_OPEN_DBASE4; return true;
    case 0x02: case 0xFB: *family = Family::kFoxBase; *option = TV_OPEN_FOXPRO; return true;
    case 0xF5: *family = Family::kFoxPro; *option = TV_OPEN_FOXPRO; return true;
    case 0x30: case 0x31: case 0x32: *family = Family::kVisualFoxPro; *option = TV_OPEN_FOXPRO; return true;
    case 0x04: case 0x8C: *family = Family::kDbase7; *option = TV_OPEN_DBASE7; return true;
    default: return false;
  }
}
// FoxBASE, FoxPro 2 and Visual FoxPro: the families FoxPro wrote.
inline bool IsFoxFamily(Family f) {
  return f == Family::kFoxBase || f == Family::kFoxPro || f == Family::kVisualFoxPro;
}
// Families whose memo files are .FPT files; dBASE 7 memo files are of the
// dBASE IV kind.
inline bool HasFoxProMemo(Family f) { return f == Family::kFoxPro || f == Family::kVisualFoxPro; }

// Header byte 28: a production index (.MDX, or a FoxPro structural .CDX)
// belongs to the table.
constexpr size_t kIndexFlagOffset = 28;
constexpr uint8_t kProductionIndex = 0x01;

// Visual FoxPro: 263 bytes after the terminator name the database the table
// belongs to; each descriptor gives its field's place in the record (12-15),
// its flags (18), and an autoincrement's next value (19-22) and step (23).
// A hidden system field ("_NullFlags", type '0') holds one bit per nullable
// field and per varying-length (V, Q) field.
constexpr size_t kBackLinkSize = 263;
constexpr size_t kFlagsOffset = 18;
constexpr size_t kAutoNextOffset = 19;
constexpr size_t kAutoStepOffset = 23;
constexpr char kNullFlagsType = '0';

// dBASE 7: a 68-byte header (the language driver's name at 32-63) and
// 48-byte descriptors with 32-byte names: type 32, width 33, decimals 34,
// autoincrement's next value 40-43.
constexpr size_t kDbase7HeaderSize = 68;
constexpr size_t kDbase7DescriptorSize = 48;
constexpr size_t kDbase7NameSize = 32;
constexpr size_t kDbase7LanguageNameOffset = 32;


inline uint8_t Version(const uint8_t* h) { return h[kVersionOffset]; }
inline uint32_t RecordCount(const uint8_t* h) { return Load32(h + kCountOffset); }
inline void SetRecordCount(uint8_t* h, uint32_t n) { Store32(h + kCountOffset, n); }
inline uint16_t HeaderLength(const uint8_t* h) { return Load16(h + kHeaderLengthOffset); }
inline void SetHeaderLength(uint8_t* h, uint16_t n) { Store16(h + kHeaderLengthOffset, n); }
inline uint16_t RecordLength(const uint8_t* h) { return Load16(h + kRecordLengthOffset); }
inline void SetRecordLength(uint8_t* h, uint16_t n) { Store16(h + kRecordLengthOffset, n); }
inline void SetDate(uint8_t* h, int year, int month, int day) {
  h[kDateOffset] = uint8_t(year - 1900);
  h[kDateOffset + 1] = uint8_t(month);
  h[kDateOffset + 2] = uint8_t(day);
}

// The header length of a table of `fields` fields, and the number of whole
// descriptors a header length leaves room for (0 below 65).
constexpr uint32_t HeaderLengthFor(uint32_t fields) { return kHeaderSize * fields + kHeaderSize + 1; }
constexpr uint32_t FieldsFor(uint32_t header_length) {
  return header_length < HeaderLengthFor(1) ? 0 : (header_length - kHeaderSize - 1) / kDescriptorSize;
}

// One descriptor's bytes as the handle keeps them (the offset is the
// caller's), and the bytes of a new one.
inline void ParseDescriptor(const uint8_t* d, FieldDescriptor* desc) {
  std::memcpy(desc->name, d, kNameSize);
  desc->type = char(d[kTypeOffset]);
  desc->length = d[kWidthOffset];
  desc->decimals = d[kDecimalsOffset];
}
inline void EncodeDescriptor(const char* upper_name, size_t name_length, char type, uint8_t width,
                             uint8_t decimals, uint8_t* d) {
  std::memset(d, 0, kDescriptorSize);
  std::memcpy(d, upper_name, name_length < kNameSize ? name_length : kNameSize - 1);
  d[kTypeOffset] = uint8_t(type);
  d[kWidthOffset] = width;
  d[kDecimalsOffset] = decimals;
}

}  // namespace dbf_format
}  // namespace talvoro

#endif  // TALVORO_DBF_FORMAT_H_
