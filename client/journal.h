// The undo journal of a front door's transaction: what each change replaced,
// so that ROLLBACK, ROLLBACK TO and a failed statement can put it back. The
// SQLite module and the PostgreSQL wrapper keep one each, with one rule:
//
// - a changed record notes its old bytes and the bytes the change left; it
//   gets the old ones back only while it still holds the new ones, so an undo
//   never writes over what another program wrote since;
// - an appended record notes only its number (appends of one table in a row
//   are one entry), and is marked deleted; a COPY of a million rows costs a
//   few bytes.
//
// The transactions hold their tables' write locks from the first change to
// the end (DBFLockWrite), so an undo never waits and no other writer comes
// between a change and its undo.
#ifndef TALVORO_CLIENT_JOURNAL_H_
#define TALVORO_CLIENT_JOURNAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "talvoro.h"

namespace talvoro::client {

class Journal {
 public:
  // A record of table `table` (the caller's number for it) was changed from
  // `before` to `after`.
  void NoteChange(uint32_t table, uint32_t recno, std::string before, std::string after);
  // Record `recno` of table `table` was appended.
  void NoteAppend(uint32_t table, uint32_t recno);
  // A point to undo to later (a savepoint, the start of a statement).
  size_t Mark();
  bool empty() const { return entries_.empty(); }

  struct Outcome {
    uint32_t skipped = 0;  // records another program changed since: left as they are
    uint8_t code = TV_OK;  // the first failure
    uint32_t table = 0;    // where it failed
    uint32_t recno = 0;
  };
  // Undoes every change after `mark`, newest first, through the handles
  // `handle(table)` gives (null: that table cannot be reached, TV_ENOTOPEN). It
  // stops at the first failure and keeps that entry and those before it;
  // *outcome says what happened.
  // Allocates nothing, so that a rollback cannot fail for want of memory.
  template <typename Handle>
  void UndoTo(size_t mark, Handle&& handle, Outcome* outcome) {
    *outcome = Outcome{};
    while (entries_.size() > mark) {
      Entry& e = entries_.back();
      DbfTable* t = handle(e.table);
      const uint8_t code = t == nullptr ? uint8_t(TV_ENOTOPEN) : UndoEntry(t, &e, outcome);
      if (code != TV_OK) {
        outcome->code = code;
        outcome->table = e.table;
        return;
      }
      entries_.pop_back();
    }
    if (sealed_ > entries_.size()) sealed_ = entries_.size();
  }
  // Forgets everything and gives its memory back.
  void Clear();

 private:
  struct Entry {
    uint32_t table;
    uint32_t recno;   // the record, or the first of a run of appended records
    uint32_t count;   // appended records from recno on; 0 for a change
    std::string before, after;
  };
  // Undoes one entry (what of it could be undone stays undone): 0 or the code.
  static uint8_t UndoEntry(DbfTable* t, Entry* e, Outcome* outcome);
  std::vector<Entry> entries_;
  size_t sealed_ = 0;  // entries before this one are not extended (a mark lies behind them)
};

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_JOURNAL_H_
