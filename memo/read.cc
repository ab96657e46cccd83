// Reading memo texts. A text ends at its first 0x00, at its first 0x1A 0x1A,
// at the end of the file or after 65534 bytes. In a dBASE IV file it also ends
// at the length its block header gives, and where a block boundary holds the
// next text's block header, so a text never runs into its neighbour whether
// the writer counted the 8 header bytes in that length or not.
#include <algorithm>

#include "common/numbers.h"
#include "memo/memo.h"

namespace talvoro {
namespace {

constexpr size_t kMaxText = 65534;
constexpr size_t kReadLimit = 65535;
constexpr uint8_t kBlockMark[4] = {0xFF, 0xFF, 0x08, 0x00};

bool IsBlockMark(const char* p) { return std::memcmp(p, kBlockMark, 4) == 0; }

}  // namespace

Code FindMemoBlock(const DbfTable* t, uint32_t field, int32_t* block) {
  if (field == 0 || block == nullptr) return TV_ERANGE;
  const FieldDescriptor* fd;
  if (Code c = CheckField(t, field, &fd)) return c;
  if (fd->type != 'M') return TV_ETYPE;
  double v = 0.0;
  (void)ParseNumber(t->record.data() + fd->offset, fd->length, &v);
  if (v == 0.0) return TV_ENOMEMO;
  *block = TruncateToInt32(v, -1);
  return TV_OK;
}

Code ReadMemoText(DbfTable* t, uint32_t field, std::string* text) {
  int32_t block;
  if (Code c = FindMemoBlock(t, field, &block)) return c;
  File* f = t->memo_file.get();
  const int64_t bs = t->memo_block_size;
  if (f == nullptr || bs == 0 || block < 0) return TV_ESEEK;
  const bool v4 = t->memo_v4 != 0;
  const int64_t block_start = int64_t(block) * bs;
  const int64_t start = block_start + (v4 ? 8 : 0);
  size_t limit = kMaxText;
  if (v4) {
    uint8_t head[8];
    size_t got = 0;
    if (!f->Seek(block_start)) return TV_ESEEK;
    if (!f->Read(head, sizeof head, &got)) return TV_EREAD;
    if (got == sizeof head && IsBlockMark(reinterpret_cast<const char*>(head))) {
      limit = std::min<size_t>(limit, Load32(head + 4));
    }
  }
  if (!f->Seek(start)) return TV_ESEEK;

  std::string buf;
  size_t scanned = 0;
  bool eof = false;
  size_t chunk = 2048;
  for (;;) {
    bool done = false;
    while (scanned < buf.size() && !done) {
      if (scanned >= limit) {
        done = true;
        break;
      }
      const char c = buf[scanned];
      if (c == '\0') {
        done = true;
        break;
      }
      if (c == '\x1A') {
        if (scanned + 1 < buf.size()) {
          if (buf[scanned + 1] == '\x1A') {
            done = true;
            break;
          }
        } else if (!eof) {
          break;  // need the next byte
        }
      }
      if (v4 && scanned > 0 && (start + int64_t(scanned)) % bs == 0) {
        if (scanned + 4 <= buf.size()) {
          if (IsBlockMark(buf.data() + scanned)) {
            done = true;
            break;
          }
        } else if (!eof) {
          break;  // need the whole mark
        }
      }
      ++scanned;
    }
    if (done || scanned >= limit || eof) break;
    const size_t want = std::min(chunk, kReadLimit - buf.size());
    if (want == 0) {
      eof = true;
      continue;
    }
    const size_t old = buf.size();
    buf.resize(old + want);
    size_t got = 0;
    if (!f->Read(buf.data() + old, want, &got)) return TV_EREAD;
    buf.resize(old + got);
    if (got < want) eof = true;
    chunk *= 2;
  }
  buf.resize(std::min(scanned, limit));
  *text = std::move(buf);
  return TV_OK;
}

namespace {

// Reads the text once and hands it to `deliver`; a null place is 26, after
// the field checks.
template <typename Deliver>
Code WithText(DbfTable* table, uint32_t field, bool place_missing, Deliver deliver) {
  if (Code c = CheckTable(table)) return c;
  if (place_missing) {
    int32_t block;
    if (Code c = FindMemoBlock(table, field, &block)) return c;
    return TV_ENOTFOUND;
  }
  return Guard([&]() -> Code {
    std::string text;
    if (Code c = ReadMemoText(table, field, &text)) return c;
    deliver(text);
    return TV_OK;
  });
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t FindMemo(DbfTable* table, uint32_t field, int32_t* block) {
  if (table == nullptr) return TV_ENULLTABLE;
  return FindMemoBlock(table, field, block);
}

uint8_t DBFMEMNExist(DbfTable* table, uint32_t field) {
  if (Code c = CheckTable(table)) return c;
  int32_t block;
  return FindMemoBlock(table, field, &block);
}

uint8_t DBFMEMNLength(DbfTable* table, uint32_t field, uint32_t* length) {
  return WithText(table, field, length == nullptr,
                  [&](const std::string& text) { *length = uint32_t(text.size()); });
}

uint8_t DBFMEMNRead(DbfTable* table, uint32_t field, char* buffer) {
  return WithText(table, field, buffer == nullptr, [&](const std::string& text) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
  });
}

uint8_t DBFMEMExist(DbfTable* table, const char* name) {
  return WithFieldNamed(table, name, [&](uint32_t f) { return DBFMEMNExist(table, f); });
}

uint8_t DBFMEMLength(DbfTable* table, const char* name, uint32_t* length) {
  return WithFieldNamed(table, name, [&](uint32_t f) { return DBFMEMNLength(table, f, length); });
}

uint8_t DBFMEMRead(DbfTable* table, const char* name, char* buffer) {
  return WithFieldNamed(table, name, [&](uint32_t f) { return DBFMEMNRead(table, f, buffer); });
}

}  // extern "C"
