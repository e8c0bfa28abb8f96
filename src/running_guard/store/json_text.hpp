// JSON text built in two steps: the writer converts and checks every value first, keeping
// the bytes of everything but long texts; the long texts, which are immutable, are kept by
// reference and escaped only while the text is streamed out through a chunk of bounded size.
// So the text of a large store never exists whole in memory, and nothing that streaming
// reads can change once the values have been converted. Long enough wide texts are escaped
// chunks ahead on helper threads, while the chunk before is being passed on (written).
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "cpy/ref.hpp"
#include "store/output_buffer.hpp"

namespace rg::store {

class JsonText {
 public:
  // Receives the streamed text, one piece at a time.
  using Put = std::function<void(const char* data, std::size_t size)>;

  // The bytes written so far, for the writer to append to.
  OutputBuffer& bytes() { return bytes_; }
  // Appends `str` (a ready Python text) quoted and escaped as the interpreter's json writes it.
  void append_text(PyObject* str);
  // Passes the whole text to `put` in order, in pieces of at most one chunk.
  void stream(const Put& put);

 private:
  // A long text and the offset in `bytes_` where its escaped form goes.
  struct LongText {
    std::size_t at;
    cpy::Ref text;
  };

  OutputBuffer bytes_;
  std::vector<LongText> long_texts_;
  std::size_t wide_units_ = 0;  // the code units of the long texts of 2 and 4 bytes
  OutputBuffer chunk_;          // reserved with the first long text, so that streaming allocates nothing
};

}  // namespace rg::store
