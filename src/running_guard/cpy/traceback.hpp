// Traceback entries for native code, so that an error raised or caught in C++ shows where it
// came from when the interpreter prints or logs it.
#pragma once

#include "cpy/error.hpp"

namespace rg::cpy {

// Adds an entry `File "<where.file>", line <where.line>, in <function>` to the traceback of
// the pending error, as if a Python frame of that name had raised it. Keeps the error as it
// is when the entry cannot be made.
void add_traceback(const char* function, const Where& where) noexcept;

}  // namespace rg::cpy
