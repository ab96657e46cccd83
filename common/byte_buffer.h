// A byte buffer that grows by doubling and keeps its room when emptied, so
// that a buffer used over and over allocates rarely; new room is not zeroed
// first.
#ifndef TALVORO_COMMON_BYTE_BUFFER_H_
#define TALVORO_COMMON_BYTE_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace talvoro {

class ByteBuffer {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t room() const { return room_; }
  const char* data() const { return data_.get(); }
  char* data() { return data_.get(); }
  void clear() { size_ = 0; }
  // Gives the room back.
  void Release() {
    data_.reset();
    size_ = 0;
    room_ = 0;
  }
  // Makes it `size` bytes long, keeping what it holds; room comes in
  // doublings from `first` bytes.
  void Resize(size_t size, size_t first) {
    if (size > room_) {
      size_t room = std::max(room_ * 2, first);
      while (room < size) room *= 2;
      auto grown = std::make_unique_for_overwrite<char[]>(room);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      room_ = room;
    }
    size_ = size;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t room_ = 0;
};

}  // namespace talvoro

#endif  // TALVORO_COMMON_BYTE_BUFFER_H_
