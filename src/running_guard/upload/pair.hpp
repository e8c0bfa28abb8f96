// Unpacking a Python value into exactly two items, as `a, b = value` does.
#pragma once

#include <Python.h>

#include "cpy/ref.hpp"

namespace rg::upload {

struct Pair {
  cpy::Ref first;
  cpy::Ref second;
};

// Iterates `value` for exactly two items; the interpreter's unpacking errors otherwise.
Pair unpack_pair(PyObject* value);

}  // namespace rg::upload
