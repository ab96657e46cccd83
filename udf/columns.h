// The one rule that gives each result column of TALVOR its declared SQL type
// and the bytes its place holds, from the table field's type, width and
// decimals. The declaration generator, the host and the function share it.
#ifndef TALVORO_UDF_COLUMNS_H_
#define TALVORO_UDF_COLUMNS_H_

#include <cstdint>
#include <string>

namespace talvoro {

// DB2's longest VARCHAR; a memo text longer than this is a value too long
// (38624).
constexpr uint32_t kMemoColumnBytes = 32672;

struct ColumnShape {
  std::string sql_type;  // as it stands in RETURNS TABLE (...)
  uint32_t capacity;     // bytes of the result place, terminator included
  bool integer;          // a 4-byte INTEGER rather than a terminated text
};

// Bytes of the result place, terminator included (4 for an INTEGER).
// The other families' types: I and + are INTEGER; B, O and Y are their
// value's text ("%-f", Y exactly with four decimals); T and @ TIMESTAMP in
// the host's text form (YYYY-MM-DD-HH.MM.SS.ffffff); V VARCHAR of its width.
// Q, G and P hold bytes no column here carries: CHAR(1), always empty.
constexpr uint32_t kNumberTextBytes = 64;   // B, O: "%-f" of a double that fits, sign and point
constexpr uint32_t kCurrencyTextBytes = 22; // Y: -922337203685477.5808
constexpr uint32_t kTimestampBytes = 26;

inline uint32_t CapacityOf(char type, uint32_t width, uint32_t decimals) {
  switch (type) {
    case 'I': case '+': return 4;
    case 'B': case 'O': return kNumberTextBytes + 1;
    case 'Y': return kCurrencyTextBytes + 1;
    case 'T': case '@': return kTimestampBytes + 1;
    case 'V':
    case 'C': return width + 1;
    case 'D': return 11;
    case 'M': return kMemoColumnBytes + 1;
    case 'N':
    case 'F': return decimals == 0 ? 4 : width + 9;
    default: return 2;
  }
}

inline ColumnShape ShapeOf(char type, uint32_t width, uint32_t decimals) {
  switch (type) {
    case 'I':
    case '+':
      return {"INTEGER", 4, true};
    case 'B':
    case 'O':
      return {"VARCHAR(" + std::to_string(kNumberTextBytes) + ")", kNumberTextBytes + 1, false};
    case 'Y':
      return {"VARCHAR(" + std::to_string(kCurrencyTextBytes) + ")", kCurrencyTextBytes + 1, false};
    case 'T':
    case '@':
      return {"TIMESTAMP", kTimestampBytes + 1, false};
    case 'V':
    case 'C':
      return {"VARCHAR(" + std::to_string(width == 0 ? 1 : width) + ")", width + 1, false};
    case 'D':
      return {"DATE", 11, false};
    case 'L':
      return {"CHAR(1)", 2, false};
    case 'M':
      return {"VARCHAR(" + std::to_string(kMemoColumnBytes) + ")", kMemoColumnBytes + 1, false};
    case 'N':
    case 'F':  // the text of an N field
      if (decimals == 0) return {"INTEGER", 4, true};
      // "%-f": sign, the digits of the field, the point and six decimals.
      return {"VARCHAR(" + std::to_string(width + 8) + ")", width + 9, false};
    default:
      return {"CHAR(1)", 2, false};
  }
}

}  // namespace talvoro

#endif  // TALVORO_UDF_COLUMNS_H_
