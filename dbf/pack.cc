// Removing deleted records for good.
//
// The packed copy is built in a new file beside the table, synced, given the
// table's permission bits and renamed over it, so that a failure or a crash
// leaves either the old table or the new one, whole. Only when the rename is
// impossible is the copy written back into the table file, and the new file
// is then kept until that copy is complete.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/paths.h"
#include "dbf/table.h"

namespace talvoro {
namespace {

// Builds the packed copy of `in` in `out`.
Code BuildPacked(File* in, File* out) {
  namespace fmt = dbf_format;
  uint8_t header[fmt::kHeaderSize];
  if (!in->Seek(0) || !out->Seek(0)) return TV_ESEEK;
  if (!in->ReadExact(header, sizeof header)) return TV_EREAD;
  const uint32_t hl = fmt::HeaderLength(header);
  const uint32_t rl = fmt::RecordLength(header);
  const uint32_t count = fmt::RecordCount(header);
  // Only a table of a version we read is packed: any other file (a memo file
  // named by mistake) would be cut down to what its first bytes seem to say.
  if (!fmt::IsReadableVersion(fmt::Version(header))) return TV_EVERSION;
  // A header length below 33 describes no table, one past the end of the
  // file no table of this file; refuse it untouched.
  int64_t size = 0;
  if (!in->Size(&size)) return TV_EREAD;
  if (hl < 33 || hl > size || (rl == 0 && count > 0)) return TV_EREAD;
  if (!out->Write(header, sizeof header)) return TV_EWRITE;
  const uint32_t n = fmt::FieldsFor(hl);
  std::vector<char> buf(std::max<size_t>(size_t(n) * fmt::kDescriptorSize, rl) + 1);
  if (n > 0) {
    if (!in->ReadExact(buf.data(), size_t(n) * fmt::kDescriptorSize)) return TV_EREAD;
    if (!out->Write(buf.data(), size_t(n) * fmt::kDescriptorSize)) return TV_EWRITE;
  }
  if (!out->Write(&fmt::kTerminator, 1)) return TV_EWRITE;
  // Header bytes beyond the terminator (tables from other writers) stay, so
  // the header length keeps matching where the records begin.
  const uint32_t extra = hl - fmt::HeaderLengthFor(n);
  if (extra > 0) {
    if (!in->Seek(int64_t(fmt::HeaderLengthFor(n)))) return TV_ESEEK;
    if (!in->ReadExact(buf.data(), extra)) return TV_EREAD;
    if (!out->Write(buf.data(), extra)) return TV_EWRITE;
  }
  uint32_t kept = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    if (!in->Seek(int64_t(hl) + int64_t(i - 1) * int64_t(rl))) return TV_ESEEK;
    if (!in->ReadExact(buf.data(), rl)) return TV_EREAD;
    if (buf[0] != fmt::kLive) continue;
    if (!out->Write(buf.data(), rl)) return TV_EWRITE;
    ++kept;
  }
  if (!out->Write(&fmt::kEndOfFile, 1)) return TV_EWRITE;
  fmt::SetRecordCount(header, kept);
  if (!out->Seek(0)) return TV_ESEEK;
  if (!out->Write(header, sizeof header)) return TV_EWRITE;
  return TV_OK;
}

// Writes the packed file back into the table file, for when it cannot be
// renamed into place. *emptied tells whether the table file was touched.
Code CopyBack(const std::string& from, const std::string& to, bool* emptied) {
  *emptied = false;
  std::unique_ptr<File> src = File::Open(from, OpenMode::kRead);
  if (!src) return TV_EOPEN;
  std::unique_ptr<File> dst = File::Open(to, OpenMode::kCreate);
  if (!dst) return TV_ECREATE;
  *emptied = true;
  std::vector<char> buf(32768);
  if (!src->Seek(0) || !dst->Seek(0)) return TV_ESEEK;
  for (;;) {
    size_t got = 0;
    if (!src->Read(buf.data(), buf.size(), &got)) return TV_EREAD;
    if (got > 0 && !dst->Write(buf.data(), got)) return TV_EWRITE;
    if (got < buf.size()) break;
  }
  if (!dst->Sync() || !dst->Close()) return TV_EWRITE;
  return TV_OK;
}

Code Pack(const char* name) {
  if (name == nullptr || std::strlen(name) > TV_PATH_MAX) return TV_EOPEN;
  // A table reached through a symbolic link is replaced where it lives.
  const std::string target = ResolveLink(name);
  std::unique_ptr<File> in = File::Open(target, OpenMode::kReadWrite);
  if (!in) return TV_EOPEN;
  struct stat st;
  if (::fstat(in->fd(), &st) != 0) return TV_EOPEN;
  std::string temp;
  std::unique_ptr<File> out = File::CreateTemp(DirName(target), BaseName(target), &temp);
  if (!out) return TV_ECREATE;
  Code code = BuildPacked(in.get(), out.get());
  if (code == TV_OK && !out->SetMode(st.st_mode)) code = TV_EWRITE;
  if (code == TV_OK && !out->Sync()) code = TV_EWRITE;
  if (!out->Close() && code == TV_OK) code = TV_EWRITE;
  (void)in->Close();
  if (code != TV_OK) {
    RemoveFile(temp);
    return code;
  }
  if (RenameFile(temp, target)) return TV_OK;
  // The packed copy stays until the table holds it whole.
  bool emptied = false;
  code = CopyBack(temp, target, &emptied);
  if (code == TV_OK || !emptied) RemoveFile(temp);
  return code;
}

}  // namespace
}  // namespace talvoro

extern "C" uint8_t DBFPack(const char* name) noexcept {
  return talvoro::Guard([&] { return talvoro::Pack(name); });
}
