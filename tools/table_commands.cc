// Commands that read a table: info, list, dump.
#include <algorithm>
#include <sstream>

#include "tools/cli.h"

namespace talvoro::cli {

using namespace talvoro::client;

// ---- info -----------------------------------------------------------------

int Info(const std::string& path) {
  Table t(path, Table::kRead);
  DbfTableInfo info;
  Check(DBFInfo(t.get(), &info), path);
  uint32_t count = t.count(), deleted = 0;
  for (uint32_t r = 1; r <= count; ++r) {
    if (DBFRECGo(t.get(), r) != TV_OK) break;
    if (DBFRECDeleted(t.get()) == TV_DELETED) ++deleted;
  }
  std::printf("table:          %s\n", path.c_str());
  std::printf("version:        0x%02X (%s)\n", info.version, info.version == 0x83 ? "dBASE III with memo" : "dBASE III");
  std::printf("last update:    %04u-%02u-%02u\n", info.update_year, info.update_month, info.update_day);
  std::printf("records:        %u (%u live, %u deleted)\n", count, count - deleted, deleted);
  std::printf("header length:  %u\n", unsigned(info.header_length));
  std::printf("record length:  %u\n", unsigned(info.record_length));
  std::printf("code page:      %s (%s)\n", t.encoding().name.c_str(), t.encoding().source.c_str());
  std::printf("fields:         %zu\n", t.fields().size());
  std::printf("  %-3s %-10s %-4s %5s %3s\n", "#", "name", "type", "width", "dec");
  for (const FieldInfo& f : t.fields()) {
    std::printf("  %-3u %-10s %-4c %5u %3u\n", f.number, f.name.c_str(), f.type, f.width, f.decimals);
  }
  if (info.memo_kind != 0) {
    std::printf("memo file:      %s\n", info.memo_path);
    std::printf("memo kind:      %s, %u-byte blocks, next free block %u\n", info.memo_kind == 4 ? "dBASE IV" : "dBASE III",
                info.memo_block_size, info.memo_next_free);
  }
  return 0;
}

// ---- list -----------------------------------------------------------------

namespace {

// True when the current record's field holds the value, compared by type.
// The value has passed CheckValue for the field.
bool Matches(Table& t, const FieldInfo& f, const std::string& want) {
  Value v = ReadValue(t, f);
  if (f.numeric()) {
    double a = 0, b = 0;
    if (!want.empty()) ParseNumber(want, &b);
    DBFFLDNGetNumeric(t.get(), f.number, &a);
    return a == b;
  }
  if (f.type == 'L') {
    int32_t truth = 0;
    if (!want.empty()) ParseLogical(want, &truth);
    return (*v.text == "true") == (truth != 0);
  }
  if (f.type == 'D' && !want.empty()) {
    DbfDate d{};
    ParseDate(want, &d);
    return v.text.value_or("") == DateText(d);
  }
  return v.text.value_or("") == want;
}

// The fields a listing shows, in order: all, or those --fields names.
std::vector<const FieldInfo*> ShownFields(Table& t, const std::string& names) {
  std::vector<const FieldInfo*> shown;
  if (names.empty()) {
    for (const FieldInfo& f : t.fields()) shown.push_back(&f);
    return shown;
  }
  std::stringstream s(names);
  for (std::string name; std::getline(s, name, ',');) shown.push_back(&t.Field(name));
  return shown;
}

// --where FIELD=VALUE: the field, and a value of its kind.
struct Where {
  const FieldInfo* field = nullptr;
  std::string value;
};

Where ParseWhere(Table& t, const std::string& where) {
  Where w;
  if (where.empty()) return w;
  size_t eq = where.find('=');
  if (eq == std::string::npos) Fail("--where takes FIELD=VALUE");
  w.field = &t.Field(where.substr(0, eq));
  w.value = where.substr(eq + 1);
  // A value that is not of the field's kind would match by accident.
  if (w.field->type != 'C' && w.field->type != 'M') {
    if (Refusal why = CheckValue(*w.field, w.value); why != Refusal::kNone) {
      Fail("--where: " + Describe(why, *w.field, w.value));
    }
  }
  return w;
}

// One of the three forms of a listing: its heading line and its record lines.
class ListFormat {
 public:
  ListFormat(const ListOptions& o, std::vector<const FieldInfo*> shown) : o_(o), shown_(std::move(shown)) {
    for (const FieldInfo* f : shown_) {
      size_t w = f->type == 'D' ? 10 : f->type == 'L' ? 5 : f->type == 'M' ? 40 : f->width;
      widths_.push_back(std::max(w, DisplayWidth(f->name)));
    }
  }

  // The heading, or nothing for JSON lines.
  void PrintHeading() const {
    std::string line;
    if (o_.csv) {
      for (size_t i = 0; i < shown_.size(); ++i) {
        if (i) line += o_.delimiter;
        line += CsvCell(shown_[i]->name, o_.delimiter);
      }
      std::printf("%s\r\n", line.c_str());
    } else if (!o_.json) {
      if (o_.deleted) line = "  ";
      for (size_t i = 0; i < shown_.size(); ++i) AppendAligned(&line, i, shown_[i]->name);
      Print(&line);
    }
  }

  // The current record, number r.
  void PrintRecord(Table& t, uint32_t r, bool is_deleted) const {
    std::string line;
    if (o_.json) {
      line = "{";
      if (o_.deleted) line += "\"_recno\":" + std::to_string(r) + ",\"_deleted\":" + (is_deleted ? "true," : "false,");
      for (size_t i = 0; i < shown_.size(); ++i) {
        Value v = ReadValue(t, *shown_[i]);
        line += (i ? "," : "") + JsonString(shown_[i]->name) + ":";
        line += !v.text ? "null" : v.quoted ? JsonString(*v.text) : *v.text;
      }
      line += "}";
      std::printf("%s\n", line.c_str());
    } else if (o_.csv) {
      for (size_t i = 0; i < shown_.size(); ++i) {
        if (i) line += o_.delimiter;
        line += CsvCell(ReadValue(t, *shown_[i]).text.value_or(""), o_.delimiter);
      }
      std::printf("%s\r\n", line.c_str());
    } else {
      if (o_.deleted) line = is_deleted ? "* " : "  ";
      for (size_t i = 0; i < shown_.size(); ++i) {
        std::string cell = ReadValue(t, *shown_[i]).text.value_or("");
        for (char& c : cell) {
          if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        }
        if (DisplayWidth(cell) > widths_[i]) cell = std::string(FitWidth(cell, widths_[i] - 3)) + "...";
        AppendAligned(&line, i, cell);
      }
      Print(&line);
    }
  }

 private:
  // Column i of an aligned line: numbers to the right, the rest to the left.
  void AppendAligned(std::string* line, size_t i, const std::string& cell) const {
    std::string pad(widths_[i] - std::min(widths_[i], DisplayWidth(cell)), ' ');
    *line += (i ? " " : "") + (shown_[i]->numeric() ? pad + cell : cell + pad);
  }
  static void Print(std::string* line) {
    while (!line->empty() && line->back() == ' ') line->pop_back();
    std::printf("%s\n", line->c_str());
  }

  const ListOptions& o_;
  std::vector<const FieldInfo*> shown_;
  std::vector<size_t> widths_;
};

}  // namespace

int List(const std::string& path, const ListOptions& o) {
  Table t(path, Table::kRead);
  const ListFormat format(o, ShownFields(t, o.fields));
  const Where where = ParseWhere(t, o.where);
  const uint32_t count = t.count();
  uint32_t first = 1;
  // The library's search finds the first live match; the scan goes on from it.
  std::string stored, why;
  if (where.field && !o.deleted && where.field->type == 'C' &&
      client::FromUtf8(t.encoding(), where.value, &stored, &why)) {
    uint8_t code = DBFRECNLocateCharacter(t.get(), where.field->number, stored.c_str());
    if (code != TV_OK) first = count + 1;
    else DBFRECNumber(t.get(), &first);
  }
  format.PrintHeading();
  Progress progress("listing", count);
  for (uint32_t r = first; r <= count; ++r) {
    progress.Update(r);
    Check(DBFRECGo(t.get(), r), path + ": record " + std::to_string(r));
    const bool is_deleted = DBFRECDeleted(t.get()) == TV_DELETED;
    if (is_deleted && !o.deleted) continue;
    if (where.field && !Matches(t, *where.field, where.value)) continue;
    format.PrintRecord(t, r, is_deleted);
  }
  return 0;
}

int Dump(const std::string& path, const std::string& out) {
  Table t(path, Table::kRead);
  std::string target = out.empty() ? "/dev/stdout" : out;
  uint8_t code = DBFDump(t.get(), target.c_str());
  // 16: the last record's last field is a memo without text; the listing is whole.
  if (code != TV_OK && code != TV_ENOMEMO) Check(code, path);
  return 0;
}

}  // namespace talvoro::cli
