/*
 * Derives file names from a table's path and finds files whose names differ only in letter case.
 * The path helpers work on the text alone; ResolveLetterCase also consults the file system, using
 * DirName and BaseName to split the path.
 */
#include "common/paths.h"

#include <vector>

#include "common/file.h"

#include "common/text.h"

namespace talvoro {

std::string MemoPathFor(std::string_view table, std::string_view extension) {
  size_t slash = table.find_last_of('/');
  size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = table.find_last_of('.');
  // A dot before the last slash belongs to a directory: "v1.2/x" with "dbt" becomes "v1.2/x.dbt".
  if (dot == std::string_view::npos || dot < base) return std::string(table) + "." + std::string(extension);
  // The memo extension takes the letter case of the table's: other tools
  // look for "x.dbt" beside "x.dbf".
  const std::string_view ext = table.substr(dot + 1);
  bool lower = false, upper = false;
  for (char c : ext) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  std::string wanted(extension);
  // Only an all-lowercase extension lowers the memo's; "Dbf" or "DBF" leaves it as passed in.
  if (lower && !upper) {
    for (char& c : wanted) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return std::string(table.substr(0, dot + 1)) + wanted;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ResolveLetterCase(const std::string& path) {
  // An exact match wins before the directory is listed; otherwise the first match in listing order
  // is taken.
  if (PathExists(path)) return path;
  const std::string dir = DirName(path);
  const std::string base = BaseName(path);
  std::vector<std::string> names;
  if (!ListDirectory(dir, &names)) return path;
  for (const std::string& name : names) {
    if (EqualNoCase(name, base)) return path.find('/') == std::string::npos ? name : dir + "/" + name;
  }
  return path;
}

}  // namespace talvoro
