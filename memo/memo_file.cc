// Opening a memo file, telling its kind from its header, closing it.
#include "memo/memo_file.h"

namespace talvoro {

Code MemoFile::Open(const std::string& path, bool read_only, bool dbase4, std::unique_ptr<MemoFile>* out) {
  std::unique_ptr<File> file = File::Open(path, read_only ? OpenMode::kRead : OpenMode::kReadWrite);
  if (!file) return TV_EOPEN;
  // Texts are read a few blocks at a time, not in table-sized windows.
  file->set_cache_size(8 * 1024);
  out->reset(new MemoFile(path, std::move(file)));
  (*out)->read_only_ = read_only;
  (*out)->declared_dbase4_ = dbase4;
  return (*out)->Attach();
}

Code MemoFile::Attach() {
  if (!file_->Seek(0)) return TV_ESEEK;
  if (!file_->ReadExact(header_, memo_format::kHeaderSize)) return TV_EREAD;
  block_size_ = memo_format::kDbase3BlockSize;
  if (declared_dbase4_) {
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
  bool ok = file_->Close();
  file_.reset();
  return ok;
}

}  // namespace talvoro
