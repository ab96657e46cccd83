// Creating new tables (and their empty memo files).
#include "common/paths.h"
#include "common/replace.h"
#include "common/text.h"
#include "dbf/table.h"

namespace talvoro {
namespace {

// The width a specification gives its descriptor, or 0 with *code set.
uint8_t SpecWidth(const FieldSpec& s, Code* code, uint8_t* decimals) {
  *decimals = 0;
  switch (s.type) {
    case 'C':
      if (s.length >= 1 && s.length <= TV_CREATE_MAX_CHARACTER) return s.length;
      *code = TV_ETOOLONG;
      return 0;
    case 'N':
      if (s.length >= 1 && s.length <= TV_CREATE_MAX_NUMERIC && uint32_t(s.decimals) + 1 <= s.length) {
        *decimals = s.decimals;
        return s.length;
      }
      *code = TV_ETOOLONG;
      return 0;
    case 'D':
      return 8;
    case 'L':
      return 1;
    case 'M':
      return 10;
    default:
      *code = TV_ETYPE;
      return 0;
  }
}

void StampDate(uint8_t* header) {
  // A clock that cannot be read leaves the date zero.
  int year, month, day;
  if (LocalDate(&year, &month, &day)) dbf_format::SetDate(header, year, month, day);
}

// Writes the table (and memo) files. They are built under temporary names and
// renamed into place at the end, so a failed creation leaves what was there
// before; bad specifications still leave the header and descriptors written.
Code CreateFiles(const char* name, uint32_t count, const FieldSpec* specs) {
  if (name == nullptr || std::strlen(name) > TV_PATH_MAX) return TV_ECREATE;
  if (count > TV_CREATE_MAX_FIELDS || (count > 0 && specs == nullptr)) return TV_ETOOLONG;
  uint32_t total = 0;
  bool has_memo = false;
  for (uint32_t i = 0; i < count; ++i) {
    Code ignored = TV_OK;
    uint8_t dec;
    total += SpecWidth(specs[i], &ignored, &dec);
    if (specs[i].type == 'M') has_memo = true;
  }
  // Widths past 65534 would wrap the 16-bit record length.
  if (total > TV_CREATE_MAX_RECORD) return TV_ETOOLONG;
  std::string memo_path;
  if (has_memo) {
    memo_path = MemoPathFor(name);
    if (memo_path.size() > TV_PATH_MAX) return TV_ECREATE;
    // A table named like its own memo file (NOTES.DBT) would be overwritten
    // by the memo header.
    if (EqualNoCase(memo_path, name)) return TV_ECREATE;
  }

  std::unique_ptr<Replacement> f;
  if (Code c = Replacement::Begin(name, &f)) return c;
  const unsigned table_mode = FileModeFor(f->target());
  uint8_t header[dbf_format::kHeaderSize] = {};
  header[dbf_format::kVersionOffset] = dbf_format::kVersionPlain;
  dbf_format::SetHeaderLength(header, uint16_t(dbf_format::HeaderLengthFor(count)));
  if (!f->file()->Seek(0) || !f->file()->Write(header, sizeof header)) return TV_EWRITE;
  uint32_t record_length = 1;
  Code noted = TV_OK;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t d[dbf_format::kDescriptorSize];
    const FieldSpec& s = specs[i];
    char upper[10];
    const size_t n = ::strnlen(s.name, sizeof upper);
    for (size_t k = 0; k < n; ++k) upper[k] = UpperAscii(s.name[k]);
    uint8_t dec;
    const uint8_t width = SpecWidth(s, &noted, &dec);
    dbf_format::EncodeDescriptor(upper, n, s.type, width, dec, d);
    record_length += width;
    if (!f->file()->Write(d, sizeof d)) return TV_EWRITE;
  }
  if (noted != TV_OK) {
    Code c = f->Commit(table_mode);
    return c == TV_OK ? noted : c;
  }
  static constexpr char kTail[2] = {dbf_format::kTerminator, dbf_format::kEndOfFile};
  if (!f->file()->Write(kTail, sizeof kTail)) return TV_EWRITE;

  std::unique_ptr<Replacement> m;
  if (has_memo) {
    header[dbf_format::kVersionOffset] = dbf_format::kVersionMemo;
    if (Code c = Replacement::Begin(memo_path, &m)) return c;
    uint8_t memo[memo_format::kHeaderSize];
    memo_format::EncodeNewHeader(memo);
    if (!m->file()->Write(memo, sizeof memo)) return TV_EWRITE;
  }
  // The header takes its final version byte, record length and date.
  dbf_format::SetRecordLength(header, uint16_t(record_length));
  StampDate(header);
  if (!f->file()->Seek(0)) return TV_ESEEK;
  if (!f->file()->Write(header, sizeof header)) return TV_EWRITE;
  // The table first: a new table beside an old memo file refers to none of
  // its texts, while an old table beside a new memo file would lose them.
  if (Code c = f->Commit(table_mode)) return c;
  if (m) return m->Commit(FileModeFor(m->target()));
  return TV_OK;
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t DBFCreate(DbfTable** out, const char* name, uint32_t count, const FieldSpec* fields) noexcept {
  if (out == nullptr) return TV_OK;
  *out = DeadTable();
  Code code = Guard([&] { return CreateFiles(name, count, fields); });
  if (code != TV_OK) return code;
  return OpenTable(out, name);
}

}  // extern "C"
