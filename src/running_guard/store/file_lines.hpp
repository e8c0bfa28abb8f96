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
  // valid until the next call. False at the end of the file. A line holding bytes that are
  // not valid UTF-8 ends at the next line boundary as a valid one would (the boundaries are
  // whole UTF-8 sequences, which an invalid sequence never swallows); `valid` is then false.
  bool next(const char*& begin, const char*& end, bool& valid);
  // How many lines so far were not valid UTF-8.
  std::size_t invalid_lines() const { return invalid_lines_; }

 private:
  // Keeps the unfinished line, moved to the front, and reads more after it.
  void refill();
  // Ends the current line: whether it was valid UTF-8, counting it when it was not.
  bool finish_line();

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
  bool in_invalid_line_ = false;  // the current line holds an invalid sequence
  std::size_t invalid_lines_ = 0;
};

}  // namespace rg::store
