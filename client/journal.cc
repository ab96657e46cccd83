#include "client/journal.h"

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

void Journal::UndoTo(size_t mark, const std::function<DbfTable*(uint32_t)>& handle, Outcome* outcome) {
  *outcome = Outcome{};
  while (entries_.size() > mark) {
    Entry& e = entries_.back();
    DbfTable* t = handle(e.table);
    uint8_t code = t == nullptr ? uint8_t(TV_ENOTOPEN) : uint8_t(TV_OK);
    if (code == TV_OK && e.count > 0) {
      // Newest first, one record at a time, so that a failure keeps the
      // records not yet undone in the entry.
      while (e.count > 0 && code == TV_OK) {
        const uint32_t r = e.recno + e.count - 1;
        code = DBFRECDelete(t, r);
        if (code == TV_OK) --e.count;
        outcome->recno = r;
      }
    } else if (code == TV_OK) {
      outcome->recno = e.recno;
      code = DBFRECGo(t, e.recno);
      std::string now(e.after.size(), ' ');
      if (code == TV_OK) code = DBFRECGetBytes(t, now.data());
      if (code == TV_OK && now != e.after) {
        ++outcome->skipped;  // another program changed it since: theirs stays
      } else if (code == TV_OK) {
        code = DBFRECPutBytes(t, e.before.data());
        if (code == TV_OK) code = DBFRECWrite(t, e.recno);
      }
    }
    if (code != TV_OK) {
      outcome->code = code;
      outcome->table = e.table;
      if (t != nullptr) (void)DBFRECRefresh(t);
      return;
    }
    entries_.pop_back();
  }
  if (sealed_ > entries_.size()) sealed_ = entries_.size();
}

void Journal::Clear() {
  std::vector<Entry>().swap(entries_);
  sealed_ = 0;
}

}  // namespace talvoro::client
