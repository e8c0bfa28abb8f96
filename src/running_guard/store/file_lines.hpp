// The lines of the store file, read block by block so that memory stays bounded by the
// longest line rather than the file, each checked to be valid UTF-8 on the way.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "store/store_files.hpp"

namespace rg::store {

class FileLines {
 public:
  explicit FileLines(StoreFile& file);

  // Sets [begin, end) to the next line, split as str.splitlines splits (line end excluded);
  // valid until the next call. False at the end of the file, or at the first line that is not
  // valid UTF-8 (then found_invalid_utf8() says so).
  bool next(const char*& begin, const char*& end);
  bool found_invalid_utf8() const { return invalid_utf8_; }

 private:
  // Keeps the unfinished line, moved to the front, and reads more after it.
  void refill();

  struct Free {
    void operator()(char* data) const { std::free(data); }
  };
  StoreFile& file_;
  std::unique_ptr<char, Free> data_;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;  // bytes held
  std::size_t line_ = 0;    // start of the current line
  std::size_t scan_ = 0;    // where the search for its end goes on
  bool at_end_ = false;
  bool invalid_utf8_ = false;
};

}  // namespace rg::store
