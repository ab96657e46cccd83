// File names: the memo file of a table, letter-case fallbacks, directories.
#ifndef TALVORO_COMMON_PATHS_H_
#define TALVORO_COMMON_PATHS_H_

#include <string>
#include <string_view>

namespace talvoro {

// The table name with the text after the last '.' of its last path component
// replaced by `extension` ("DBT"; in lower case when that text is); "."
// and the extension appended when that component has no '.'. Also the name
// of a production index (MDX, CDX) beside the table.
std::string MemoPathFor(std::string_view table, std::string_view extension = "DBT");

// `path` when a file of that name exists; otherwise the first entry of its
// directory whose name matches in another letter case; otherwise `path`.
std::string ResolveLetterCase(const std::string& path);

std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace talvoro

#endif  // TALVORO_COMMON_PATHS_H_
