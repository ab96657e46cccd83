// Replacing a file whole: the new contents are written to a new file beside
// the old one, synced, and put in its place, so that a failure or a crash
// leaves the old file or the new one, never part of either. Table creation,
// pack and profile close all replace files this way.
#ifndef TALVORO_COMMON_REPLACE_H_
#define TALVORO_COMMON_REPLACE_H_

#include <memory>
#include <string>

#include "common/codes.h"
#include "common/file.h"

namespace talvoro {

class Replacement {
 public:
  // Makes the new file beside `target`; a symbolic link at `target` is
  // followed, so the file it points to is replaced. 2 when a file exists
  // there that may not be written, or no new file can be made beside it.
  [[nodiscard]] static Code Begin(const std::string& target, std::unique_ptr<Replacement>* out);

  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  File* file() { return file_.get(); }
  const std::string& target() const { return target_; }

  // Gives the new file the permission bits `mode`, syncs and closes it, and
  // renames it over the target (then syncs the directory). When the rename
  // is impossible, the new file is copied over the target and kept until the
  // copy is whole. 6 when the new file cannot be written or synced; when
  // neither the rename nor the copy works, the copy's code: 3 (the new file
  // cannot be read back), 2 (the target cannot be opened), 5 or 6.
  [[nodiscard]] Code Commit(unsigned mode);

 private:
  Replacement(std::string target, std::string temp, std::unique_ptr<File> file)
      : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}

  std::string target_;
  std::string temp_;
  std::unique_ptr<File> file_;
  bool keep_temp_ = false;
};

}  // namespace talvoro

#endif  // TALVORO_COMMON_REPLACE_H_
