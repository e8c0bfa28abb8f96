#include "store/file_lines.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "text/utf8_text.hpp"

namespace rg::store {
namespace {

constexpr std::size_t kReadBlockSize = std::size_t{1} << 20;
constexpr std::size_t kMinimumBlock = 4096;
// Bytes after the first of a sequence or boundary that are needed to finish it.
constexpr std::size_t kLookahead = 3;

}  // namespace

FileLines::FileLines(StoreFile& file) : file_(file) {
  capacity_ = std::clamp(file.size_hint() + 1, kMinimumBlock, kReadBlockSize);
  data_.reset(static_cast<char*>(std::malloc(capacity_)));
  if (!data_) throw std::bad_alloc();
}

bool FileLines::next(const char*& begin, const char*& end, bool& valid) {
  while (true) {
    const auto* base = reinterpret_cast<const unsigned char*>(data_.get());
    // Before the end of the file, what starts in the last bytes may go on in the next block.
    const std::size_t limit = at_end_ ? filled_ : filled_ - std::min(filled_, kLookahead);
    if (scan_ < limit) {
      const text::LineEnd found = in_invalid_line_
                                      ? text::find_line_boundary(base + scan_, base + limit, base + filled_)
                                      : text::find_line_end(base + scan_, base + limit, base + filled_);
      scan_ = static_cast<std::size_t>(found.at - base);
      if (found.invalid_utf8) {
        in_invalid_line_ = true;
        ++scan_;  // the rest of the line is only searched for its end
        continue;
      }
      if (found.length > 0) {
        begin = data_.get() + line_;
        end = data_.get() + scan_;
        valid = finish_line();
        line_ = scan_ += static_cast<std::size_t>(found.length);
        return true;
      }
    }
    if (at_end_) {
      if (line_ == filled_) return false;
      begin = data_.get() + line_;
      end = data_.get() + filled_;
      valid = finish_line();
      line_ = scan_ = filled_;
      return true;
    }
    refill();
  }
}

bool FileLines::finish_line() {
  if (!in_invalid_line_) return true;
  in_invalid_line_ = false;
  ++invalid_lines_;
  return false;
}

void FileLines::refill() {
  if (line_ > 0) {
    std::memmove(data_.get(), data_.get() + line_, filled_ - line_);
    filled_ -= line_;
    scan_ -= line_;
    line_ = 0;
  }
  if (filled_ == capacity_) {
    // A line longer than the block: make room for it.
    void* grown = std::realloc(data_.get(), capacity_ * 2);
    if (grown == nullptr) throw std::bad_alloc();
    (void)data_.release();  // realloc has taken it over
    data_.reset(static_cast<char*>(grown));
    capacity_ *= 2;
  }
  const std::size_t got = file_.read_some(data_.get() + filled_, capacity_ - filled_);
  filled_ += got;
  at_end_ = got == 0;
}

}  // namespace rg::store
