// The record cursor: moving between records and carrying them between the
// file and the two record buffers.
#include "dbf/sharing.h"
#include "dbf/table.h"

namespace talvoro {

// Moves a table's cursor and carries whole records between the file and the table's buffers.
// Reading and writing both go through the internal functions here, which the exported ones call
// after CheckTable accepts the handle. The record buffer holds the bytes being edited, record_copy
// the bytes last read or written, and recno the cursor's place. Record numbers start at 1, so 0 or
// a number past the count gives TV_ERECNO. The cursor moves only once the bytes have arrived, so a
// failed seek or read leaves it where it was.
Code ReadRecordAt(DbfTable* t, uint32_t n) {
  if (n == 0 || n > t->record_count()) return TV_ERECNO;
  if (!t->file->Seek(t->RecordOffset(n))) return TV_ESEEK;
  const size_t rl = t->record_length();
  if (const char* cached = t->file->TakeCached(rl)) {
    std::memcpy(t->record.data(), cached, rl);
  } else {
    // A short read is a failure and leaves the buffers as they were.
    if (!t->file->ReadExact(t->scratch.data(), rl)) return TV_EREAD;
    std::memcpy(t->record.data(), t->scratch.data(), rl);
  }
  std::memcpy(t->record_copy.data(), t->record.data(), t->record.size());
  t->copy_is_blank = false;
  t->recno = n;
  t->memo_text.valid = false;
  return TV_OK;
}

// Lends a run of consecutive records without copying them all out. The bytes stay in memory the
// table or its file owns, and the caller must not free them. On return, count holds how many
// records were delivered, which may be fewer than asked.
Code ViewRecordsAt(DbfTable* t, uint32_t first, uint32_t* count, const char** bytes) {
  if (first == 0 || first > t->record_count()) return TV_ERECNO;
  const size_t rl = t->record_length();
  const uint32_t left = t->record_count() - first + 1;
  // A count of 0 asks for one record. With 10 records and first 8, left is 3, so a request for 5
  // is cut to 3.
  const uint32_t most = *count == 0 ? 1 : std::min(*count, left);
  if (!t->file->Seek(t->RecordOffset(first))) return TV_ESEEK;
  size_t available = 0;
  const char* run = t->file->Window(t->scratch.data(), rl, &available);
  if (run == nullptr) {
    // One record the usual way (which says why a read fails).
    if (Code c = ReadRecordAt(t, first)) return c;
    *bytes = t->record.data();
    *count = 1;
    return TV_OK;
  }
  // Only whole records count: 1000 bytes available at 300 bytes a record give at most 3.
  const uint32_t n = uint32_t(std::min<size_t>(most, available / rl));
  // The cursor stands on the last of them, as reading each would leave it.
  std::memcpy(t->record.data(), run + size_t(n - 1) * rl, rl);
  std::memcpy(t->record_copy.data(), t->record.data(), t->record.size());
  t->copy_is_blank = false;
  t->recno = first + n - 1;
  *bytes = run;
  *count = n;
  return TV_OK;
}

Code WriteRecordAt(DbfTable* t, uint32_t n) {
  if (Code c = CheckWritable(t)) return c;
  // The write begins before the range check, so the number is compared with the count as it stands
  // after BeginWrite.
  if (Code c = BeginWrite(t)) return c;
  if (n == 0 || n > t->record_count()) return TV_ERECNO;
  if (!t->file->Seek(t->RecordOffset(n))) return TV_ESEEK;
  if (!t->file->Write(t->record.data(), t->record_length())) return TV_EWRITE;
  t->recno = n;
  t->modified = 1;
  // Taken only after the write succeeded, so DBFRECRefresh returns to what was written.
  std::memcpy(t->record_copy.data(), t->record.data(), t->record.size());
  t->copy_is_blank = false;
  return TV_OK;
}

}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t ReadRecord(DbfTable* table, uint32_t recno) noexcept {
  if (Code c = CheckTable(table)) return c;
  return Guard([&] { return ReadRecordAt(table, recno); });
}

uint8_t WriteRecord(DbfTable* table, uint32_t recno) noexcept {
  if (Code c = CheckTable(table)) return c;
  return Guard([&] { return WriteRecordAt(table, recno); });
}

uint8_t ClearRecord(DbfTable* table) noexcept {
  if (table == nullptr || table->record.empty()) return TV_OK;
  // The prepared blank record serves only when its size matches; otherwise the buffer is filled
  // with spaces. The file, the cursor and record_copy stay untouched.
  if (table->blank.size() == table->record.size()) {
    std::memcpy(table->record.data(), table->blank.data(), table->record.size());
  } else {
    std::memset(table->record.data(), ' ', table->record.size());
  }
  return TV_OK;
}

uint8_t DBFRECGo(DbfTable* table, uint32_t recno) noexcept {
  if (Code c = CheckTable(table)) return c;
  return Guard([&] { return ReadRecordAt(table, recno); });
}

uint8_t DBFRECViewRun(DbfTable* table, uint32_t first, uint32_t* count, const char** bytes) noexcept {
  if (Code c = CheckTable(table)) return c;
  if (count == nullptr || bytes == nullptr) return TV_ENOTFOUND;
  return Guard([&] { return ViewRecordsAt(table, first, count, bytes); });
}

uint8_t DBFRECTop(DbfTable* table) noexcept {
  if (Code c = CheckTable(table)) return c;
  return Guard([&] { return ReadRecordAt(table, 1); });
}

// In an empty table the count is 0, which ReadRecordAt refuses with TV_ERECNO.
uint8_t DBFRECBottom(DbfTable* table) noexcept {
  if (Code c = CheckTable(table)) return c;
  return Guard([&] { return ReadRecordAt(table, table->record_count()); });
}

uint8_t DBFRECSkip(DbfTable* table, int32_t count) noexcept {
  if (Code c = CheckTable(table)) return c;
  // Summed in 64 bits so that it cannot wrap. Overshooting stops at the ends: from record 8 of 10,
  // +5 gives 13 and reads 10, while -20 gives -12 and reads 1. A count of 0 reads the current
  // record again, dropping unwritten edits.
  const int64_t target = int64_t(table->recno) + int64_t(count);
  if (count < 0 && target < 1) return Guard([&] { return ReadRecordAt(table, 1); });
  if (count > 0 && target > int64_t(table->record_count())) {
    return Guard([&] { return ReadRecordAt(table, table->record_count()); });
  }
  return Guard([&] { return ReadRecordAt(table, uint32_t(target)); });
}

uint8_t DBFRECNumber(DbfTable* table, uint32_t* recno) noexcept {
  if (Code c = CheckTable(table)) return c;
  *recno = table->recno;
  return TV_OK;
}

uint8_t DBFRECRefresh(DbfTable* table) noexcept {
  if (Code c = CheckTable(table)) return c;
  // After a blank append record_copy was not filled, so the blank record stands in for it. Nothing
  // is read from the file.
  const std::vector<char>& copy = table->copy_is_blank ? table->blank : table->record_copy;
  std::memcpy(table->record.data(), copy.data(), table->record.size());
  return TV_OK;
}

uint8_t DBFRECWrite(DbfTable* table, uint32_t recno) noexcept {
  if (Code c = CheckTable(table)) return c;
  return Guard([&] { return WriteRecordAt(table, recno); });
}

uint8_t DBFRECGetBytes(DbfTable* table, char* bytes) noexcept {
  if (Code c = CheckTable(table)) return c;
  if (bytes == nullptr) return TV_ENOTFOUND;
  // Exactly record_length bytes with no terminator, deletion flag first; the caller's buffer must
  // have room for them.
  std::memcpy(bytes, table->record.data(), table->record_length());
  return TV_OK;
}

uint8_t DBFRECView(DbfTable* table, const char** bytes) noexcept {
  if (Code c = CheckTable(table)) return c;
  if (bytes == nullptr) return TV_ENOTFOUND;
  *bytes = table->record.data();
  return TV_OK;
}

uint8_t DBFRECPutBytes(DbfTable* table, const char* bytes) noexcept {
  if (Code c = CheckTable(table)) return c;
  if (bytes == nullptr) return TV_ENOTFOUND;
  // Changes the buffer alone: the file keeps its bytes until a write, and DBFRECRefresh can still
  // undo this.
  std::memcpy(table->record.data(), bytes, table->record_length());
  return TV_OK;
}

}  // extern "C"
