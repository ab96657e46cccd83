// Sequential search for the first live record whose field holds a value.
#include <string>

#include "dbf/table.h"

namespace talvoro {
namespace {

// Visits records 1 to the record count; `matches` compares the field of the
// record in the buffer. A table without records answers 19 and leaves the
// cursor where it was.
template <typename Matches>
Code Scan(DbfTable* t, uint32_t field, char type, Matches matches) {
  const FieldDescriptor* fd;
  if (Code c = CheckField(t, field, &fd)) return c;
  if (fd->type != type) return TV_ETYPE;
  const uint32_t count = t->record_count();
  if (count == 0) return TV_NOTDELETED;
  return Guard([&]() -> Code {
    for (uint32_t n = 1; n <= count; ++n) {
      if (Code c = ReadRecordAt(t, n)) return c;
      if (t->record[0] == dbf_format::kDeleted) continue;
      if (matches(*fd)) return TV_OK;
    }
    return t->record[0] == dbf_format::kDeleted ? TV_DELETED : TV_NOTDELETED;
  });
}

Code LocateCharacter(DbfTable* table, uint32_t field, const char* value) {
  std::string text;
  return Scan(table, field, 'C', [&](const FieldDescriptor& fd) {
    if (value == nullptr) return false;
    text.resize(size_t(fd.length) + 1);
    GetCharacter(table, fd, text.data());
    return std::strcmp(text.c_str(), value) == 0;
  });
}

Code LocateNumeric(DbfTable* table, uint32_t field, const double* value) {
  return Scan(table, field, 'N', [&](const FieldDescriptor& fd) {
    return value != nullptr && GetNumeric(table, fd) == *value;
  });
}

Code LocateDate(DbfTable* table, uint32_t field, const DbfDate* value) {
  return Scan(table, field, 'D', [&](const FieldDescriptor& fd) {
    if (value == nullptr) return false;
    DbfDate d = GetDate(table, fd);
    return d.day == value->day && d.month == value->month && d.year == value->year;
  });
}

Code LocateLogical(DbfTable* table, uint32_t field, const int32_t* value) {
  return Scan(table, field, 'L', [&](const FieldDescriptor& fd) {
    return value != nullptr && GetLogical(table, fd) == *value;
  });
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t DBFRECNLocateCharacter(DbfTable* table, uint32_t field, const char* value) noexcept {
  if (Code c = CheckTable(table)) return c;
  return LocateCharacter(table, field, value);
}

uint8_t DBFRECNLocateNumeric(DbfTable* table, uint32_t field, const double* value) noexcept {
  if (Code c = CheckTable(table)) return c;
  return LocateNumeric(table, field, value);
}

uint8_t DBFRECNLocateDate(DbfTable* table, uint32_t field, const DbfDate* value) noexcept {
  if (Code c = CheckTable(table)) return c;
  return LocateDate(table, field, value);
}

uint8_t DBFRECNLocateLogical(DbfTable* table, uint32_t field, const int32_t* value) noexcept {
  if (Code c = CheckTable(table)) return c;
  return LocateLogical(table, field, value);
}

uint8_t DBFRECLocateCharacter(DbfTable* table, const char* name, const char* value) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return LocateCharacter(table, f, value); });
}

uint8_t DBFRECLocateNumeric(DbfTable* table, const char* name, const double* value) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return LocateNumeric(table, f, value); });
}

uint8_t DBFRECLocateDate(DbfTable* table, const char* name, const DbfDate* value) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return LocateDate(table, f, value); });
}

uint8_t DBFRECLocateLogical(DbfTable* table, const char* name, const int32_t* value) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return LocateLogical(table, f, value); });
}

}  // extern "C"
