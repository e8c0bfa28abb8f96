// One growable byte buffer for the writer's output; growing is the rare, out-of-line path.
#pragma once

#include <cstddef>
#include <cstring>

namespace rg::store {

class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer();

  // Room for `extra` more bytes; returns where they go. Commit them with `advance_to`.
  char* reserve(std::size_t extra) {
    if (capacity_ - size_ < extra) grow(extra);
    return data_ + size_;
  }
  // Marks everything up to `end` (inside the reserved room) as written.
  void advance_to(char* end) { size_ = static_cast<std::size_t>(end - data_); }

  void append(const char* text, std::size_t length) {
    std::memcpy(reserve(length), text, length);
    size_ += length;
  }
  void push(char c) {
    *reserve(1) = c;
    ++size_;
  }

  // Forgets the contents, keeping the memory.
  void clear() { size_ = 0; }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Bytes that fit before the buffer must grow.
  std::size_t room() const { return capacity_ - size_; }

 private:
  // Enlarges the buffer geometrically; throws std::bad_alloc when memory runs out.
  void grow(std::size_t extra);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace rg::store
