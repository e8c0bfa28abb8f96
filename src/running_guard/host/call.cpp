/*
 * Looks names up in modules and keys in mappings, handing back owned references; a failed lookup
 * leaves the Python error set and throws HostError.
 */
#include "host/call.hpp"

namespace rg::host {

Ref import_from(const char* module, const char* name) {
  Ref mod = import_module(module);
  Ref attr_name = check(PyUnicode_FromString(name));
  PyObject* value = nullptr;
  if (optional_attr(mod.get(), attr_name.get(), &value) == 1) return Ref::steal(value);
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  throw HostError{};
}

Ref lenient_get(PyObject* mapping, PyObject* key) {
  if (PyDict_Check(mapping)) {
    // As dict.get: no __missing__ hook, a missing key is None.
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value != nullptr) return Ref::borrow(value);
    // Null means either a missing key or a failed hash or comparison; only the error indicator
    // tells them apart.
    check_no_error();
    return Ref::borrow(Py_None);
  }
  static const char get_name[] = "get";
  Ref get = getattr(mapping, get_name);
  return call(get.get(), {key});
}

}  // namespace rg::host
