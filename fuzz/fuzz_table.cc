// Opens a table from fuzzed table and memo bytes and reads everything it
// can: every record, every field by every getter, every memo, searches, dump.
// Input: two bytes giving the table part's length, the table bytes, then the
// memo bytes.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "talvoro.h"

// Splits the input into a table file and a memo file, opens the table, then calls the readers
// without testing most of their codes, since refusals are expected on such data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Low byte first: 0x10, 0x02 gives 528. A length beyond the input is cut to it, which leaves the
  // memo part empty.
  size_t table_len = size_t(data[0]) | size_t(data[1]) << 8;
  data += 2;
  size -= 2;
  if (table_len > size) table_len = size;
  const std::string table = FuzzPath("F.DBF");
  WriteBytes(table, data, table_len);
  // The memo bytes go under both names because the family decides which extension is looked for.
  WriteBytes(FuzzPath("F.DBT"), data + table_len, size - table_len);
  WriteBytes(FuzzPath("F.FPT"), data + table_len, size - table_len);

  DbfTable* t = nullptr;
  uint8_t code = DBFOpen(&t, table.c_str());
  if (code == TV_EVERSION) {
    // The other families: FoxPro, Visual FoxPro, dBASE 7.
    DBFClose(t);
    code = DBFOpenWith(&t, table.c_str(), TV_OPEN_ALL_FAMILIES);
  }
  // An open that fails only on reading record 1 still yields a valid handle, and CheckPDBF tells
  // it from a dead one.
  if (code != TV_OK && CheckPDBF(t) != TV_OK) {
    DBFClose(t);
    return 0;
  }
  uint32_t count = 0, fields = 0;
  DBFRECCount(t, &count);
  DBFFLDCount(t, &fields);
  std::vector<char> text(65536);
  // The count comes from the table, so the cap of 64 bounds the work.
  for (uint32_t r = 1; r <= count && r <= 64; ++r) {
    if (DBFRECGo(t, r) != TV_OK) break;
    DBFRECDeleted(t);
    // Goes one past the last field so that each call also meets a number out of range.
    for (uint32_t k = 1; k <= fields + 1; ++k) {
      double v;
      DbfDate d;
      int32_t flag, block;
      char type;
      uint32_t len;
      DBFFLDNType(t, k, &type);
      DBFFLDNLength(t, k, &len);
      DBFFLDNDecimal(t, k, &len);
      DBFFLDName(t, k, text.data());
      DBFFLDNGetCharacter(t, k, text.data());
      DBFFLDNGetNumeric(t, k, &v);
      DBFFLDNGetDate(t, k, &d);
      DBFFLDNGetLogical(t, k, &flag);
      int64_t i64;
      DbfDateTime when;
      DbfFieldInfo info;
      DBFFLDNGetInteger(t, k, &i64);
      DBFFLDNGetCurrency(t, k, &i64);
      DBFFLDNGetDateTime(t, k, &when);
      DBFFLDNInfo(t, k, &info);
      DBFFLDNIsNull(t, k, &flag);
      DBFFLDNIsBlank(t, k, &flag);
      DBFFLDNGetBytes(t, k, text.data(), uint32_t(text.size()), &len);
      FindMemo(t, k, &block);
      if (DBFMEMNExist(t, k) == TV_OK) {
        DBFMEMNLength(t, k, &len);
        DBFMEMNRead(t, k, text.data());
        DBFMEMNText(t, k, text.data(), uint32_t(text.size()), &len);
      }
    }
  }
  if (fields > 0) {
    double zero = 0;
    // The getters read a blank date as this day.
    DbfDate blank{1900, 1, 1};
    int32_t yes = 1;
    DBFRECNLocateCharacter(t, 1, "A");
    DBFRECNLocateNumeric(t, 1, &zero);
    DBFRECNLocateDate(t, 1, &blank);
    DBFRECNLocateLogical(t, 1, &yes);
    char name[11];
    if (DBFFLDName(t, 1, name) == TV_OK) DBFRECLocateCharacter(t, name, "A");
  }
  DBFDump(t, FuzzPath("dump.txt").c_str());
  DBFClose(t);
  return 0;
}
