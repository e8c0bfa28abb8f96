// Argument binding for native functions called with the vectorcall convention, with the
// TypeError wording the host uses for its own Python functions.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "cpy/error.hpp"

namespace rg::cpy {

// Binds positional and keyword arguments to `names` (in order). The first `required`
// parameters have no default; an unbound optional parameter stays null in `out`.
// `qualname` names the function in messages, e.g. "UsageTracker._flush". Borrowed results.
void bind_args(const char* qualname, const char* const* names, std::size_t count, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <std::size_t N>
struct Bound {
  std::array<PyObject*, N> values{};
  PyObject* operator[](std::size_t i) const { return values[i]; }
};

// Binds exactly the parameters `names`; see bind_args.
template <std::size_t N>
Bound<N> bind(const char* qualname, const char* const (&names)[N], std::size_t required, PyObject* const* args,
              Py_ssize_t nargs, PyObject* kwnames) {
  Bound<N> bound;
  bind_args(qualname, names, N, required, args, nargs, kwnames, bound.values.data());
  return bound;
}

// For a function without parameters: refuses any argument.
inline void bind_none(const char* qualname, Py_ssize_t nargs, PyObject* kwnames) {
  bind_args(qualname, nullptr, 0, 0, nullptr, nargs, kwnames, nullptr);
}

}  // namespace rg::cpy
