// The entry of every member: argument binding, the module state, the C++-to-Python error
// translation and the traceback entry that names where a native error came from. Only the
// generated frame/members.gen.cpp calls it.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "cpy/args.hpp"
#include "cpy/error.hpp"
#include "cpy/traceback.hpp"
#include "frame/state.hpp"

namespace rg::frame {

// Binds the vectorcall arguments to `names` (the first `required` without a default; an
// omitted optional one stays null) and returns `impl(module, state, bound)`. A Python error
// that leaves the implementation gets a traceback entry naming `qualname` and the source line
// where it was raised.
template <std::size_t N, class Impl>
PyObject* call(PyObject* module, const char* qualname, const std::array<const char*, N>& names, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Impl impl) {
  return cpy::entry([&]() -> PyObject* {
    std::array<PyObject*, N> bound{};
    cpy::bind_args(qualname, names.data(), N, required, args, nargs, kwnames, bound.data());
    try {
      return impl(module, state_of(module), bound.data());
    } catch (const cpy::PyError& error) {
      cpy::add_traceback(qualname, error.where);
      throw;
    }
  });
}

}  // namespace rg::frame
