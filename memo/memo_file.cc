// Opening a memo file, telling its kind from its header, closing it.
#include <atomic>

#include "memo/memo_file.h"

namespace talvoro {

Code MemoFile::Open(const std::string& path, bool read_only, MemoKind kind, std::unique_ptr<MemoFile>* out) {
  std::unique_ptr<File> file = File::Open(path, read_only ? OpenMode::kRead : OpenMode::kReadWrite);
  if (!file) return TV_EOPEN;
  // Texts that follow each other are read 32 KiB at a time (a jump reads a
  // page), so that most lie whole in the read window.
  file->set_cache_size(32 * 1024);
  out->reset(new MemoFile(path, std::move(file)));
  (*out)->read_only_ = read_only;
  (*out)->declared_ = kind;
  return (*out)->Attach();
}

uint64_t MemoFile::NewGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

Code MemoFile::Attach() {
  generation_ = NewGeneration();
  if (!file_->Seek(0)) return TV_ESEEK;
  if (!file_->ReadExact(header_, memo_format::kHeaderSize)) return TV_EREAD;
  block_size_ = memo_format::kDbase3BlockSize;
  if (declared_ == MemoKind::kFoxPro) {
    foxpro_ = true;
    block_size_ = memo_format::FoxBlockSize(header_);
    return TV_OK;
  }
  if (declared_ == MemoKind::kDbase4) {
    dbase4_ = true;
    block_size_ = memo_format::Dbase4BlockSize(header_);
    return TV_OK;
  }
  if (memo_format::NextFree(header_) <= 1) return TV_OK;
  if (!file_->Seek(memo_format::kHeaderSize)) return TV_ESEEK;
  uint8_t mark[sizeof memo_format::kBlockMark];
  size_t got = 0;
  if (!file_->Read(mark, sizeof mark, &got)) return TV_EREAD;
  // Too short for a block header: a dBASE III file holding a short text.
  if (got < sizeof mark) return TV_OK;
  if (memo_format::IsBlockMark(mark)) {
    dbase4_ = true;
    block_size_ = memo_format::Dbase4BlockSize(header_);
  }
  return TV_OK;
}

bool MemoFile::Close() {
  generation_ = NewGeneration();
  bool ok = file_->Close();
  file_.reset();
  return ok;
}

}  // namespace talvoro
