// A table's fields as a front door needs them: number, name, type, width and
// decimals, read once through the C API.
#ifndef TALVORO_CLIENT_SCHEMA_H_
#define TALVORO_CLIENT_SCHEMA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "talvoro.h"

namespace talvoro::client {

struct FieldInfo {
  uint32_t number = 0;  // from 1
  std::string name;
  char type = 0;
  uint32_t width = 0;
  uint32_t decimals = 0;  // of N fields; 0 for the others
};

// The fields of an open table, in order. Fields whose layout cannot be read
// keep type 0.
std::vector<FieldInfo> LoadSchema(DbfTable* table);

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_SCHEMA_H_
