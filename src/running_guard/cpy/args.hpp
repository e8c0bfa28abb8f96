// Argument binding for native functions called with the vectorcall convention, with the
// TypeError wording the interpreter uses for its own Python functions.
#pragma once

#include <Python.h>

#include <cstddef>

#include "cpy/error.hpp"

namespace rg::cpy {

// Binds positional and keyword arguments to `names` (in order). The first `required`
// parameters have no default; an unbound optional parameter stays null in `out`.
// `qualname` names the function in messages, e.g. "UsageTracker._flush". Borrowed results.
void bind_args(const char* qualname, const char* const* names, std::size_t count, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

}  // namespace rg::cpy
