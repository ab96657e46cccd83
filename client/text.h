// Text as the front doors write and read it: JSON strings, CSV cells and
// records, and names shown in messages.
#ifndef TALVORO_CLIENT_TEXT_H_
#define TALVORO_CLIENT_TEXT_H_

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro::client {

// A JSON string: '"' and '\' escaped, LF, CR and tab as \n, \r, \t, other
// control characters as \u00XX.
void AppendJsonString(std::string* out, std::string_view s);
std::string JsonString(std::string_view s);

// An RFC 4180 cell: quoted (quotes doubled) when it holds the delimiter, a
// quote, CR or LF.
std::string CsvCell(std::string_view s, char delimiter = ',');
void AppendCsvCell(std::string* out, std::string_view s, char delimiter = ',');

// Reads one RFC 4180 record: quoted cells may hold delimiters, quotes and
// line ends; LF, CR LF or a lone CR ends a record. False at the end.
bool NextCsvRecord(std::istream& in, std::vector<std::string>* cells, char delimiter = ',');

// The same records read from a file a buffer at a time: lines without quotes
// are cut at their delimiters where they lie, the others go byte by byte.
class CsvReader {
 public:
  CsvReader(std::FILE* file, char delimiter);
  // The next record's cells, valid until the next call; false at the end
  // (and when reading failed: see failed()).
  bool Next(std::vector<std::string_view>* cells);
  bool failed() const { return failed_; }
  // Cells longer than `bytes` stop the reading (Next answers false and
  // too_long() true), so that a huge cell is never held whole.
  void set_max_cell(size_t bytes) { max_cell_ = bytes; }
  bool too_long() const { return too_long_; }
  // Bytes one at a time, for quoted cells.
  bool Get(char* c);
  int Peek();

 private:
  bool Fill();  // more bytes behind the unread ones; false at the end
  static constexpr size_t kPiece = size_t(1) << 20;
  std::FILE* file_;
  char delimiter_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes
  bool eof_ = false, failed_ = false, too_long_ = false;
  size_t max_cell_ = SIZE_MAX;
  std::vector<std::string> slow_;
};

// A name as the user sees it in a message: quoted, with bytes that would be
// invisible (a byte order mark, control characters) written as \xNN.
std::string Shown(std::string_view s);

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_TEXT_H_
