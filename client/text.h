// Text as the front doors write and read it: JSON strings, CSV cells and
// records, and names shown in messages.
#ifndef TALVORO_CLIENT_TEXT_H_
#define TALVORO_CLIENT_TEXT_H_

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

// A name as the user sees it in a message: quoted, with bytes that would be
// invisible (a byte order mark, control characters) written as \xNN.
std::string Shown(std::string_view s);

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_TEXT_H_
