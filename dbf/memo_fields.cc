// Memo fields of a table: the block a field names, and reading, appending and
// blanking its text through the table's memo file.
#include "dbf/family.h"
#include "dbf/sharing.h"
#include "dbf/table.h"
#include "common/coding.h"
#include "common/numbers.h"
#include "common/record_view.h"

namespace talvoro {

Code FindMemoBlock(const DbfTable* t, uint32_t field, int32_t* block) {
  if (field == 0 || block == nullptr) return TV_ERANGE;
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  if (!IsMemoType(t, desc->type)) return TV_ETYPE;
  const char* p = t->record.data() + desc->offset;
  const uint32_t n = desc->length;
  if (IsOtherFamily(t) && n == 4) {
    // Visual FoxPro: the block number as a 32-bit integer; 0 names none.
    const int32_t b = int32_t(Load32(reinterpret_cast<const uint8_t*>(p)));
    if (b == 0 || IsNull(t, *desc)) return TV_ENOMEMO;
    *block = b;
    return TV_OK;
  }
  if (n < 8 || n > 16) return MemoBlockFromBytes(p, n, block) ? TV_OK : TV_ENOMEMO;
  uint64_t head, tail;
  std::memcpy(&head, p, 8);
  std::memcpy(&tail, p + n - 8, 8);
  DbfTable::MemoBlockSeen& seen = t->memo_block;
  if (seen.field != field || seen.length != n || seen.head != head || seen.tail != tail) {
    int32_t b = 0;
    const bool named = MemoBlockFromBytes(p, n, &b);
    seen = DbfTable::MemoBlockSeen{field, n, head, tail, named, b};
  }
  if (!seen.named) return TV_ENOMEMO;
  *block = seen.block;
  return TV_OK;
}

bool MemoBlockFromBytes(const char* p, uint32_t n, int32_t* block) {
  uint64_t digits = 0;
  if (record_view::PaddedShortNumber(p, n, &digits)) {  // the usual field, read as below
    if (digits == 0) return false;
    *block = int32_t(digits);
    return true;
  }
  double v = 0.0;
  (void)ParseNumber(p, n, &v);
  if (v == 0.0) return false;
  *block = TruncateToInt32(v, -1);
  return true;
}

Code ReadMemoText(DbfTable* t, uint32_t field, std::string* text, size_t most) {
  int32_t block;
  if (Code c = FindMemoBlock(t, field, &block)) return c;
  if (!t->memo) return TV_ESEEK;
  return t->memo->ReadText(block, text, most);
}

namespace {

// The longest text DBFMEMNText reads: what a 32-bit length can say, less
// its terminator.
constexpr size_t kWholeTextMost = 0x7FFFFFFE;

// Finds the text (once for a length and then a read of it) and hands it to
// `deliver`; a null place is TV_ENOTFOUND, after the field checks.
template <typename Deliver>
Code WithText(DbfTable* t, uint32_t field, bool place_missing, Deliver deliver) {
  int32_t block;
  if (Code c = FindMemoBlock(t, field, &block)) return c;
  if (place_missing) return TV_ENOTFOUND;
  if (!t->memo) return TV_ESEEK;
  DbfTable::MemoText& m = t->memo_text;
  if (!m.valid || m.block != block || m.generation != t->memo->generation()) {
    std::string_view text;
    m.valid = false;
    if (Code c = Guard([&] { return t->memo->ViewText(block, &text); })) return c;
    m = DbfTable::MemoText{true, block, t->memo->generation(), text};
  }
  deliver(m.text);
  return TV_OK;
}

Code MemoExists(DbfTable* t, uint32_t field) {
  int32_t block;
  return FindMemoBlock(t, field, &block);
}

Code MemoLength(DbfTable* t, uint32_t field, uint32_t* length) {
  return WithText(t, field, length == nullptr, [&](std::string_view text) { *length = uint32_t(text.size()); });
}

Code MemoRead(DbfTable* t, uint32_t field, char* buffer) {
  return WithText(t, field, buffer == nullptr, [&](std::string_view text) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
  });
}

// The whole text, of any length (up to 2^31 - 2 bytes), into a buffer of
// `size` bytes; 23 with *length set when it does not fit.
Code MemoText(DbfTable* t, uint32_t field, char* buffer, uint32_t size, uint32_t* length) {
  if (length == nullptr) {
    int32_t block;
    if (Code c = FindMemoBlock(t, field, &block)) return c;
    return TV_ENOTFOUND;
  }
  return Guard([&]() -> Code {
    std::string text;
    if (Code c = ReadMemoText(t, field, &text, kWholeTextMost)) return c;
    *length = uint32_t(text.size());
    if (buffer == nullptr || size_t(size) <= text.size()) return TV_ETOOLONG;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return TV_OK;
  });
}

// Appends the text (or bytes) to the memo file and puts its block number in
// the field.
Code MemoWriteBytes(DbfTable* t, uint32_t field, std::string_view text) {
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  if (!IsMemoType(t, desc->type)) return TV_ETYPE;
  if (text.empty()) return TV_EWRITE;
  if (!t->memo) return TV_ESEEK;
  return Guard([&]() -> Code {
    uint32_t block = 0;
    // The text goes behind every text another handle added.
    if (Code c = BeginWrite(t)) return c;
    // FoxPro blocks say what they hold: text, or a picture or object.
    if (Code c = t->memo->AppendText(text, &block, desc->type == 'M' ? 1 : 0)) return c;
    if (desc->null_bit >= 0) SetNull(t, *desc, false);
    if (IsOtherFamily(t) && desc->length == 4) {
      Store32(reinterpret_cast<uint8_t*>(t->record.data() + desc->offset), block);
      return TV_OK;
    }
    return PutNumeric(t, *desc, double(block));
  });
}

Code MemoWrite(DbfTable* t, uint32_t field, const char* text) {
  return MemoWriteBytes(t, field, text == nullptr ? std::string_view() : std::string_view(text));
}

// Blanks the field; the text stays in the memo file, referred to by nothing.
Code MemoDelete(DbfTable* t, uint32_t field) {
  int32_t block;
  if (Code c = FindMemoBlock(t, field, &block)) return c;
  const FieldDescriptor& desc = t->fields[field - 1];
  // A Visual FoxPro memo field of 4 bytes names no block with zeros.
  const bool binary = IsOtherFamily(t) && desc.length == 4;
  std::memset(t->record.data() + desc.offset, binary ? '\0' : ' ', desc.length);
  return TV_OK;
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t FindMemo(DbfTable* table, uint32_t field, int32_t* block) noexcept {
  if (table == nullptr) return TV_ENULLTABLE;
  return FindMemoBlock(table, field, block);
}

uint8_t CheckPDBFMEM(DbfTable* table) noexcept {
  if (table == nullptr) return TV_ENULLTABLE;
  if (!table->memo) return TV_ESEEK;
  return Guard([&] { return table->memo->Attach(); });
}

TALVORO_FIELD_EXPORTS(DBFMEMNLength, DBFMEMLength, MemoLength, uint32_t*)
TALVORO_FIELD_EXPORTS(DBFMEMNRead, DBFMEMRead, MemoRead, char*)
TALVORO_FIELD_EXPORTS(DBFMEMNWrite, DBFMEMWrite, MemoWrite, const char*)

uint8_t DBFMEMNWriteBytes(DbfTable* table, uint32_t field, const char* bytes, uint32_t length) noexcept {
  if (Code c = CheckTable(table)) return c;
  if (bytes == nullptr && length > 0) return TV_ENOTFOUND;
  return MemoWriteBytes(table, field, std::string_view(bytes == nullptr ? "" : bytes, length));
}

uint8_t DBFMEMNText(DbfTable* table, uint32_t field, char* buffer, uint32_t size, uint32_t* length) noexcept {
  if (Code c = CheckTable(table)) return c;
  return MemoText(table, field, buffer, size, length);
}

uint8_t DBFMEMText(DbfTable* table, const char* name, char* buffer, uint32_t size, uint32_t* length) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return MemoText(table, f, buffer, size, length); });
}

// Existence and deletion take no value.
uint8_t DBFMEMNExist(DbfTable* table, uint32_t field) noexcept {
  if (Code c = CheckTable(table)) return c;
  return MemoExists(table, field);
}

uint8_t DBFMEMNDelete(DbfTable* table, uint32_t field) noexcept {
  if (Code c = CheckTable(table)) return c;
  return MemoDelete(table, field);
}

uint8_t DBFMEMExist(DbfTable* table, const char* name) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return MemoExists(table, f); });
}

uint8_t DBFMEMDelete(DbfTable* table, const char* name) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return MemoDelete(table, f); });
}

}  // extern "C"
