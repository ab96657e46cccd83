// The profile reader on fuzzed bytes, then the writer and a second read: the
// file written from what was read must read back to the same profile.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/profile_text.h"
#include "fuzz/fuzz_util.h"
#include "talvoro.h"

namespace {

bool Has(const char* text, const char* mark) { return std::strstr(text, mark) != nullptr; }

// True when the writer's text for this profile reads back as the same
// profile: no text holds what the reader takes as a mark.
bool RoundTrips(PrfFile* p) {
  uint32_t apps = 0;
  PRFAPPCount(p, &apps);
  for (uint32_t i = 1; i <= apps; ++i) {
    PrfApp a;
    PRFAPPNLocate(p, i, &a);
    if (a.name[0] == '\0' || Has(a.name, "]") || Has(a.name, "//") || Has(a.name, "/*") ||
        Has(a.comment, "/*")) {
      return false;
    }
    for (uint32_t k = 0; k < a.topic_count; ++k) {
      const PrfTopic& t = a.topics[k];
      for (const char* text : {t.name, t.value, t.comment}) {
        if (Has(text, "[") || Has(text, "//") || Has(text, "/*")) return false;
      }
      if (Has(t.name, "=") || (t.name[0] == '\0' && t.value[0] != '\0')) return false;
      if (t.active && (t.name[0] == ';' || t.name[0] == '*')) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzPath("p.ini");
  WriteBytes(path, data, size);
  PrfFile* p = nullptr;
  if (PRFOpen(&p, path.c_str()) != TV_OK) {
    PRFClose(p);
    return 0;
  }
  PRFDump(p, FuzzPath("dump.txt").c_str());
  PrfTopic probe{};
  std::strcpy(probe.name, "DATA");
  PRFTOPLocate(p, "X", &probe);
  const std::string model = talvoro::client::ProfileText(p);
  const bool round_trips = RoundTrips(p);
  if (PRFClose(p) != TV_OK) abort();
  // What the writer wrote reads back as the same profile.
  if (PRFOpen(&p, path.c_str()) != TV_OK) {
    PRFClose(p);
    if (round_trips) abort();
    return 0;
  }
  if (round_trips && talvoro::client::ProfileText(p) != model) abort();
  PRFClose(p);
  return 0;
}
