// JSON text to Python objects, reading exactly what the interpreter's json.loads reads from a str:
// standard JSON plus NaN, Infinity and -Infinity; the last of duplicate members wins (at the
// first one's position); lone surrogate escapes kept; raw control characters in strings and
// any text after the value refused. Works on valid UTF-8 bytes.
#pragma once

#include <Python.h>

#include "cpy/ref.hpp"
#include "store/json_string.hpp"

namespace rg::store {

class JsonReader {
 public:
  // The value of [begin, end), valid UTF-8 holding one JSON value with optional JSON white
  // space around it; an empty handle when json.loads refuses the text (its syntax errors, its
  // integer digit limit, nesting beyond its recursion limit). Other Python failures
  // (MemoryError, say) throw PyError.
  cpy::Ref read(const char* begin, const char* end);

 private:
  cpy::Ref value();
  cpy::Ref object();
  cpy::Ref array();
  cpy::Ref text();
  cpy::Ref number();
  void skip_white_space();
  void expect(char c);
  void expect_word(const char* word, std::size_t length);

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
  StringReader strings_;
};

}  // namespace rg::store
