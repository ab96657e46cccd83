// The code page of a table's text, decided once per table for every front
// door, and its conversion to and from UTF-8.
//
// The decision, first match wins: the name the user gives (--encoding, the
// SQLite module's argument); a .cpg file beside the table; the language-
// driver id at header byte 29; otherwise UTF-8 when the table's text is
// UTF-8 (a sample of its first records and memo texts, a megabyte at most,
// holds multi-byte sequences and nothing else that is not ASCII), else cp1252,
// the code page of Windows, where most dBASE tables without an id were made
// (it reads every ISO-8859-1 text the same); the front door says so when it
// meets non-ASCII text.
#ifndef TALVORO_CLIENT_ENCODING_H_
#define TALVORO_CLIENT_ENCODING_H_

#include <memory>
#include <string>
#include <string_view>

#include "common/codepage.h"
#include "talvoro.h"

namespace talvoro::client {

namespace codepage = ::talvoro::codepage;

constexpr const char* kDefaultCodePage = "CP1252";

struct Encoding {
  std::string name;    // canonical: "CP850", "UTF-8", ...
  std::string source;  // where the decision came from, in words
  bool defaulted = false;  // nothing named a code page
  bool guessed = false;    // ... and the table's text read as UTF-8, so it is taken for UTF-8
  std::unique_ptr<codepage::Converter> converter;
};

// The .cpg file of a table: its name with the extension replaced.
std::string CpgPathFor(const std::string& table_path);

// Decides the code page of the open table at `path`. An explicit name or a
// .cpg file naming a code page the C library does not know fails with
// *error.
bool DecideEncoding(const std::string& path, DbfTable* table, const std::string& explicit_name, Encoding* out,
                    std::string* error);

// Whether `name` is a code page the front doors take (one this system
// converts, and that stores letters as other than ASCII bytes); false with
// *error saying why.
bool CheckCodePage(const std::string& name, std::string* error);

// Text of the table as UTF-8: ASCII as it is, the rest converted; *bad
// counts the bytes the code page does not define (shown as U+FFFD).
inline void ToUtf8(Encoding& e, std::string_view bytes, std::string* out, size_t* bad) {
  if (codepage::IsAscii(bytes)) {
    out->assign(bytes);
    return;
  }
  out->clear();
  e.converter->Decode(bytes, out, bad);
}

// UTF-8 text in the table's code page; false (and *refusal, "the character
// "X" (U+XXXX) has no place in CP437") for a character it cannot hold.
bool FromUtf8(Encoding& e, std::string_view text, std::string* out, std::string* refusal);

// Columns a UTF-8 text takes on a terminal (wide characters take two,
// combining marks none).
size_t DisplayWidth(std::string_view text);
// The longest start of the text that takes at most `columns` columns.
std::string_view FitWidth(std::string_view text, size_t columns);

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_ENCODING_H_
