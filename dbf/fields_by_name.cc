// Field lookup by name and the by-name twins of the field operations: each
// looks the name up and calls its by-number twin.
#include "common/text.h"
#include "dbf/table.h"

namespace talvoro {

Code LookupField(const DbfTable* t, const char* name, uint32_t* field) {
  if (t == nullptr || name == nullptr || field == nullptr) return TV_ENOFIELD;
  std::string_view wanted(name);
  for (uint32_t i = 0; i < t->field_count; ++i) {
    // A foreign name may fill all 11 bytes without a terminator.
    if (EqualNoCase(wanted, BoundedText(t->fields[i].name, 11))) {
      *field = i + 1;
      return TV_OK;
    }
  }
  return TV_ENOFIELD;
}

}  // namespace talvoro

using namespace talvoro;

#define TALVORO_BY_NAME(ByName, ByNumber, Arg)                                               \
  uint8_t ByName(DbfTable* table, const char* name, Arg value) noexcept {                               \
    return WithFieldNamed(table, name, [&](uint32_t field) { return ByNumber(table, field, value); }); \
  }

extern "C" {

uint8_t FindField(DbfTable* table, const char* name, uint32_t* field) noexcept {
  return LookupField(table, name, field);
}

uint8_t DBFFLDNumber(DbfTable* table, const char* name, uint32_t* field) noexcept {
  if (Code c = CheckTable(table)) return c;
  return LookupField(table, name, field);
}

TALVORO_BY_NAME(DBFFLDGetCharacter, DBFFLDNGetCharacter, char*)
TALVORO_BY_NAME(DBFFLDPutCharacter, DBFFLDNPutCharacter, const char*)
TALVORO_BY_NAME(DBFFLDGetNumeric, DBFFLDNGetNumeric, double*)
TALVORO_BY_NAME(DBFFLDPutNumeric, DBFFLDNPutNumeric, const double*)
TALVORO_BY_NAME(DBFFLDGetDate, DBFFLDNGetDate, DbfDate*)
TALVORO_BY_NAME(DBFFLDPutDate, DBFFLDNPutDate, const DbfDate*)
TALVORO_BY_NAME(DBFFLDGetLogical, DBFFLDNGetLogical, int32_t*)
TALVORO_BY_NAME(DBFFLDPutLogical, DBFFLDNPutLogical, const int32_t*)
TALVORO_BY_NAME(DBFFLDType, DBFFLDNType, char*)
TALVORO_BY_NAME(DBFFLDLength, DBFFLDNLength, uint32_t*)
TALVORO_BY_NAME(DBFFLDDecimal, DBFFLDNDecimal, uint32_t*)

uint8_t DBFFLDRename(DbfTable* table, const char* name, const char* new_name) noexcept {
  if (Code c = CheckTable(table)) return c;
  uint32_t field;
  if (LookupField(table, name, &field) != TV_OK) return TV_ERANGE;
  return DBFFLDNRename(table, field, new_name);
}

}  // extern "C"
