// Memo texts as the library's own readers take them.
#ifndef TALVORO_MEMO_MEMO_H_
#define TALVORO_MEMO_MEMO_H_

#include <string>

#include "dbf/table.h"

namespace talvoro {

// The block a memo field names: 24, 25, or 16 when it names none. A number
// outside the 64-bit range gives block -1, at which no read can position.
[[nodiscard]] Code FindMemoBlock(const DbfTable* t, uint32_t field, int32_t* block);

// Reads the text the memo field of the current record refers to, after the
// handle check. Codes as DBFMEMNRead.
[[nodiscard]] Code ReadMemoText(DbfTable* t, uint32_t field, std::string* text);

}  // namespace talvoro

#endif  // TALVORO_MEMO_MEMO_H_
