// Appending memo texts and blanking memo fields.
//
// A text goes to the end of the memo file rounded up to a whole block, and the
// field records that block. For files this library wrote that block is
// next_free; after a failed append, or in a file from a writer whose next_free
// disagrees with the file, the field still names where its own text went.
#include "memo/memo.h"

namespace talvoro {
namespace {

Code AppendText(DbfTable* t, const FieldDescriptor& fd, const char* text) {
  if (text == nullptr || text[0] == '\0') return TV_EWRITE;
  File* f = t->memo_file.get();
  const uint64_t bs = t->memo_block_size;
  if (f == nullptr || bs == 0) return TV_ESEEK;
  if (!f->SeekEnd()) return TV_ESEEK;
  const uint64_t end = uint64_t(f->Tell());
  const uint64_t start = (end + bs - 1) / bs;
  const uint64_t len = std::strlen(text);
  const bool v4 = t->memo_v4 != 0;
  const uint64_t used = len + (v4 ? 8 : 2);
  const uint64_t next_free = start + (used + bs - 1) / bs;
  if (next_free > UINT32_MAX) return TV_EWRITE;

  // Zero fill, block header or end mark, and the text in one request.
  std::string out(size_t(start * bs - end), '\0');
  if (v4) {
    uint8_t head[8] = {0xFF, 0xFF, 0x08, 0x00};
    Store32(head + 4, uint32_t(len));
    out.append(reinterpret_cast<const char*>(head), sizeof head);
  }
  out.append(text, size_t(len));
  if (!v4) out.append("\x1A\x1A");
  if (!f->Write(out.data(), out.size())) return TV_EWRITE;

  uint8_t saved[4];
  std::memcpy(saved, t->memo_header, 4);
  Store32(t->memo_header, uint32_t(next_free));
  Code code = TV_OK;
  if (!f->Seek(0)) {
    code = TV_ESEEK;
  } else if (!f->Write(t->memo_header, kMemoHeaderSize) || !f->Flush()) {
    code = TV_EWRITE;
  }
  if (code != TV_OK) {
    std::memcpy(t->memo_header, saved, 4);
    return code;
  }
  return PutNumeric(t, fd, double(start));
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t DBFMEMNWrite(DbfTable* table, uint32_t field, const char* text) {
  if (Code c = CheckTable(table)) return c;
  const FieldDescriptor* fd;
  if (Code c = CheckField(table, field, &fd)) return c;
  if (fd->type != 'M') return TV_ETYPE;
  return Guard([&] { return AppendText(table, *fd, text); });
}

uint8_t DBFMEMWrite(DbfTable* table, const char* name, const char* text) {
  return WithFieldNamed(table, name, [&](uint32_t f) { return DBFMEMNWrite(table, f, text); });
}

uint8_t DBFMEMNDelete(DbfTable* table, uint32_t field) {
  if (Code c = CheckTable(table)) return c;
  int32_t block;
  if (Code c = FindMemoBlock(table, field, &block)) return c;
  const FieldDescriptor& fd = table->fields[field - 1];
  std::memset(table->record.data() + fd.offset, ' ', fd.length);
  return TV_OK;
}

uint8_t DBFMEMDelete(DbfTable* table, const char* name) {
  return WithFieldNamed(table, name, [&](uint32_t f) { return DBFMEMNDelete(table, f); });
}

}  // extern "C"
