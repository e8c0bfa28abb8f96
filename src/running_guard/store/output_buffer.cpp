/*
 * Manages the buffer's heap block with realloc and free; growing may move the bytes, so pointers
 * from an earlier `reserve` go stale.
 */
#include "store/output_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace rg::store {

OutputBuffer::~OutputBuffer() { std::free(data_); }

void OutputBuffer::grow(std::size_t extra) {
  constexpr std::size_t kInitialCapacity = 4096;
  if (extra > SIZE_MAX - size_) throw std::bad_alloc();
  const std::size_t needed = size_ + extra;
  // Doubles unless that would wrap: a full 4096 becomes 8192 for one more byte.
  std::size_t capacity = std::max(capacity_ > SIZE_MAX / 2 ? needed : capacity_ * 2, kInitialCapacity);
  capacity = std::max(capacity, needed);
  void* data = std::realloc(data_, capacity);
  // A failed realloc leaves the old block and the fields intact.
  if (data == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(data);
  capacity_ = capacity;
}

}  // namespace rg::store
