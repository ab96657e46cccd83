// A memo file: its file, its header, its kind and block size. A table handle
// owns one when the table has memo fields; nothing here knows of tables.
#ifndef TALVORO_MEMO_MEMO_FILE_H_
#define TALVORO_MEMO_MEMO_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/codes.h"
#include "common/file.h"
#include "memo/format.h"

namespace talvoro {

// What a memo file's blocks hold: dBASE III texts ended by marks, dBASE IV
// blocks with a header, FoxPro blocks with a type and a length.
enum class MemoKind : uint8_t { kGuess, kDbase4, kFoxPro };

class MemoFile {
 public:
  // Opens `path` (for reading and writing, or for reading only) and reads its
  // header: TV_EOPEN when it cannot be opened, then the codes of Attach. A file the
  // table declares dBASE IV or FoxPro (`kind`) is taken as such whatever its
  // first block holds; kGuess tells dBASE III from dBASE IV. *out holds the
  // file whenever it was opened.
  [[nodiscard]] static Code Open(const std::string& path, bool read_only, MemoKind kind,
                                 std::unique_ptr<MemoFile>* out);

  // Reads the header again and decides the kind: a file whose next free
  // block is above 1 and whose byte 512 begins a block header is dBASE IV,
  // with the block size of bytes 20-21; otherwise 512-byte blocks. A file too
  // short to hold a block header at byte 512 is dBASE III. TV_ESEEK or
  // TV_EREAD when the header cannot be read. Once taken for dBASE IV, a file stays so.
  [[nodiscard]] Code Attach();

  // The text at `block`. It ends at the first 0x00, at the first 0x1A 0x1A,
  // at the end of the file or after `most` bytes (65534 unless asked); in a
  // dBASE IV file also at the length its block header gives and where a
  // block boundary holds the next block header. TV_ESEEK when the block
  // cannot be reached (a negative block, a block size of 0), TV_EREAD when a
  // read fails.
  [[nodiscard]] Code ReadText(int32_t block, std::string* text, size_t most = memo_format::kMaxText);
  // The same text as a view of this file's buffers (its read window, or
  // its own), valid while generation() stays as it was: it moves with every
  // call that reaches the file (a text read or appended, the header read,
  // a sync, the close).
  [[nodiscard]] Code ViewText(int32_t block, std::string_view* text, size_t most = memo_format::kMaxText);
  uint64_t generation() const { return generation_; }

  // Appends a text at the end of the file rounded up to a whole block and
  // brings the header's next free block up to date; *block receives the
  // block it begins at. A FoxPro block takes `fox_type` (1 text, 0 picture).
  // TV_EWRITE for an empty text or a failed write, TV_ESEEK when the end
  // cannot be reached. On failure the header in memory is unchanged.
  [[nodiscard]] Code AppendText(std::string_view text, uint32_t* block, uint32_t fox_type = 1);
  bool read_only() const { return read_only_; }

  // Flushes and closes; false when buffered writes could not be made.
  bool Close();
  // Flushes and makes the file durable.
  [[nodiscard]] bool Sync() {
    generation_ = NewGeneration();  // the file's read window goes
    return file_ && file_->Sync();
  }

  bool dbase4() const { return dbase4_; }
  bool foxpro() const { return foxpro_; }
  uint32_t block_size() const { return block_size_; }
  uint32_t next_free() const {
    return foxpro_ ? memo_format::FoxNextFree(header_) : memo_format::NextFree(header_);
  }
  const std::string& path() const { return path_; }

 private:
  MemoFile(std::string path, std::unique_ptr<File> file) : path_(std::move(path)), file_(std::move(file)) {}

  Code ViewFoxBlock(int64_t block_start, std::string_view* text, size_t most);

  std::string path_;
  std::unique_ptr<File> file_;
  uint8_t header_[memo_format::kHeaderSize] = {};
  bool dbase4_ = false;
  bool foxpro_ = false;
  MemoKind declared_ = MemoKind::kGuess;
  bool read_only_ = false;
  uint32_t block_size_ = 0;
  // The last text read, and the bytes read around it: kept, so that the
  // next read needs no allocation (and no zeros written first).
  ByteBuffer buf_;
  // Unique among all memo files of the program, so that a view taken from
  // a file since closed never passes for one of its successor.
  static uint64_t NewGeneration();
  uint64_t generation_ = NewGeneration();
};

}  // namespace talvoro

#endif  // TALVORO_MEMO_MEMO_FILE_H_
