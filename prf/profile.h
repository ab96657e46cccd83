// The profile handle: applications and their topics, held in memory between
// open and close.
#ifndef TALVORO_PRF_PROFILE_H_
#define TALVORO_PRF_PROFILE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/codes.h"
#include "common/file.h"
#include "talvoro.h"

namespace talvoro {

struct AppEntry {
  PrfApp record{};  // name, comment and active; its topics pointer is not used
  std::vector<PrfTopic> topics;
};

}  // namespace talvoro

struct PrfFile {
  char signature[8] = {};  // "PRF" while valid
  std::string path;
  std::unique_ptr<talvoro::File> file;  // open only while reading or writing
  std::vector<talvoro::AppEntry> apps;
  // The reader stopped before the end of the file: closing must not replace
  // the file with the part that was read.
  bool incomplete = false;
  // What PRFOpen read, so that PRFClose can tell whether another program
  // changed the file since.
  struct {
    bool present = false;
    uint64_t size = 0;
    uint64_t fingerprint = 0;
  } seen;
};

namespace talvoro {

PrfFile* DeadProfile();
[[nodiscard]] Code CheckProfile(const PrfFile* p);
[[nodiscard]] Code LookupApp(const PrfFile* p, const char* app, uint32_t* position);
[[nodiscard]] Code LookupTopic(const PrfFile* p, const char* app, const char* topic, uint32_t* app_position,
                 uint32_t* topic_position);
[[nodiscard]] Code StoreApp(PrfFile* p, const PrfApp& record, uint8_t mode);
[[nodiscard]] Code StoreTopic(PrfFile* p, const char* app, const PrfTopic& record, uint8_t mode);

// The text of a fixed field, or false when it lacks its terminator.
inline bool FieldText(const char* field, size_t cap, std::string_view* text) {
  size_t n = ::strnlen(field, cap);
  if (n == cap) return false;
  *text = std::string_view(field, n);
  return true;
}

}  // namespace talvoro

#endif  // TALVORO_PRF_PROFILE_H_
