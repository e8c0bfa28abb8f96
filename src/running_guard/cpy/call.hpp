// Attribute reads, calls and imports on Python objects; every result is a new reference.
// Each helper takes the caller's place (`Where`, defaulted) for the error it throws.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "cpy/error.hpp"
#include "cpy/ref.hpp"

namespace rg::cpy {

// New reference to obj.name.
inline Ref getattr(PyObject* obj, PyObject* name, Where where = {}) {
  return check(PyObject_GetAttr(obj, name), where);
}
inline Ref getattr(PyObject* obj, const char* name, Where where = {}) {
  return check(PyObject_GetAttrString(obj, name), where);
}

// Whether obj has the attribute; errors other than AttributeError propagate.
inline bool hasattr(PyObject* obj, PyObject* name, Where where = {}) {
  PyObject* value = nullptr;
  int found = check_status(_PyObject_LookupAttr(obj, name, &value), where);
  Py_XDECREF(value);
  return found == 1;
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value, Where where = {}) {
  check_status(PyObject_SetAttr(obj, name, value), where);
}

// callable(*args) -> new reference.
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {}, Where where = {}) {
  return check(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr), where);
}

// callable(*args, **{kwnames[i]: kwvalues[i]}) -> new reference. `kwnames` is a tuple of names.
inline Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args_then_kwvalues, PyObject* kwnames,
                   Where where = {}) {
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  const Py_ssize_t nargs = static_cast<Py_ssize_t>(args_then_kwvalues.size()) - nkw;
  return check(PyObject_Vectorcall(callable, args_then_kwvalues.begin(), static_cast<size_t>(nargs), kwnames), where);
}

// obj.name(*args) -> new reference; looked up on the object each time (late binding).
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}, Where where = {}) {
  Ref method = getattr(obj, name, where);
  return call(method.get(), args, where);
}

// Imports a module by dotted name -> new reference.
inline Ref import_module(const char* dotted, Where where = {}) { return check(PyImport_ImportModule(dotted), where); }

// `from module import name`, done anew each call: new reference, ImportError as the interpreter words it.
Ref import_from(const char* module, const char* name, Where where = {});

// Python truth test.
inline bool truthy(PyObject* obj, Where where = {}) { return check_status(PyObject_IsTrue(obj), where) == 1; }

// Lenient mapping read, mapping.get(key): a missing key reads as None. Dicts are read
// directly, as are dict subclasses whose get is certainly dict's own; other mappings, and
// subclasses with their own get, through that get(). New reference.
Ref lenient_get(PyObject* mapping, PyObject* key, Where where = {});

// New str from UTF-8 text.
inline Ref str(const char* utf8, Where where = {}) { return check(PyUnicode_FromString(utf8), where); }

// obj[key] = value, for a dict or any other mapping.
inline void set_item(PyObject* obj, PyObject* key, PyObject* value, Where where = {}) {
  check_status(PyObject_SetItem(obj, key, value), where);
}

// value[:stop], as the interpreter slices it -> new reference.
inline Ref slice_to(PyObject* value, PyObject* stop, Where where = {}) {
  Ref slice = check(PySlice_New(nullptr, stop, nullptr), where);
  return check(PyObject_GetItem(value, slice.get()), where);
}
inline Ref slice_to(PyObject* value, Py_ssize_t stop, Where where = {}) {
  Ref end = check(PyLong_FromSsize_t(stop), where);
  return slice_to(value, end.get(), where);
}

// obj.name read as a Py_ssize_t (an integer; out-of-range values clamp), e.g. a module
// constant read at use.
inline Py_ssize_t getattr_ssize(PyObject* obj, PyObject* name, Where where = {}) {
  Ref value = getattr(obj, name, where);
  const Py_ssize_t n = PyNumber_AsSsize_t(value.get(), nullptr);
  if (n == -1) check_no_error(where);
  return n;
}

// Interned text -> new reference.
inline Ref intern(const char* text, Where where = {}) { return check(PyUnicode_InternFromString(text), where); }

}  // namespace rg::cpy
