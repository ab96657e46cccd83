// The index registry: index files kept open beside a table, with their first
// 512 bytes, never interpreted. Slots live at fixed addresses; a caller's
// reference is looked up among them before anything is read through it, so an
// unknown or stale reference is refused without being touched.
#include "dbf/table.h"

namespace talvoro {
namespace {

bool Registered(const DbfTable* t, const IndexSlot* slot, uint32_t* number) {
  for (size_t i = 0; i < t->indexes.size(); ++i) {
    if (t->indexes[i].get() == slot) {
      if (number) *number = uint32_t(i + 1);
      return true;
    }
  }
  return false;
}

Code CheckSlot(DbfTable* t, IndexSlot* slot) {
  if (Code c = CheckTable(t)) return c;
  if (t->open_index_count == 0) return TV_ENOINDEX;
  if (slot == nullptr) return TV_ENULLSLOT;
  if (!Registered(t, slot, nullptr)) return TV_ENOINDEX;
  if (std::strncmp(slot->signature, "DBFIND", sizeof slot->signature) != 0) return TV_ENOINDEX;
  if (!slot->file) return TV_ENOTOPEN;
  return TV_OK;
}

Code OpenIndex(DbfTable* t, const char* name, IndexSlot** out) {
  if (name == nullptr || std::strlen(name) > TV_PATH_MAX) return TV_EOPEN;
  auto slot = std::make_unique<IndexSlot>();
  t->indexes.reserve(t->indexes.size() + 1);
  // A read-only table registers its indexes read-only too.
  slot->file = File::Open(name, (t->options & TV_OPEN_READ_ONLY) ? OpenMode::kRead : OpenMode::kReadWrite);
  if (!slot->file) return TV_EOPEN;
  if (!slot->file->Seek(0) || !slot->file->ReadExact(slot->header, sizeof slot->header)) {
    return TV_EREAD;  // the file closes with the slot
  }
  std::strcpy(slot->path, name);
  std::memcpy(slot->signature, "DBFIND", 7);
  IndexSlot* ref = slot.get();
  t->indexes.push_back(std::move(slot));
  if (out) *out = ref;
  t->index_slots = uint32_t(t->indexes.size());
  ++t->open_index_count;
  t->current_index = int32_t(t->index_slots);
  return TV_OK;
}

Code TopOrBottom(DbfTable* t) {
  if (t == nullptr) return TV_ENULLTABLE;
  if (t->current_index == 0) return TV_ENOINDEXYET;
  if (Code c = CheckTable(t)) return c;
  if (t->open_index_count == 0) return TV_ENOINDEX;
  size_t i = size_t(t->current_index) - 1;
  return CheckSlot(t, i < t->indexes.size() ? t->indexes[i].get() : nullptr);
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t DBFINDOpen(DbfTable* table, const char* name, IndexSlot** slot) noexcept {
  if (Code c = CheckTable(table)) return c;
  return Guard([&] { return OpenIndex(table, name, slot); });
}

uint8_t CheckPDBFINDEX(DbfTable* table, IndexSlot* slot) noexcept { return CheckSlot(table, slot); }

uint8_t FindIndex(DbfTable* table, IndexSlot* slot, uint32_t* number) noexcept {
  if (table == nullptr || slot == nullptr || number == nullptr) return TV_ENOTFOUND;
  if (table->indexes.empty()) return TV_ENOTFOUND;
  return Registered(table, slot, number) ? TV_OK : TV_ENOTFOUND;
}

uint8_t DBFINDClose(DbfTable* table, IndexSlot* slot) noexcept {
  if (Code c = CheckSlot(table, slot)) return c;
  (void)slot->file->Close();
  slot->file.reset();
  std::memset(slot->path, 0, sizeof slot->path);
  std::memset(slot->signature, 0, sizeof slot->signature);
  std::memset(slot->header, 0, sizeof slot->header);
  if (--table->open_index_count == 0) {
    table->indexes.clear();
    table->indexes.shrink_to_fit();
    table->index_slots = 0;
  }
  return TV_OK;
}

uint8_t DBFINDTop(DbfTable* table) noexcept { return TopOrBottom(table); }

uint8_t DBFINDBottom(DbfTable* table) noexcept { return TopOrBottom(table); }

}  // extern "C"
