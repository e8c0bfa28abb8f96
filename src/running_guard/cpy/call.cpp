#include "cpy/call.hpp"

namespace rg::cpy {

Ref import_from(const char* module, const char* name, Where where) {
  Ref mod = import_module(module, where);
  Ref attr_name = check(PyUnicode_FromString(name), where);
  PyObject* value = nullptr;
  if (check_status(_PyObject_LookupAttr(mod.get(), attr_name.get(), &value), where) == 1) return Ref::steal(value);
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  throw PyError{where};
}

Ref lenient_get(PyObject* mapping, PyObject* key, Where where) {
  if (PyDict_Check(mapping)) {
    // As dict.get: no __missing__ hook, a missing key is None.
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value != nullptr) return Ref::borrow(value);
    check_no_error(where);
    return Ref::borrow(Py_None);
  }
  static const char get_name[] = "get";
  Ref get = getattr(mapping, get_name, where);
  return call(get.get(), {key}, where);
}

}  // namespace rg::cpy
