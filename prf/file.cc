// The profile text format: opening and reading a profile file, writing it
// back at close, and the plain listing of PRFDump.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock.h"
#include "common/paths.h"
#include "common/replace.h"
#include "common/text.h"
#include "prf/profile.h"

namespace talvoro {
namespace {

// A line is read into 2047 bytes at most, terminator included, as a line
// reader with that buffer does: longer lines come in pieces of 2046.
constexpr size_t kPiece = 2046;

// Cuts the text at the first occurrence of `mark`; returns its position.
char* Cut(char* text, const char* mark) {
  char* p = std::strstr(text, mark);
  if (p) *p = '\0';
  return p;
}

void Trim(std::string* s) {
  size_t b = 0, e = s->size();
  while (e > b && IsTrimSpace((*s)[e - 1])) --e;
  while (b < e && IsTrimSpace((*s)[b])) ++b;
  *s = s->substr(b, e - b);
}

// Trims blanks and tabs (IsTrimSpace) at both ends.
std::string_view TrimmedView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (e > b && IsTrimSpace(s[e - 1])) --e;
  while (b < e && IsTrimSpace(s[b])) ++b;
  return s.substr(b, e - b);
}

// Positions (from 1) by name, a-z folded to A-Z: an open-addressing table of
// each name's hash and position. Names are compared with the records they
// belong to, so that nothing is allocated per name.
class NameIndex {
 public:
  static uint64_t Hash(std::string_view name) {
    uint64_t h = 14695981039346656037ull;
    for (char c : name) h = (h ^ uint8_t(UpperAscii(c))) * 1099511628211ull;
    return h;
  }
  // The position of `name`, or 0; name_at(position) is the name stored there.
  template <typename NameAt>
  uint32_t Find(std::string_view name, uint64_t hash, const NameAt& name_at) const {
    if (slots_.empty()) return 0;
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.position == 0) return 0;
      if (s.hash == hash && EqualNoCase(name_at(s.position), name)) return s.position;
    }
  }
  // Adds a name Find did not find.
  void Add(uint64_t hash, uint32_t position) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    Place(hash, position);
    ++used_;
  }
  void Clear() {
    slots_.clear();
    used_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t position = 0;  // 0: empty
  };
  void Place(uint64_t hash, uint32_t position) {
    const size_t mask = slots_.size() - 1;
    size_t i = size_t(hash) & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = Slot{hash, position};
  }
  void Grow() {
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.position != 0) Place(s.hash, s.position);
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The name of the application at a position (from 1).
struct AppNameAt {
  const PrfFile* p;
  std::string_view operator()(uint32_t position) const {
    return BoundedText(p->apps[position - 1].record.name, TV_TEXT_SIZE);
  }
};

// While a file is read, where each application and each topic of it stands,
// by name with a-z folded to A-Z as every lookup compares them. The reader
// stores as the store operations do (a name seen again replaces its entry),
// but finds the entry through this index, so opening stays linear.
class ReaderIndex {
 public:
  // Starts from what the profile holds already; the first of equal names is
  // the one lookups find.
  explicit ReaderIndex(const PrfFile* p) : p_(p) {
    for (size_t a = 0; a < p->apps.size(); ++a) {
      const std::string_view name = AppName(uint32_t(a + 1));
      const uint64_t h = NameIndex::Hash(name);
      if (apps_.Find(name, h, AppNameAt{p_}) == 0) apps_.Add(h, uint32_t(a + 1));
      NameIndex& topics = topics_.emplace_back();
      for (size_t t = 0; t < p->apps[a].topics.size(); ++t) {
        const std::string_view topic = TopicName(a, uint32_t(t + 1));
        const uint64_t th = NameIndex::Hash(topic);
        if (topics.Find(topic, th, [&](uint32_t k) { return TopicName(a, k); }) == 0) topics.Add(th, uint32_t(t + 1));
      }
    }
  }
  // Stores an application as StoreApp(mode 1) does: a new one at the end, a
  // known one replaced whole (its topics dropped).
  void StoreApp(PrfFile* p, const PrfApp& record, size_t expected_topics) {
    AppEntry entry;
    entry.record = record;
    // Topic records are large; growing the array record by record would copy
    // each many times.
    entry.topics.reserve(expected_topics);
    const std::string_view name = BoundedText(record.name, TV_TEXT_SIZE);
    const uint64_t h = NameIndex::Hash(name);
    uint32_t at = apps_.Find(name, h, AppNameAt{p_});
    if (at == 0) {
      p->apps.push_back(std::move(entry));
      topics_.emplace_back();
      at = uint32_t(p->apps.size());
      apps_.Add(h, at);
    } else {
      p->apps[at - 1] = std::move(entry);
      topics_[at - 1].Clear();
    }
    current_ = at;
  }
  // Stores a topic as StoreTopic(mode 1) does: replaced when its application
  // has one of that name, else added at the end; written in place. False
  // when the application is unknown.
  bool StoreTopic(PrfFile* p, std::string_view app, std::string_view name, std::string_view value,
                  std::string_view comment, int32_t active) {
    // Topics mostly follow their application's line.
    uint32_t a = current_;
    if (a == 0 || !EqualNoCase(AppName(a), app)) a = apps_.Find(app, NameIndex::Hash(app), AppNameAt{p_});
    if (a == 0) return false;
    auto& topics = p->apps[a - 1].topics;
    const uint64_t h = NameIndex::Hash(name);
    const uint32_t at = topics_[a - 1].Find(name, h, [&](uint32_t k) { return TopicName(a - 1, k); });
    PrfTopic* record;
    if (at == 0) {
      record = &topics.emplace_back();  // all zeros
      topics_[a - 1].Add(h, uint32_t(topics.size()));
    } else {
      record = &topics[at - 1];
      *record = PrfTopic{};
    }
    (void)CopyText(record->name, sizeof record->name, name);
    (void)CopyText(record->value, sizeof record->value, value);
    (void)CopyText(record->comment, sizeof record->comment, comment);
    record->active = active;
    return true;
  }

 private:
  std::string_view AppName(uint32_t position) const { return AppNameAt{p_}(position); }
  std::string_view TopicName(size_t app, uint32_t position) const {
    return BoundedText(p_->apps[app].topics[position - 1].name, TV_TEXT_SIZE);
  }
  const PrfFile* p_;
  NameIndex apps_;
  std::vector<NameIndex> topics_;
  uint32_t current_ = 0;  // the application stored last
};

// How many lines after `from` until the next section line hold a '=': the
// topics that section is about to get, at most.
size_t TopicLinesAhead(const std::string& text, size_t from) {
  size_t count = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + from, end - from);
    if (line.find('[') != std::string_view::npos) break;
    if (line.find('=') != std::string_view::npos) ++count;
    from = end + 1;
  }
  return count;
}

Code ReadSection(PrfFile* p, ReaderIndex* index, char* line, std::string* current, size_t expected_topics) {
  char* bracket = std::strchr(line, '[');
  std::string comment;
  if (char* mark = std::strstr(line, "/*")) *mark = '\0';
  if (char* mark = std::strstr(line, "//")) {
    comment = mark + 2;
    Trim(&comment);
    *mark = '\0';
  }
  Cut(line, "]");
  std::string name = bracket + 1;
  Trim(&name);
  PrfApp record{};
  if (!CopyText(record.name, sizeof record.name, name) ||
      !CopyText(record.comment, sizeof record.comment, comment)) {
    return TV_ETOOLONG;
  }
  record.active = (line[0] == ';' || line[0] == '*') ? 0 : 1;
  *current = name;
  index->StoreApp(p, record, expected_topics);
  return TV_OK;
}

Code ReadTopic(PrfFile* p, ReaderIndex* index, char* line, const std::string& current) {
  std::string_view comment;
  if (std::strchr(line, '/') != nullptr) {
    if (char* mark = std::strstr(line, "/*")) *mark = '\0';
    if (char* mark = std::strstr(line, "//")) {
      comment = TrimmedView(std::string_view(mark + 2));
      *mark = '\0';
    }
  }
  // The name is the run before the first '=', the value the run after it up
  // to the line end; an empty name run leaves both empty.
  std::string_view name, value;
  char* eq = std::strchr(line, '=');
  size_t name_len = eq ? size_t(eq - line) : std::strlen(line);
  if (name_len > 0) {
    name = std::string_view(line, name_len);
    if (eq) {
      const char* v = eq + 1;
      value = std::string_view(v, std::strcspn(v, "\n"));
    }
  }
  int32_t active = 1;
  if (!name.empty() && (name[0] == ';' || name[0] == '*')) {
    active = 0;
    name.remove_prefix(1);
  }
  name = TrimmedView(name);
  value = TrimmedView(value);
  if (name.size() >= sizeof PrfTopic::name || value.size() >= sizeof PrfTopic::value ||
      comment.size() >= sizeof PrfTopic::comment) {
    return TV_ETOOLONG;
  }
  if (index->StoreTopic(p, current, name, value, comment, active)) return TV_OK;
  PrfTopic record{};
  record.active = active;
  (void)CopyText(record.name, sizeof record.name, name);
  (void)CopyText(record.value, sizeof record.value, value);
  (void)CopyText(record.comment, sizeof record.comment, comment);
  return StoreTopic(p, current.c_str(), record, 1);
}

// The whole file from where it stands.
bool ReadBytes(File* f, std::string* data) {
  char buf[65536];
  for (;;) {
    size_t got = 0;
    // A read that fails is no end of the file: what follows would be lost
    // when the profile is written back.
    if (!f->Read(buf, sizeof buf, &got)) return false;
    data->append(buf, got);
    if (got < sizeof buf) return true;
  }
}

uint64_t Fingerprint(std::string_view data) { return std::hash<std::string_view>()(data); }

Code ReadAll(PrfFile* p) {
  std::string data;
  // Shared while it is read, so that no writer in place tears it.
  const LockResult r = WaitForLock(p->file->fd(), LockKind::kShared, 0, 0);
  if (r == LockResult::kBusy) return TV_EBUSY;
  const bool locked = r == LockResult::kTaken;
  const bool read = ReadBytes(p->file.get(), &data);
  if (locked) Unlock(p->file->fd(), 0, 0);
  if (!read) return TV_EREAD;
  p->seen.present = true;
  p->seen.size = data.size();
  p->seen.fingerprint = Fingerprint(data);
  // Text mode: a CR right before a LF is dropped.
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size();) {
    const void* cr = std::memchr(data.data() + i, '\r', data.size() - i);
    const size_t at = cr ? size_t(static_cast<const char*>(cr) - data.data()) : data.size();
    text.append(data, i, at - i);
    if (at == data.size()) break;
    if (at + 1 >= data.size() || data[at + 1] != '\n') text.push_back('\r');
    i = at + 1;
  }
  ReaderIndex index(p);
  // Application records are large too: room for every section line at once.
  size_t sections = 0;
  for (size_t at = text.find('['); at != std::string::npos; at = text.find('[', text.find('\n', at) + 1)) {
    ++sections;
    if (text.find('\n', at) == std::string::npos) break;
  }
  p->apps.reserve(p->apps.size() + sections);
  std::string current;
  std::string line;
  size_t i = 0;
  while (i < text.size()) {
    const size_t limit = std::min(text.size(), i + kPiece);
    const void* newline = std::memchr(text.data() + i, '\n', limit - i);
    const size_t end = newline ? size_t(static_cast<const char*>(newline) - text.data()) + 1 : limit;
    line.assign(text, i, end - i);
    i = end;
    // The line is a C text: a zero byte ends it.
    char* l = line.data();
    Code c = TV_OK;
    if (std::strchr(l, '[')) {
      c = ReadSection(p, &index, l, &current, TopicLinesAhead(text, i));
    } else if (!current.empty() && std::strchr(l, '=')) {
      c = ReadTopic(p, &index, l, current);
    }
    if (c != TV_OK) return c;
  }
  return TV_OK;
}

std::string Render(const PrfFile* p) {
  std::string out;
  for (size_t i = 0; i < p->apps.size(); ++i) {
    const AppEntry& a = p->apps[i];
    if (i > 0) out += "\r\n";
    if (a.record.active == 0) out += ";";
    out += "[";
    out += BoundedText(a.record.name, TV_TEXT_SIZE);
    out += "]";
    if (a.record.comment[0]) {
      out += " // ";
      out += BoundedText(a.record.comment, TV_TEXT_SIZE);
    }
    out += "\r\n";
    for (const PrfTopic& t : a.topics) {
      if (t.active == 0) out += ";";
      out += BoundedText(t.name, TV_TEXT_SIZE);
      out += "=";
      out += BoundedText(t.value, TV_VALUE_SIZE);
      if (t.comment[0]) {
        out += " // ";
        out += BoundedText(t.comment, TV_TEXT_SIZE);
      }
      out += "\r\n";
    }
  }
  return out;
}

Code WriteAll(const PrfFile* p, File* f) {
  std::string out = Render(p);
  if (!f->Seek(0)) return TV_EWRITE;
  if (!out.empty() && !f->Write(out.data(), out.size())) return TV_EWRITE;
  return TV_OK;
}

Code WriteAll(PrfFile* p) { return WriteAll(p, p->file.get()); }

// Writes the profile into a new file beside the old one that then replaces
// it (common/replace.h), so a failed or interrupted close never leaves a
// half-written file. A file that may not be written is left alone (and the
// close answers 0); a directory that takes no new file gets the profile
// written in place, in one request.
// Takes the profile file for writing (exclusively, waiting at most the busy
// timeout: TV_EBUSY) and tells whether it is still what PRFOpen read
// (TV_ECONFLICT if not).
// *guard keeps the lock; it stays null when there is no file.
Code TakeUnchanged(const PrfFile* p, const std::string& target, std::unique_ptr<File>* guard) {
  *guard = File::Open(target, OpenMode::kReadWrite);
  if (!*guard) {
    // Gone since the open, or never there: only the second is ours to create.
    if (errno == ENOENT) return p->seen.present ? TV_ECONFLICT : TV_OK;
    return TV_OK;  // the writes below fail in their own way
  }
  const int fd = (*guard)->fd();
  const int64_t deadline = NowMs() + BusyTimeoutMs();
  for (int round = 0;; ++round) {
    LockResult r = TryLock(fd, LockKind::kExclusive, 0, 0);
    if (r != LockResult::kBusy) break;
    if (NowMs() >= deadline || !Backoff(round)) return TV_EBUSY;
  }
  if (!p->seen.present) return TV_ECONFLICT;  // made by another program meanwhile
  // Another close may have put a new file under the name while this one
  // waited for the lock of the old.
  if (!(*guard)->NamedBy(target)) return TV_ECONFLICT;
  std::string now;
  if (!(*guard)->Seek(0) || !ReadBytes(guard->get(), &now)) return TV_EREAD;
  if (now.size() != p->seen.size || Fingerprint(now) != p->seen.fingerprint) return TV_ECONFLICT;
  return TV_OK;
}

Code Save(PrfFile* p) {
  const std::string target = ResolveLink(p->path);
  if (!MayReplace(target)) return TV_OK;
  // Another program's changes since the open are not written over.
  std::unique_ptr<File> guard;
  if (Code c = TakeUnchanged(p, target, &guard)) return c;
  const unsigned mode = FileModeFor(target);
  std::unique_ptr<Replacement> r;
  if (Replacement::Begin(target, &r) != TV_OK) {
    p->file = File::Open(target, OpenMode::kCreate);
    if (!p->file) return TV_OK;  // the file cannot be opened: nothing is written
    Code c = WriteAll(p);
    if (!p->file->Close() && c == TV_OK) c = TV_EWRITE;
    p->file.reset();
    return c;
  }
  Code c = WriteAll(p, r->file());
  if (c == TV_OK) c = r->Commit(mode);
  // Every failure to put the profile in place is a failed write.
  return c == TV_OK ? TV_OK : TV_EWRITE;
  // The lock on the old file goes with `guard`, after the new one is in place.
}

Code OpenProfile(PrfFile** out, const char* name) {
  if (out == nullptr) return TV_OK;
  std::unique_ptr<PrfFile> p;
  try {
    p = std::make_unique<PrfFile>();
  } catch (...) {
    return TV_ENOMEM;
  }
  if (name == nullptr || std::strlen(name) > TV_PATH_MAX) {
    *out = DeadProfile();
    return TV_EOPEN;
  }
  std::memcpy(p->signature, "PRF", 4);
  Code code = Guard([&]() -> Code {
    p->path = name;
    p->file = File::Open(name, OpenMode::kRead);
    if (!p->file) {
      // A new profile: PRFClose creates the file. A file that is there but
      // cannot be read must not be replaced by an empty profile.
      if (errno == ENOENT || errno == ENOTDIR) return TV_OK;
      p->incomplete = true;
      return TV_EREAD;
    }
    Code c = ReadAll(p.get());
    p->file.reset();
    if (c != TV_OK) {
      p->incomplete = true;
      return TV_EREAD;
    }
    return TV_OK;
  });
  if (code == TV_ENOMEM && p->path.empty()) {
    *out = DeadProfile();
    return code;
  }
  if (code == TV_ENOMEM) {
    p->incomplete = true;
    code = TV_EREAD;
  }
  *out = p.release();
  return code;
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t PRFOpen(PrfFile** out, const char* name) noexcept { return OpenProfile(out, name); }

uint8_t ReadPPRF(PrfFile* profile) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  if (!profile->file) return TV_OK;
  return Guard([&] { return ReadAll(profile); });
}

uint8_t WritePPRF(PrfFile* profile) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  if (!profile->file) return TV_OK;
  return Guard([&] { return WriteAll(profile); });
}

}  // extern "C"

namespace talvoro {
namespace {

// Releases a valid profile: its signature cleared, its memory and file gone.
void Release(PrfFile* profile) {
  std::unique_ptr<PrfFile> owned(profile);
  std::memset(profile->signature, 0, sizeof profile->signature);
  profile->apps.clear();
  profile->file.reset();
}

}  // namespace
}  // namespace talvoro

extern "C" {

uint8_t PRFClose(PrfFile* profile) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  // A profile whose file could not be read whole is not written back over it.
  Code code = profile->incomplete ? Code(TV_EWRITE) : Guard([&] { return Save(profile); });
  Release(profile);
  return code;
}

uint8_t PRFDiscard(PrfFile* profile) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  Release(profile);
  return TV_OK;
}

uint8_t PRFDump(PrfFile* profile, const char* name) noexcept {
  if (Code c = CheckProfile(profile)) return c;
  if (name == nullptr) return TV_OK;
  return Guard([&]() -> Code {
    std::unique_ptr<File> f = File::Open(name, OpenMode::kCreate);
    if (!f) return TV_OK;
    std::string out;
    for (const AppEntry& a : profile->apps) {
      out += BoundedText(a.record.name, TV_TEXT_SIZE);
      out += "\r\n";
      for (const PrfTopic& t : a.topics) {
        out += "   ";
        out += BoundedText(t.name, TV_TEXT_SIZE);
        out += "=";
        out += BoundedText(t.value, TV_VALUE_SIZE);
        out += "\r\n";
      }
    }
    (void)f->Write(out.data(), out.size());
    (void)f->Close();
    return TV_OK;
  });
}

}  // extern "C"
