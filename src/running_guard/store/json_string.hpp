// JSON string bodies, read as json.loads reads them: the escapes \" \\ \/ \b \f \n \r \t and
// \uXXXX (a high and a low surrogate escape join, a lone one stays), raw control characters
// refused. Works on valid UTF-8.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

#include "cpy/ref.hpp"
#include "simd/simd.hpp"

namespace rg::store {

class StringReader {
 public:
  // The str whose body starts at `p` (after the opening quote) and ends before `end`; moves
  // `p` past the closing quote. Throws NotJson when the body is not a valid string.
  cpy::Ref read(const char*& p, const char* end);

 private:
  // Room for `count` code points in each width; contents are not kept.
  Py_UCS1* narrow_room(std::size_t count);
  Py_UCS4* wide_room(std::size_t count);

  // Decoding buffers, reused from string to string.
  std::unique_ptr<Py_UCS1[]> narrow_;
  std::unique_ptr<Py_UCS4[]> wide_;
  std::size_t narrow_capacity_ = 0;
  std::size_t wide_capacity_ = 0;
  simd::Path path_ = simd::best_path();
};

}  // namespace rg::store
