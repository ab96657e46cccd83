#include "client/journal.h"

#include <cstring>
#include <utility>

namespace talvoro::client {

void Journal::NoteChange(uint32_t table, uint32_t recno, std::string before, std::string after) {
  entries_.push_back(Entry{table, recno, 0, std::move(before), std::move(after)});
}

void Journal::NoteAppend(uint32_t table, uint32_t recno) {
  if (entries_.size() > sealed_) {
    Entry& last = entries_.back();
    if (last.count > 0 && last.table == table && recno == last.recno + last.count) {
      ++last.count;
      return;
    }
  }
  entries_.push_back(Entry{table, recno, 1, std::string(), std::string()});
}

size_t Journal::Mark() {
  sealed_ = entries_.size();
  return entries_.size();
}

uint8_t Journal::UndoEntry(DbfTable* t, Entry* e, Outcome* outcome) {
  if (e->count > 0) {
    // Newest first, one record at a time, so that a failure keeps the
    // records not yet undone in the entry.
    while (e->count > 0) {
      const uint32_t r = e->recno + e->count - 1;
      outcome->recno = r;
      if (uint8_t code = DBFRECDelete(t, r)) return code;
      --e->count;
    }
    return TV_OK;
  }
  outcome->recno = e->recno;
  // Compared in place: nothing is allocated.
  const char* now = nullptr;
  uint8_t code = DBFRECGo(t, e->recno);
  if (code == TV_OK) code = DBFRECView(t, &now);
  if (code != TV_OK) return code;
  if (std::memcmp(now, e->after.data(), e->after.size()) != 0) {
    ++outcome->skipped;  // another program changed it since: theirs stays
    return TV_OK;
  }
  code = DBFRECPutBytes(t, e->before.data());
  if (code == TV_OK) code = DBFRECWrite(t, e->recno);
  if (code != TV_OK) (void)DBFRECRefresh(t);
  return code;
}

void Journal::Clear() {
  std::vector<Entry>().swap(entries_);
  sealed_ = 0;
}

}  // namespace talvoro::client
