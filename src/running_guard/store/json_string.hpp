// JSON string bodies, read as json.loads reads them: the escapes \" \\ \/ \b \f \n \r \t and
// \uXXXX (a high and a low surrogate escape join, a lone one stays), raw control characters
// refused. Works on valid UTF-8. Each string is decoded straight into its str.
#pragma once

#include <Python.h>

#include <cstddef>

#include "cpy/ref.hpp"

namespace rg::store {

class StringReader {
 public:
  // The str whose body starts at `p` (after the opening quote) and ends before `end`; moves
  // `p` past the closing quote. Throws NotJson when the body is not a valid string.
  cpy::Ref read(const char*& p, const char* end);

 private:
  // Code points a decoded string has room for at first (or fewer, as the text bounds them).
  static constexpr std::size_t kFirstCapacity = 1 << 16;
};

}  // namespace rg::store
