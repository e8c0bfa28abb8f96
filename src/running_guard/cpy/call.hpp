// Attribute reads, calls and imports on host objects; every result is a new reference.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "cpy/error.hpp"
#include "cpy/ref.hpp"

namespace rg::cpy {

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

// Lenient mapping read, mapping.get(key): a missing key reads as None. Dicts (subclasses
// included) are read directly; other mappings through their own get(). New reference.
Ref lenient_get(PyObject* mapping, PyObject* key);

// New str from UTF-8 text.
inline Ref str(const char* utf8) { return check(PyUnicode_FromString(utf8)); }

// obj[key] = value, for a dict or any other mapping.
inline void set_item(PyObject* obj, PyObject* key, PyObject* value) { check_status(PyObject_SetItem(obj, key, value)); }

// value[:stop], as the interpreter slices it -> new reference.
inline Ref slice_to(PyObject* value, PyObject* stop) {
  Ref slice = check(PySlice_New(nullptr, stop, nullptr));
  return check(PyObject_GetItem(value, slice.get()));
}
inline Ref slice_to(PyObject* value, Py_ssize_t stop) {
  Ref end = check(PyLong_FromSsize_t(stop));
  return slice_to(value, end.get());
}

// obj.name read as a Py_ssize_t (an integer; out-of-range values clamp), e.g. a module
// constant read at use.
inline Py_ssize_t getattr_ssize(PyObject* obj, PyObject* name) {
  Ref value = getattr(obj, name);
  const Py_ssize_t n = PyNumber_AsSsize_t(value.get(), nullptr);
  if (n == -1) check_no_error();
  return n;
}

// Interned text -> new reference.
inline Ref intern(const char* text) { return check(PyUnicode_InternFromString(text)); }

}  // namespace rg::cpy
