// Reading memo texts. A text ends at its first 0x00, at its first 0x1A 0x1A,
// at the end of the file or after 65534 bytes (any length for DBFMEMNText).
// In a dBASE IV file it also ends at the length its block header gives, and
// where a block boundary holds the
// next text's block header, so a text never runs into its neighbour whether
// the writer counted the 8 header bytes in that length or not.
#include <algorithm>
#include <cstring>

#include "common/coding.h"
#include "memo/memo_file.h"

namespace talvoro {
namespace {

// Where a text is looked for: the file offset of its first byte, the block
// size whose boundaries may hold the next block header (0: none), and the
// longest it may be.
struct TextBounds {
  int64_t start;
  int64_t block;
  size_t limit;
};

enum class Scan { kEnd, kMore };

// Moves *scanned over the bytes of `buf` that surely belong to the text.
// kEnd when the text ends at *scanned; kMore when the bytes read so far do
// not decide it (more must be read, unless the file has ended).
Scan ScanText(std::string_view buf, bool eof, const TextBounds& b, size_t* scanned) {
  const char* data = buf.data();
  const size_t size = buf.size();
  size_t i = *scanned;
  Scan result = Scan::kMore;
  while (i < size) {
    // Bytes that are neither 0x00 nor 0x1A, before the limit and before the
    // next block boundary, belong to the text: skip them at once.
    size_t stop = std::min(size, b.limit);
    if (b.block != 0) {
      const int64_t r = (b.start + int64_t(i)) % b.block;
      size_t boundary = r == 0 ? i : i + size_t(b.block - r);
      if (boundary == 0) boundary = size_t(b.block);
      stop = std::min(stop, boundary);
    }
    if (i < stop) {
      // The first 0x1A, then the first 0x00 before it: the text's bytes are
      // searched twice, never the bytes after it.
      const void* mark = std::memchr(data + i, '\x1A', stop - i);
      const size_t mark_at = mark ? size_t(static_cast<const char*>(mark) - data) : stop;
      const void* zero = std::memchr(data + i, '\0', mark_at - i);
      i = zero ? size_t(static_cast<const char*>(zero) - data) : mark_at;
      if (i >= size) break;
    }
    // One byte that may end the text, looked at as a whole.
    if (i >= b.limit || data[i] == '\0') {
      result = Scan::kEnd;
      break;
    }
    if (data[i] == '\x1A') {
      if (i + 1 < size) {
        if (data[i + 1] == '\x1A') {
          result = Scan::kEnd;
          break;
        }
      } else if (!eof) {
        break;  // the next byte decides
      }
    }
    if (b.block != 0 && i > 0 && (b.start + int64_t(i)) % b.block == 0) {
      if (i + sizeof memo_format::kBlockMark <= size) {
        if (memo_format::IsBlockMark(data + i)) {
          result = Scan::kEnd;
          break;
        }
      } else if (!eof) {
        break;  // the whole mark decides
      }
    }
    ++i;
  }
  *scanned = i;
  return result;
}

}  // namespace

// A buffer this large is let go after a whole text (DBFMEMNText) was read
// into it, rather than kept for the next.
constexpr size_t kKeptBuffer = size_t(1) << 20;

Code MemoFile::ReadText(int32_t block, std::string* text, size_t most) {
  std::string_view view;
  if (Code c = ViewText(block, &view, most)) return c;
  text->assign(view);
  if (buf_.room() > kKeptBuffer) buf_.Release();
  return TV_OK;
}

// A FoxPro block: its header's length, cut at `most` and at the end of the
// file; the bytes are not looked at.
Code MemoFile::ViewFoxBlock(int64_t block_start, std::string_view* text, size_t most) {
  uint8_t head[memo_format::kFoxBlockHeaderSize];
  size_t got = 0;
  if (!file_->Seek(block_start)) return TV_ESEEK;
  if (!file_->Read(head, sizeof head, &got)) return TV_EREAD;
  if (got < sizeof head) {
    *text = std::string_view("", 0);  // no bytes, at a place callers may copy from
    return TV_OK;
  }
  const size_t want = std::min<size_t>(LoadBig32(head + 4), most);
  char one;
  size_t available = 0;
  if (const char* window = file_->Window(&one, 1, &available); window != nullptr && available >= want) {
    *text = std::string_view(window, want);
    return TV_OK;
  }
  buf_.clear();
  size_t have = 0;
  while (have < want) {
    // Grown as the bytes come, so that a length no file holds costs no more
    // than the file's bytes.
    const size_t step = std::min(want - have, std::max<size_t>(have, 64 * 1024));
    buf_.Resize(have + step, 4096);
    got = 0;
    if (!file_->Read(buf_.data() + have, step, &got)) return TV_EREAD;
    have += got;
    buf_.Resize(have, 4096);
    if (got < step) break;
  }
  *text = have == 0 ? std::string_view("", 0) : std::string_view(buf_.data(), have);
  return TV_OK;
}

Code MemoFile::ViewText(int32_t block, std::string_view* text, size_t most) {
  generation_ = NewGeneration();
  // At most this many bytes are read for one text.
  const size_t read_limit = most + 1;
  const int64_t bs = block_size_;
  if (!file_ || bs == 0 || block < 0) return TV_ESEEK;
  const int64_t block_start = int64_t(block) * bs;
  if (foxpro_) return ViewFoxBlock(block_start, text, most);
  const int64_t start = block_start + (dbase4_ ? int64_t(memo_format::kBlockHeaderSize) : 0);
  size_t limit = most;
  if (dbase4_) {
    uint8_t head[memo_format::kBlockHeaderSize];
    size_t got = 0;
    uint32_t length = 0;
    if (!file_->Seek(block_start)) return TV_ESEEK;
    if (!file_->Read(head, sizeof head, &got)) return TV_EREAD;
    if (got == sizeof head && memo_format::ParseBlockHeader(head, &length)) {
      limit = std::min<size_t>(limit, length);
    }
  }
  if (!file_->Seek(start)) return TV_ESEEK;
  const TextBounds bounds{start, dbase4_ ? bs : 0, limit};

  // Most texts lie whole in the file's read window: they are looked at
  // there, not copied out first.
  char one;
  size_t available = 0;
  if (const char* window = file_->Window(&one, 1, &available)) {
    size_t scanned = 0;
    if (ScanText(std::string_view(window, available), false, bounds, &scanned) == Scan::kEnd) {
      *text = std::string_view(window, std::min(scanned, limit));
      return TV_OK;
    }
  }

  buf_.clear();
  size_t scanned = 0;
  bool eof = false;
  size_t chunk = 2048;
  while (ScanText(std::string_view(buf_.data(), buf_.size()), eof, bounds, &scanned) == Scan::kMore &&
         scanned < limit && !eof) {
    const size_t want = std::min(chunk, read_limit - buf_.size());
    if (want == 0) {
      eof = true;
      continue;
    }
    const size_t old = buf_.size();
    buf_.Resize(old + want, 4096);
    size_t got = 0;
    if (!file_->Read(buf_.data() + old, want, &got)) return TV_EREAD;
    buf_.Resize(old + got, 4096);
    if (got < want) eof = true;
    chunk *= 2;
  }
  *text = std::string_view(buf_.data(), std::min(scanned, limit));
  return TV_OK;
}

}  // namespace talvoro
