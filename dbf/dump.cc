// The table listing: a heading line of field names, an empty line, then one
// line per record with the values in columns. Lines end in CR LF, and so does
// every line feed inside a memo text.
#include <cmath>
#include <cstring>
#include <string>

#include "common/numbers.h"
#include "common/text.h"
#include "dbf/table.h"

namespace talvoro {
namespace {

void PadRight(std::string* line, std::string_view text, size_t width) {
  line->append(text);
  if (text.size() < width) line->append(width - text.size(), ' ');
}

unsigned ColumnWidth(unsigned length) { return length < 10 ? 11 : length + 1; }

// The whole number of a value, as the listing shows it: digits of the value
// truncated toward zero, with a minus sign below zero.
void AppendWholeNumber(std::string* line, double v, size_t width) {
  char quick[48];
  if (const size_t n = FormatNumericField(v, 0, quick); n != 0) return PadRight(line, std::string_view(quick, n), width);
  std::string text;
  if (!FormatIntegerField(v, 0, &text)) text = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  PadRight(line, text, width);
}

// The value with its decimals, a value exactly halfway rounded away from zero.
void AppendFixed(std::string* line, double v, unsigned decimals, size_t width) {
  char quick[48];
  if (const size_t n = FormatNumericField(v, decimals, quick); n != 0) {
    // The quick text holds a blank where a non-negative value has no sign.
    const size_t sign = quick[0] == ' ' ? 1 : 0;
    return PadRight(line, std::string_view(quick + sign, n - sign), width);
  }
  std::string num;
  if (!FormatFixed(v, decimals, &num)) num = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  PadRight(line, num, width);
}

class Listing {
 public:
  explicit Listing(const char* name) : file_(File::Open(name, OpenMode::kCreate)) {}
  void Write(std::string_view text) {
    if (!file_) return;
    out_.clear();
    for (;;) {
      const void* lf = std::memchr(text.data(), '\n', text.size());
      if (lf == nullptr) break;
      const size_t n = size_t(static_cast<const char*>(lf) - text.data());
      out_.append(text.data(), n);
      out_ += "\r\n";
      text.remove_prefix(n + 1);
    }
    out_.append(text);
    if (!file_->Write(out_.data(), out_.size())) file_.reset();
  }
  void Close() {
    if (file_) (void)file_->Close();
  }

 private:
  std::unique_ptr<File> file_;
  std::string out_;
};

// The field names, each in its column, and a blank line.
std::string Heading(const DbfTable* t) {
  std::string line;
  for (const FieldDescriptor& desc : t->fields) {
    std::string_view fname = BoundedText(desc.name, 10);
    switch (IsNumericType(t, desc.type) ? 'N' : desc.type) {
      case 'C':
        PadRight(&line, fname, ColumnWidth(desc.length));
        break;
      case 'N': {
        unsigned dec = desc.decimals;
        PadRight(&line, fname, desc.length + dec + 1 < 10 ? 11 : desc.length + dec + 1);
        break;
      }
      case 'D':
      case 'L':
        PadRight(&line, fname, 11);
        break;
      case 'M':
        PadRight(&line, fname, 512);
        break;
      default:
        break;
    }
  }
  return line + "\n\n";
}

Code Dump(DbfTable* t, const char* name) {
  Listing out(name);
  const uint32_t count = t->record_count();
  const uint32_t fields = t->field_count;
  Code code = TV_OK;
  int64_t file_size = 0;
  if (!t->file->Size(&file_size)) file_size = INT64_MAX;
  std::string line;
  std::string text;
  // The heading comes with the first record: a table without records lists
  // nothing at all.
  if (count > 0) out.Write(Heading(t));
  for (uint32_t r = 1; r <= count; ++r) {
    line.clear();
    code = ReadRecordAt(t, r);
    if (code != TV_OK) {
      out.Write("\n");
      // Past the records the file holds, nothing more can be read: stop
      // rather than list empty lines for a count a damaged header claims.
      if (t->RecordOffset(r) + t->record_length() > file_size) break;
      continue;
    }
    for (uint32_t f = 1; f <= fields; ++f) {
      const FieldDescriptor& desc = t->fields[f - 1];
      code = TV_OK;  // the field's type and width are at hand
      switch (IsNumericType(t, desc.type) ? 'N' : desc.type) {
        case 'C': {
          text.resize(size_t(desc.length) + 1);
          GetCharacter(t, desc, text.data());
          PadRight(&line, std::string_view(text.c_str()), ColumnWidth(desc.length));
          break;
        }
        case 'N': {
          double v = GetNumeric(t, desc);
          if (desc.decimals > 0) {
            AppendFixed(&line, v, desc.decimals, desc.length);
          } else {
            AppendWholeNumber(&line, v, ColumnWidth(desc.length));
          }
          break;
        }
        case 'D': {
          const DbfDate d = GetDate(t, desc);
          if (d.year <= 9999 && d.month <= 99 && d.day <= 99) {
            const char text[11] = {char('0' + d.year / 1000), char('0' + d.year / 100 % 10),
                                   char('0' + d.year / 10 % 10), char('0' + d.year % 10),
                                   '-', char('0' + d.month / 10), char('0' + d.month % 10), '-',
                                   char('0' + d.day / 10), char('0' + d.day % 10), ' '};
            line.append(text, sizeof text);
          } else {
            line += FormatDate(d, "-") + " ";
          }
          break;
        }
        case 'L':
          PadRight(&line, GetLogical(t, desc) ? "YES" : "NO", 11);
          break;
        case 'M': {
          code = ReadMemoText(t, f, &text);
          if (code != TV_OK) break;
          PadRight(&line, text, 512);
          break;
        }
        default:
          break;
      }
    }
    line += "\n";
    out.Write(line);
  }
  out.Close();
  return code;
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" uint8_t DBFDump(DbfTable* table, const char* name) noexcept {
  if (Code c = CheckTable(table)) return c;
  return Guard([&] { return Dump(table, name ? name : ""); });
}
