// Field lookup by name (A-Z compared without regard to case).
#include "common/text.h"
#include "dbf/table.h"

namespace talvoro {

Code LookupField(const DbfTable* t, const char* name, uint32_t* field) {
  if (t == nullptr || name == nullptr || field == nullptr) return TV_ENOFIELD;
  std::string_view wanted(name);
  for (uint32_t i = 0; i < t->field_count; ++i) {
    // A foreign name may fill all its bytes (11, or 32 in dBASE 7) without a terminator.
    if (EqualNoCase(wanted, BoundedText(t->fields[i].name, sizeof t->fields[i].name - 1))) {
      *field = i + 1;
      return TV_OK;
    }
  }
  return TV_ENOFIELD;
}

}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t FindField(DbfTable* table, const char* name, uint32_t* field) noexcept {
  return LookupField(table, name, field);
}

uint8_t DBFFLDNumber(DbfTable* table, const char* name, uint32_t* field) noexcept {
  if (Code c = CheckTable(table)) return c;
  return LookupField(table, name, field);
}

}  // extern "C"
