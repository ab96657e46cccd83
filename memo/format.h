// The memo file format, its one home: the 512-byte header, dBASE IV block
// headers and dBASE III end marks.
//
//   header, bytes 0-3    next free block (little-endian); a new file holds 1
//   header, bytes 20-21  dBASE IV: the block size
//   dBASE III text       at block * 512, ended by 0x1A 0x1A
//   dBASE IV text        at block * block size: FF FF 08 00, the text's length
//                        (4 bytes), then the text
//   FoxPro (.FPT)        big-endian: header bytes 0-3 the next free block, 6-7
//                        the block size; at block * block size the block's
//                        type (4 bytes: 0 picture, 1 text, 2 object), its
//                        length (4 bytes), then its bytes, of any value
#ifndef TALVORO_MEMO_FORMAT_H_
#define TALVORO_MEMO_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/coding.h"
#include "talvoro.h"

namespace talvoro::memo_format {

constexpr size_t kHeaderSize = 512;
constexpr size_t kNextFreeOffset = 0;
constexpr size_t kBlockSizeOffset = 20;
// dBASE III blocks, and where a dBASE IV file's first block header stands.
constexpr uint32_t kDbase3BlockSize = 512;
constexpr uint8_t kBlockMark[4] = {0xFF, 0xFF, 0x08, 0x00};
constexpr size_t kBlockHeaderSize = 8;  // the mark and the text's length
constexpr char kEndMark[2] = {'\x1A', '\x1A'};
constexpr size_t kFoxBlockSizeOffset = 6;
constexpr size_t kFoxBlockHeaderSize = 8;
inline uint32_t FoxNextFree(const uint8_t* header) { return LoadBig32(header + kNextFreeOffset); }
inline uint16_t FoxBlockSize(const uint8_t* header) {
  return uint16_t((header[kFoxBlockSizeOffset] << 8) | header[kFoxBlockSizeOffset + 1]);
}
// A text is read up to this many bytes.
constexpr size_t kMaxText = TV_MEMO_READ_MAX;

inline bool IsBlockMark(const void* p) { return std::memcmp(p, kBlockMark, sizeof kBlockMark) == 0; }

inline uint32_t NextFree(const uint8_t* header) { return Load32(header + kNextFreeOffset); }
inline void SetNextFree(uint8_t* header, uint32_t block) { Store32(header + kNextFreeOffset, block); }
inline uint16_t Dbase4BlockSize(const uint8_t* header) { return Load16(header + kBlockSizeOffset); }

// The header of a new, empty file: next free block 1, the rest zero.
inline void EncodeNewHeader(uint8_t* header) {
  std::memset(header, 0, kHeaderSize);
  SetNextFree(header, 1);
}

// The length a dBASE IV block header gives, when `head` is one.
inline bool ParseBlockHeader(const uint8_t* head, uint32_t* length) {
  if (!IsBlockMark(head)) return false;
  *length = Load32(head + 4);
  return true;
}

inline void EncodeBlockHeader(uint32_t length, uint8_t* head) {
  std::memcpy(head, kBlockMark, sizeof kBlockMark);
  Store32(head + 4, length);
}

}  // namespace talvoro::memo_format

#endif  // TALVORO_MEMO_FORMAT_H_
