// The profile command: list, get, set, delete, activate, deactivate.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "tools/cli.h"

namespace talvoro::cli {

using namespace talvoro::client;
namespace {

// ---- profile --------------------------------------------------------------

class Profile {
 public:
  // A profile opened only to be read is released without being written back.
  Profile(std::string path, bool read_only) : path_(std::move(path)) {
    struct stat st;
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) Fail(path_ + ": " + Unusable(path_, false));
    if (read_only && !exists) Fail(path_ + ": " + Unusable(path_, false));
    uint8_t code = PRFOpen(&p_, path_.c_str());
    if (code != TV_OK) {
      PRFDiscard(p_);
      p_ = nullptr;
      Fail(path_ + ": cannot be read whole (" + Explain(code) + "); it was left unchanged");
    }
  }
  ~Profile() {
    if (p_) PRFDiscard(p_);
  }
  PrfFile* get() { return p_; }
  // Writes the profile back and proves the file now holds it: the library
  // leaves a file it may not write as it was and still answers 0.
  // False when another program changed the file since it was opened: the
  // caller makes its change again on a fresh open.
  bool Save() {
    const std::string want = ProfileText(p_);
    uint8_t code = PRFClose(p_);
    p_ = nullptr;
    if (code == TV_ECONFLICT) return false;
    Check(code, path_);
    PrfFile* again = nullptr;
    std::string have;
    if (PRFOpen(&again, path_.c_str()) == TV_OK) have = ProfileText(again);
    PRFDiscard(again);
    if (have != want) {
      Fail(path_ + ": the change did not reach the file (" +
           (::access(path_.c_str(), W_OK) != 0 ? std::string("permission denied") : "it was changed meanwhile") +
           ")");
    }
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  PrfFile* p_ = nullptr;
};

}  // namespace

int ProfileCommand(const std::string& path, const std::string& action, const std::vector<std::string>& args) {
  auto need = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) Fail("profile " + action + ": wrong number of arguments (see --help)");
  };
  if (action == "list") {
    need(0, 0);
    Profile p(path, true);
    uint32_t apps = 0;
    PRFAPPCount(p.get(), &apps);
    for (uint32_t i = 1; i <= apps; ++i) {
      PrfApp a;
      PRFAPPNLocate(p.get(), i, &a);
      std::printf("%s[%s]%s%s\n", a.active ? "" : ";", a.name, a.comment[0] ? " // " : "", a.comment);
      for (uint32_t k = 0; k < a.topic_count; ++k) {
        const PrfTopic& tp = a.topics[k];
        std::printf("  %s%s=%s%s%s\n", tp.active ? "" : ";", tp.name, tp.value, tp.comment[0] ? " // " : "", tp.comment);
      }
    }
    return 0;
  }
  if (action == "get") {
    need(2, 2);
    Profile p(path, true);
    char value[TV_VALUE_SIZE];
    Check(PRFTOPGetValue(p.get(), args[0].c_str(), args[1].c_str(), value), path + ": [" + args[0] + "] " + args[1]);
    std::printf("%s\n", value);
    return 0;
  }
  // An edit made while another program changed the file is made again on
  // what that program wrote, so that neither change is lost.
  auto edit = [&](const std::function<void(Profile&)>& change) -> int {
    for (int attempt = 0; attempt < 100; ++attempt) {
      Profile p(path, false);
      change(p);
      if (p.Save()) return 0;
    }
    Fail(path + ": " + Explain(TV_ECONFLICT) + " (100 times in a row)");
  };
  if (action == "set") {
    need(3, 3);
    if (args[1].size() > 260 || args[2].size() > 261) Fail(path + ": name or value too long");
    return edit([&](Profile& p) {
      PrfTopic tp{};
      uint32_t a = 0, k = 0;
      if (FindTopic(p.get(), args[0].c_str(), args[1].c_str(), &a, &k) == TV_OK) {
        Check(PRFTOPNLocate(p.get(), args[0].c_str(), k, &tp), path);
      } else {
        tp.active = 1;
        std::strcpy(tp.name, args[1].c_str());
      }
      std::strcpy(tp.value, args[2].c_str());
      uint32_t pos;
      bool new_app = FindApplication(p.get(), args[0].c_str(), &pos) != TV_OK;
      Check(PRFTOPReplace(p.get(), args[0].c_str(), &tp, 1), path + ": [" + args[0] + "] " + args[1]);
      if (new_app) PRFAPPPutActive(p.get(), args[0].c_str(), 1);
    });
  }
  if (action == "delete") {
    need(1, 2);
    return edit([&](Profile& p) {
      Check(args.size() == 1 ? PRFAPPDelete(p.get(), args[0].c_str())
                             : PRFTOPDelete(p.get(), args[0].c_str(), args[1].c_str()),
            path + ": [" + args[0] + "]" + (args.size() > 1 ? " " + args[1] : ""));
    });
  }
  if (action == "activate" || action == "deactivate") {
    need(1, 2);
    int32_t flag = action == "activate" ? 1 : 0;
    return edit([&](Profile& p) {
      Check(args.size() == 1 ? PRFAPPPutActive(p.get(), args[0].c_str(), flag)
                             : PRFTOPPutActive(p.get(), args[0].c_str(), args[1].c_str(), flag),
            path + ": [" + args[0] + "]" + (args.size() > 1 ? " " + args[1] : ""));
    });
  }
  Fail("profile: unknown action \"" + action + "\" (list, get, set, delete, activate, deactivate)");
}

}  // namespace talvoro::cli
