/*
 * Writes a profile's applications, each followed by its topics, into one string in the library's
 * order, with a semicolon before inactive ones.
 */
#include "client/profile_text.h"

namespace talvoro::client {

std::string ProfileText(PrfFile* p) {
  std::string out;
  uint32_t apps = 0;
  PRFAPPCount(p, &apps);
  for (uint32_t i = 1; i <= apps; ++i) {
    PrfApp a;
    // Applications count from 1, while the topics below count from 0.
    if (PRFAPPNLocate(p, i, &a) != TV_OK) continue;
    out += std::string(a.active ? "[" : ";[") + a.name + "]" + a.comment + "\n";
    for (uint32_t k = 0; k < a.topic_count; ++k) {
      const PrfTopic& tp = a.topics[k];
      out += std::string(tp.active ? " " : " ;") + tp.name + "=" + tp.value + "//" + tp.comment + "\n";
    }
  }
  return out;
}

}  // namespace talvoro::client
