// The profile model: handle check, name lookups and the two store operations
// through which every application and topic enters a profile.
#include <cstring>

#include "common/text.h"
#include "prf/profile.h"

namespace talvoro {

// Holds the rules by which a profile in memory is checked, searched and changed. The exported
// calls take a handle and pass it to the lookups, which compare names without regard to case and
// give positions counted from 1, or to the store functions, which validate a record in full before
// they touch the application list. The lookups and stores do not check the handle themselves, so a
// caller must do that first. The function below returns one shared static profile whose signature
// stays empty unless something writes to it, so CheckProfile answers TV_EBADPROFILE for it.
PrfFile* DeadProfile() {
  static PrfFile dead;
  return &dead;
}

Code CheckProfile(const PrfFile* p) {
  if (p == nullptr) return TV_ENULLPROFILE;
  // The comparison takes in the terminator, so "PRF" passes and "PRFX" does not.
  if (std::strncmp(p->signature, "PRF", sizeof p->signature) != 0) return TV_EBADPROFILE;
  return TV_OK;
}

Code LookupApp(const PrfFile* p, const char* app, uint32_t* position) {
  if (app == nullptr) return TV_ENOAPP;
  for (size_t i = 0; i < p->apps.size(); ++i) {
    if (EqualNoCase(app, BoundedText(p->apps[i].record.name, TV_TEXT_SIZE))) {
      // Written on a match only; the first application gets 1, so callers subtract 1 to index the
      // vector.
      if (position) *position = uint32_t(i + 1);
      return TV_OK;
    }
  }
  return TV_ENOAPP;
}

Code LookupTopic(const PrfFile* p, const char* app, const char* topic, uint32_t* app_position,
                 uint32_t* topic_position) {
  uint32_t a;
  if (Code c = LookupApp(p, app, &a)) return c;
  // Set before the topic is searched, so it holds even when the result is TV_ENOTOPIC; StoreTopic
  // relies on this to add a topic.
  if (app_position) *app_position = a;
  if (topic == nullptr) return TV_ENOTOPIC;
  const auto& topics = p->apps[a - 1].topics;
  for (size_t i = 0; i < topics.size(); ++i) {
    if (EqualNoCase(topic, BoundedText(topics[i].name, TV_TEXT_SIZE))) {
      if (topic_position) *topic_position = uint32_t(i + 1);
      return TV_OK;
    }
  }
  return TV_ENOTOPIC;
}

namespace {

// Only the terminators matter here; the text put in s is discarded.
bool TopicFits(const PrfTopic& t) {
  std::string_view s;
  return FieldText(t.comment, sizeof t.comment, &s) && FieldText(t.name, sizeof t.name, &s) &&
         FieldText(t.value, sizeof t.value, &s);
}

}  // namespace

Code StoreApp(PrfFile* p, const PrfApp& record, uint8_t mode) {
  // Mode 0 adds only, 1 adds or replaces, 2 replaces only; a higher mode does nothing and
  // succeeds.
  if (mode > 2) return TV_OK;
  std::string_view s;
  if (!FieldText(record.name, sizeof record.name, &s) ||
      !FieldText(record.comment, sizeof record.comment, &s)) {
    return TV_ETOOLONG;
  }
  if (record.topic_count > 0 && record.topics == nullptr) return TV_ENOTFOUND;
  for (uint32_t i = 0; i < record.topic_count; ++i) {
    if (!TopicFits(record.topics[i])) return TV_ETOOLONG;
  }
  uint32_t pos = 0;
  // The name is known to be terminated by now, so it can be passed on as a C string.
  const bool exists = LookupApp(p, record.name, &pos) == TV_OK;
  if (mode == 0 && exists) return TV_EAPPEXISTS;
  if (mode == 2 && !exists) return TV_ENOAPP;
  // Copy first: the caller's topics may be this very application's array.
  AppEntry entry;
  entry.record = record;
  // The entry's own vector holds the topics, so the caller's pointer and count are not kept.
  entry.record.topics = nullptr;
  entry.record.topic_count = 0;
  entry.topics.assign(record.topics, record.topics + record.topic_count);
  if (exists) {
    // The whole entry is replaced at its old position and topics are not merged: storing 2 topics
    // over 5 leaves 2.
    p->apps[pos - 1] = std::move(entry);
  } else {
    p->apps.push_back(std::move(entry));
  }
  return TV_OK;
}

Code StoreTopic(PrfFile* p, const char* app, const PrfTopic& record, uint8_t mode) {
  if (mode > 2) return TV_OK;
  if (!TopicFits(record)) return TV_ETOOLONG;
  uint32_t a = 0, t = 0;
  Code found = LookupTopic(p, app, record.name, &a, &t);
  if (found == TV_ENOAPP) {
    if (mode != 1) return TV_ENOAPP;
    // A null name also comes back as TV_ENOAPP, and no application can be created from it.
    if (app == nullptr) return TV_ENOAPP;
    AppEntry entry;
    if (!CopyText(entry.record.name, sizeof entry.record.name, app)) return TV_ETOOLONG;
    entry.topics.push_back(record);
    p->apps.push_back(std::move(entry));
    return TV_OK;
  }
  // The result is now TV_OK or TV_ENOTOPIC, and in both cases a was set.
  auto& topics = p->apps[a - 1].topics;
  if (found == TV_OK) {
    if (mode == 0) return TV_ETOPICEXISTS;
    topics[t - 1] = record;
    return TV_OK;
  }
  if (mode == 2) return TV_ENOTOPIC;
  topics.push_back(record);
  return TV_OK;
}

}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t CheckPPRF(PrfFile* profile) noexcept { return CheckProfile(profile); }

uint8_t FindApplication(PrfFile* profile, const char* app, uint32_t* position) noexcept {
  if (profile == nullptr) return TV_ENOAPP;
  return LookupApp(profile, app, position);
}

uint8_t FindTopic(PrfFile* profile, const char* app, const char* topic, uint32_t* app_position,
                  uint32_t* topic_position) noexcept {
  if (profile == nullptr) return TV_ENOAPP;
  return LookupTopic(profile, app, topic, app_position, topic_position);
}

uint8_t PRFAPPReplace(PrfFile* profile, const PrfApp* record, uint8_t mode) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  // A null record must not hide the rule that a mode above 2 succeeds without doing anything.
  if (record == nullptr) return mode > 2 ? TV_OK : TV_ENOTFOUND;
  // Storing allocates and may throw, and an exception leaving this noexcept function would end the
  // process.
  return Guard([&] { return StoreApp(profile, *record, mode); });
}

uint8_t PRFTOPReplace(PrfFile* profile, const char* app, const PrfTopic* record, uint8_t mode) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  if (record == nullptr) return mode > 2 ? TV_OK : TV_ENOTFOUND;
  return Guard([&] { return StoreTopic(profile, app, *record, mode); });
}

}  // extern "C"
