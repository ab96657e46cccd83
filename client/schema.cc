#include "client/schema.h"

namespace talvoro::client {

std::vector<FieldInfo> LoadSchema(DbfTable* table) {
  uint32_t n = 0;
  DBFFLDCount(table, &n);
  std::vector<FieldInfo> fields;
  fields.reserve(n);
  for (uint32_t k = 1; k <= n; ++k) {
    FieldInfo f;
    f.number = k;
    char name[TV_NAME_SIZE] = "";
    DBFFLDName(table, k, name);
    f.name = name;
    DBFFLDNType(table, k, &f.type);
    DBFFLDNLength(table, k, &f.width);
    if (f.type == 'N') DBFFLDNDecimal(table, k, &f.decimals);
    fields.push_back(std::move(f));
  }
  return fields;
}

}  // namespace talvoro::client
