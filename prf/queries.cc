// Counting, fetching, changing and deleting applications and topics.
#include <cstring>

#include "common/text.h"
#include "prf/profile.h"

using namespace talvoro;

namespace {

PrfTopic* TopicAt(PrfFile* p, uint32_t a, uint32_t t) { return &p->apps[a - 1].topics[t - 1]; }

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
  if (position == 0 || position > profile->apps.size()) return TV_ERANGE;
  if (record == nullptr) return TV_ENOTFOUND;
  AppEntry& a = profile->apps[position - 1];
  *record = a.record;
  record->topics = a.topics.empty() ? nullptr : a.topics.data();
  record->topic_count = uint32_t(a.topics.size());
  return TV_OK;
}

uint8_t PRFAPPGetActive(PrfFile* profile, const char* app, int32_t* active) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a;
  if (Code c = LookupApp(profile, app, &a)) return c;
  if (active == nullptr) return TV_ENOTFOUND;
  *active = profile->apps[a - 1].record.active;
  return TV_OK;
}

uint8_t PRFAPPPutActive(PrfFile* profile, const char* app, int32_t active) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a;
  if (Code c = LookupApp(profile, app, &a)) return c;
  profile->apps[a - 1].record.active = active;
  return TV_OK;
}

uint8_t PRFAPPDelete(PrfFile* profile, const char* app) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a;
  if (Code c = LookupApp(profile, app, &a)) return c;
  profile->apps.erase(profile->apps.begin() + (a - 1));
  return TV_OK;
}

uint8_t PRFTOPCount(PrfFile* profile, const char* app, uint32_t* count) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a;
  if (Code c = LookupApp(profile, app, &a)) return c;
  if (count == nullptr) return TV_ENOTFOUND;
  *count = uint32_t(profile->apps[a - 1].topics.size());
  return TV_OK;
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
    if (Code c = LookupApp(profile, app, &a)) return c;
    return TV_ENOTOPIC;
  }
  // The caller's name may fill its field without a terminator.
  char name[sizeof record->name + 1];
  std::string_view given = BoundedText(record->name, sizeof record->name);
  std::memcpy(name, given.data(), given.size());
  name[given.size()] = '\0';
  if (Code c = LookupTopic(profile, app, name, &a, &t)) return c;
  *record = *TopicAt(profile, a, t);
  return TV_OK;
}

uint8_t PRFTOPGetValue(PrfFile* profile, const char* app, const char* topic, char* value) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a, t;
  if (Code c = LookupTopic(profile, app, topic, &a, &t)) return c;
  if (value == nullptr) return TV_ENOTFOUND;
  const PrfTopic* rec = TopicAt(profile, a, t);
  std::string_view v = BoundedText(rec->value, sizeof rec->value);
  std::memcpy(value, v.data(), v.size());
  value[v.size()] = '\0';
  return TV_OK;
}

uint8_t PRFTOPPutValue(PrfFile* profile, const char* app, const char* topic, const char* value) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a, t;
  if (Code c = LookupTopic(profile, app, topic, &a, &t)) return c;
  if (value == nullptr) return TV_ENOTFOUND;
  PrfTopic* rec = TopicAt(profile, a, t);
  // Longer than the 261 characters a value holds: refused, nothing changed.
  if (!CopyText(rec->value, sizeof rec->value, std::string_view(value, ::strnlen(value, TV_VALUE_SIZE)))) {
    return TV_ETOOLONG;
  }
  return TV_OK;
}

uint8_t PRFTOPGetActive(PrfFile* profile, const char* app, const char* topic, int32_t* active) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a, t;
  if (Code c = LookupTopic(profile, app, topic, &a, &t)) return c;
  if (active == nullptr) return TV_ENOTFOUND;
  *active = TopicAt(profile, a, t)->active;
  return TV_OK;
}

uint8_t PRFTOPPutActive(PrfFile* profile, const char* app, const char* topic, int32_t active) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a, t;
  if (Code c = LookupTopic(profile, app, topic, &a, &t)) return c;
  TopicAt(profile, a, t)->active = active;
  return TV_OK;
}

uint8_t PRFTOPDelete(PrfFile* profile, const char* app, const char* topic) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  uint32_t a, t;
  if (Code c = LookupTopic(profile, app, topic, &a, &t)) return c;
  auto& topics = profile->apps[a - 1].topics;
  topics.erase(topics.begin() + (t - 1));
  return TV_OK;
}

}  // extern "C"
