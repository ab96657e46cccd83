// Our own small declarations of what the database hands an external table
// function of parameter style DB2SQL with a scratchpad and DBINFO. Only the
// parts TALVOR uses are here.
//
// Arguments, in order, for n result columns (all by address):
//   1            the INTEGER input, whose value is n
//   2 .. n+1     the result-column places
//   n+2          null indicator of the input (int16_t)
//   n+3 .. 2n+2  null indicators of the result columns (int16_t)
//   2n+3         SQL-state: 5 characters and a terminator
//   2n+4         qualified function name (text)
//   2n+5         specific name (text)
//   2n+6         diagnostic message (text, 70 characters and a terminator)
//   2n+7         scratchpad (UdfScratchpad)
//   2n+8         call type (int32_t, one of UdfCallType)
//   2n+9         DBINFO (UdfDbInfo)
#ifndef TALVORO_UDF_UDF_H_
#define TALVORO_UDF_UDF_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum UdfCallType {
  kUdfFirstCall = -2,
  kUdfOpenCall = -1,
  kUdfFetchCall = 0,
  kUdfCloseCall = 1,
  kUdfFinalCall = 2
};

enum { kUdfScratchpadSize = 100, kUdfSqlStateSize = 6, kUdfMessageSize = 71 };

// The scratchpad: a 4-byte length word, then the data area, zero-filled by
// the database before the first call of a scan.
typedef struct UdfScratchpad {
  int32_t length;
  char data[kUdfScratchpadSize];
} UdfScratchpad;

// Of DBINFO, the table-function column list: how many result columns the
// statement needs, and their 1-based numbers.
typedef struct UdfDbInfo {
  uint16_t tf_column_count;
  uint16_t *tf_columns;
} UdfDbInfo;

#ifdef __cplusplus
}
#endif

#endif  // TALVORO_UDF_UDF_H_
