// Shared by the fuzz targets: a private directory for the files of one run.
#ifndef TALVORO_FUZZ_FUZZ_UTIL_H_
#define TALVORO_FUZZ_FUZZ_UTIL_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

inline const std::string& FuzzDir() {
  static std::string dir = [] {
    char templ[] = "/tmp/talvoro-fuzz.XXXXXX";
    const char* d = mkdtemp(templ);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

inline std::string FuzzPath(const char* name) { return FuzzDir() + "/" + name; }

inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

#endif  // TALVORO_FUZZ_FUZZ_UTIL_H_
