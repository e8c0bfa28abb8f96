// The usage folder and store constants as the module holds them at the time of use. When
// the home folder was unknown at load, they are None and their first use raises the error
// that finding the home folder gave, inside the caller's guard.
#pragma once

#include <Python.h>

#include "core/state.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/ref.hpp"

namespace rg {

// New reference to module.<name> (_USAGE_DIR or _SESSIONS_FILE).
inline host::Ref usage_path(PyObject* module, const ModuleState& st, PyObject* name) {
  host::Ref value = host::getattr(module, name);
  if (value.get() != Py_None || st.home_error == nullptr) return value;
  host::Ref args = host::getattr(st.home_error, "args");
  host::Ref error = host::check(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(st.home_error)), args.get(), nullptr));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw host::HostError{};
}

}  // namespace rg
