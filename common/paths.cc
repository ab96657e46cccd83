#include "common/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "common/text.h"

namespace talvoro {

std::string MemoPathFor(std::string_view table) {
  size_t slash = table.find_last_of('/');
  size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = table.find_last_of('.');
  if (dot == std::string_view::npos || dot < base) return std::string(table) + ".DBT";
  return std::string(table.substr(0, dot + 1)) + "DBT";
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
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  std::string dir = DirName(path);
  std::string base = BaseName(path);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return path;
  while (struct dirent* e = ::readdir(d.get())) {
    if (EqualNoCase(e->d_name, base)) {
      return path.find('/') == std::string::npos ? std::string(e->d_name)
                                                  : dir + "/" + e->d_name;
    }
  }
  return path;
}

void LocalDate(int* year, int* month, int* day) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  *year = tm.tm_year + 1900;
  *month = tm.tm_mon + 1;
  *day = tm.tm_mday;
}

}  // namespace talvoro
