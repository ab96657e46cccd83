// Sequential search for the first live record whose field holds a value.
#include <string>

#include "dbf/table.h"

namespace talvoro {
namespace {

// Visits records 1 to the record count; `matches` compares the field of the
// record in the buffer. A table without records answers TV_NOTDELETED and leaves the
// cursor where it was.
template <typename Matches>
Code Scan(DbfTable* t, uint32_t field, char type, Matches matches) {
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  if ((IsNumericType(t, desc->type) ? 'N' : desc->type) != type) return TV_ETYPE;
  const uint32_t count = t->record_count();
  if (count == 0) return TV_NOTDELETED;
  return Guard([&]() -> Code {
    for (uint32_t n = 1; n <= count; ++n) {
      if (Code c = ReadRecordAt(t, n)) return c;
      if (t->record[0] == dbf_format::kDeleted) continue;
      if (matches(*desc)) return TV_OK;
    }
    return t->record[0] == dbf_format::kDeleted ? TV_DELETED : TV_NOTDELETED;
  });
}

Code LocateCharacter(DbfTable* table, uint32_t field, const char* value) {
  std::string text;
  return Scan(table, field, 'C', [&](const FieldDescriptor& desc) {
    if (value == nullptr) return false;
    text.resize(size_t(desc.length) + 1);
    GetCharacter(table, desc, text.data());
    return std::strcmp(text.c_str(), value) == 0;
  });
}

Code LocateNumeric(DbfTable* table, uint32_t field, const double* value) {
  return Scan(table, field, 'N', [&](const FieldDescriptor& desc) {
    return value != nullptr && GetNumeric(table, desc) == *value;
  });
}

Code LocateDate(DbfTable* table, uint32_t field, const DbfDate* value) {
  return Scan(table, field, 'D', [&](const FieldDescriptor& desc) {
    if (value == nullptr) return false;
    DbfDate d = GetDate(table, desc);
    return d.day == value->day && d.month == value->month && d.year == value->year;
  });
}

Code LocateLogical(DbfTable* table, uint32_t field, const int32_t* value) {
  return Scan(table, field, 'L', [&](const FieldDescriptor& desc) {
    return value != nullptr && GetLogical(table, desc) == *value;
  });
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

TALVORO_FIELD_EXPORTS(DBFRECNLocateCharacter, DBFRECLocateCharacter, LocateCharacter, const char*)
TALVORO_FIELD_EXPORTS(DBFRECNLocateNumeric, DBFRECLocateNumeric, LocateNumeric, const double*)
TALVORO_FIELD_EXPORTS(DBFRECNLocateDate, DBFRECLocateDate, LocateDate, const DbfDate*)
TALVORO_FIELD_EXPORTS(DBFRECNLocateLogical, DBFRECLocateLogical, LocateLogical, const int32_t*)

}  // extern "C"
