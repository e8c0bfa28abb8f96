// Attribute reads, calls and imports on host objects; every result is a new reference.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "host/error.hpp"
#include "host/ref.hpp"

namespace rg::host {

// New reference to obj.name.
inline Ref getattr(PyObject* obj, PyObject* name) { return check(PyObject_GetAttr(obj, name)); }
inline Ref getattr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

// Whether obj has the attribute; errors other than AttributeError propagate.
inline bool hasattr(PyObject* obj, PyObject* name) {
  PyObject* value = nullptr;
  int found = check_status(_PyObject_LookupAttr(obj, name, &value));
  Py_XDECREF(value);
  return found == 1;
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
  check_status(PyObject_SetAttr(obj, name, value));
}

// callable(*args) -> new reference.
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {}) {
  return check(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
}

// callable(*args, **{kwnames[i]: kwvalues[i]}) -> new reference. `kwnames` is a tuple of names.
inline Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args_then_kwvalues, PyObject* kwnames) {
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  const Py_ssize_t nargs = static_cast<Py_ssize_t>(args_then_kwvalues.size()) - nkw;
  return check(PyObject_Vectorcall(callable, args_then_kwvalues.begin(), static_cast<size_t>(nargs), kwnames));
}

// obj.name(*args) -> new reference; looked up on the object each time (late binding).
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  Ref method = getattr(obj, name);
  return call(method.get(), args);
}

// Imports a module by dotted name -> new reference.
inline Ref import_module(const char* dotted) { return check(PyImport_ImportModule(dotted)); }

// `from module import name`, done anew each call: new reference, ImportError as the host words it.
Ref import_from(const char* module, const char* name);

// Host truth test.
inline bool truthy(PyObject* obj) { return check_status(PyObject_IsTrue(obj)) == 1; }

// Lenient mapping read, mapping.get(key): a missing key reads as None. Dicts are read
// directly, as are dict subclasses whose get is certainly dict's own; other mappings, and
// subclasses with their own get, through that get(). New reference.
Ref lenient_get(PyObject* mapping, PyObject* key);

// Interned text -> new reference.
inline Ref intern(const char* text) { return check(PyUnicode_InternFromString(text)); }

}  // namespace rg::host
