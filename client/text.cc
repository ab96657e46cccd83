#include "client/text.h"

#include <cstdio>

namespace talvoro::client {

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          *out += buf;
        } else {
          out->push_back(char(c));
        }
    }
  }
  out->push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

std::string CsvCell(std::string_view s, char delimiter) {
  const char specials[] = {delimiter, '"', '\r', '\n', '\0'};
  if (s.find_first_of(std::string_view(specials, 4)) == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool NextCsvRecord(std::istream& in, std::vector<std::string>* cells, char delimiter) {
  cells->clear();
  std::string cell;
  bool quoted = false, any = false, in_quotes = false;
  char c;
  while (in.get(c)) {
    any = true;
    if (in_quotes) {
      if (c == '"') {
        if (in.peek() == '"') {
          in.get(c);
          cell += '"';
        } else {
          in_quotes = false;
        }
      } else {
        cell += c;
      }
    } else if (c == '"' && cell.empty() && !quoted) {
      in_quotes = quoted = true;
    } else if (c == delimiter) {
      cells->push_back(cell);
      cell.clear();
      quoted = false;
    } else if (c == '\r' && in.peek() == '\n') {
      continue;
    } else if (c == '\n' || c == '\r') {
      cells->push_back(cell);
      return true;
    } else {
      cell += c;
    }
  }
  if (!any) return false;
  cells->push_back(cell);
  return true;
}

std::string Shown(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xEF && s.substr(i, 3) == "\xEF\xBB\xBF") {
      out += "\\xEF\\xBB\\xBF";
      i += 2;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out + "\"";
}

}  // namespace talvoro::client
