// The usage folder and store constants as the module holds them at the time of use. When
// the home folder was unknown at load, they are None and their first use raises the error
// that finding the home folder gave, inside the caller's guard.
#pragma once

#include <Python.h>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/ref.hpp"
#include "frame/state.hpp"

namespace rg::store {

// New reference to module.<name> (_USAGE_DIR or _SESSIONS_FILE).
inline cpy::Ref usage_path(PyObject* module, const ModuleState& st, PyObject* name, cpy::Where where = {}) {
  cpy::Ref value = cpy::getattr(module, name, where);
  if (value.get() != Py_None || st.home_error == nullptr) return value;
  cpy::Ref args = cpy::getattr(st.home_error, "args", where);
  cpy::Ref error =
      cpy::check(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(st.home_error)), args.get(), nullptr), where);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw cpy::PyError{where};
}

}  // namespace rg::store
