// Counting, fetching, changing and deleting applications and topics.
#include <cstring>

#include "common/text.h"
#include "prf/profile.h"

using namespace talvoro;

namespace {

// Answers the exported questions about stored applications and topics and makes small changes to
// them, all on the profile's vectors in memory. Most calls go through OnApp or OnTopic, which
// check the handle, find the entry by name and run a lambda on it; the calls by position do these
// steps themselves. Positions count from 1, and the helper below turns a pair of them into a
// pointer without a range check, so both must have been validated. Errors come in a fixed order:
// handle first, then name or position, then a null output pointer.
PrfTopic* TopicAt(PrfFile* p, uint32_t a, uint32_t t) { return &p->apps[a - 1].topics[t - 1]; }

// The handle check and the application lookup, then `op` on the
// application's entry.
template <typename Op>
Code OnApp(PrfFile* p, const char* app, Op&& op) {
  if (Code c = CheckProfile(p)) return c;
  uint32_t a;
  if (Code c = LookupApp(p, app, &a)) return c;
  // The entry is passed by reference into the vector, so the operation can change it in place.
  return op(p->apps[a - 1]);
}

// The handle check and the topic lookup, then `op` on the topic.
template <typename Op>
Code OnTopic(PrfFile* p, const char* app, const char* topic, Op&& op) {
  if (Code c = CheckProfile(p)) return c;
  uint32_t a, t;
  if (Code c = LookupTopic(p, app, topic, &a, &t)) return c;
  // The operation gets the entry and the position, not the topic itself, because deleting needs
  // the vector that holds it.
  return op(p->apps[a - 1], t);
}

}  // namespace

extern "C" {

uint8_t PRFAPPCount(PrfFile* profile, uint32_t* count) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  if (count == nullptr) return TV_ENOTFOUND;
  *count = uint32_t(profile->apps.size());
  return TV_OK;
}

uint8_t PRFAPPNLocate(PrfFile* profile, uint32_t position, PrfApp* record) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  // With 3 applications, 0 and 4 are both refused; without the test for 0, position - 1 would wrap
  // around.
  if (position == 0 || position > profile->apps.size()) return TV_ERANGE;
  if (record == nullptr) return TV_ENOTFOUND;
  AppEntry& a = profile->apps[position - 1];
  *record = a.record;
  // The stored record keeps no topics, so pointer and count are filled in here. The pointer leads
  // into the profile's own vector: the caller must not free it, and adding or deleting topics, or
  // replacing or deleting the application, can make it stale.
  record->topics = a.topics.empty() ? nullptr : a.topics.data();
  record->topic_count = uint32_t(a.topics.size());
  return TV_OK;
}

uint8_t PRFAPPGetActive(PrfFile* profile, const char* app, int32_t* active) noexcept {
  return OnApp(profile, app, [&](const AppEntry& e) -> Code {
    // Tested inside the operation, so an unknown application is reported before a null pointer.
    if (active == nullptr) return TV_ENOTFOUND;
    *active = e.record.active;
    return TV_OK;
  });
}

uint8_t PRFAPPPutActive(PrfFile* profile, const char* app, int32_t active) noexcept {
  return OnApp(profile, app, [&](AppEntry& e) -> Code {
    e.record.active = active;
    return TV_OK;
  });
}

uint8_t PRFAPPDelete(PrfFile* profile, const char* app) noexcept {
  return OnApp(profile, app, [&](AppEntry& e) -> Code {
    // The entry lives in the vector, so its address minus the start gives its index. Later
    // applications move down by one: after deleting the second of 4, the old third is at position
    // 2.
    profile->apps.erase(profile->apps.begin() + (&e - profile->apps.data()));
    return TV_OK;
  });
}

uint8_t PRFTOPCount(PrfFile* profile, const char* app, uint32_t* count) noexcept {
  return OnApp(profile, app, [&](const AppEntry& e) -> Code {
    if (count == nullptr) return TV_ENOTFOUND;
    *count = uint32_t(e.topics.size());
    return TV_OK;
  });
}

uint8_t PRFTOPNLocate(PrfFile* profile, const char* app, uint32_t position, PrfTopic* record) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a;
  if (Code c = LookupApp(profile, app, &a)) return c;
  if (position == 0 || position > profile->apps[a - 1].topics.size()) return TV_ERANGE;
  if (record == nullptr) return TV_ENOTFOUND;
  *record = *TopicAt(profile, a, position);
  return TV_OK;
}

uint8_t PRFTOPLocate(PrfFile* profile, const char* app, PrfTopic* record) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a, t;
  if (record == nullptr) {
    // Without a record there is no topic name to search for, but a missing application still takes
    // precedence over TV_ENOTOPIC.
    if (Code c = LookupApp(profile, app, &a)) return c;
    return TV_ENOTOPIC;
  }
  // The caller's name may fill its field without a terminator.
  char name[sizeof record->name + 1];
  // The record is both input and output: its name selects the topic, and it is overwritten only
  // once the topic is found. The local buffer has one byte more than the field, so a completely
  // full name still gets a terminator.
  std::string_view given = BoundedText(record->name, sizeof record->name);
  std::memcpy(name, given.data(), given.size());
  name[given.size()] = '\0';
  if (Code c = LookupTopic(profile, app, name, &a, &t)) return c;
  *record = *TopicAt(profile, a, t);
  return TV_OK;
}

uint8_t PRFTOPGetValue(PrfFile* profile, const char* app, const char* topic, char* value) noexcept {
  return OnTopic(profile, app, topic, [&](const AppEntry& e, uint32_t t) -> Code {
    if (value == nullptr) return TV_ENOTFOUND;
    const PrfTopic& rec = e.topics[t - 1];
    std::string_view v = BoundedText(rec.value, sizeof rec.value);
    std::memcpy(value, v.data(), v.size());
    // No buffer size is passed in, so the caller must provide room for the text and this
    // terminator.
    value[v.size()] = '\0';
    return TV_OK;
  });
}

uint8_t PRFTOPPutValue(PrfFile* profile, const char* app, const char* topic, const char* value) noexcept {
  return OnTopic(profile, app, topic, [&](AppEntry& e, uint32_t t) -> Code {
    if (value == nullptr) return TV_ENOTFOUND;
    PrfTopic& rec = e.topics[t - 1];
    // Longer than the 261 characters a value holds: refused, nothing changed.
    if (!CopyText(rec.value, sizeof rec.value, std::string_view(value, ::strnlen(value, TV_VALUE_SIZE)))) {
      return TV_ETOOLONG;
    }
    return TV_OK;
  });
}

uint8_t PRFTOPGetActive(PrfFile* profile, const char* app, const char* topic, int32_t* active) noexcept {
  return OnTopic(profile, app, topic, [&](const AppEntry& e, uint32_t t) -> Code {
    if (active == nullptr) return TV_ENOTFOUND;
    *active = e.topics[t - 1].active;
    return TV_OK;
  });
}

uint8_t PRFTOPPutActive(PrfFile* profile, const char* app, const char* topic, int32_t active) noexcept {
  return OnTopic(profile, app, topic, [&](AppEntry& e, uint32_t t) -> Code {
    e.topics[t - 1].active = active;
    return TV_OK;
  });
}

uint8_t PRFTOPDelete(PrfFile* profile, const char* app, const char* topic) noexcept {
  return OnTopic(profile, app, topic, [&](AppEntry& e, uint32_t t) -> Code {
    // Later topics move down by one, so a caller deleting while it counts up by position must look
    // at the same position again.
    e.topics.erase(e.topics.begin() + (t - 1));
    return TV_OK;
  });
}

}  // extern "C"
