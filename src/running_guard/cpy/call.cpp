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

namespace {

// Whether `mapping.get` is certainly dict's own get, found without looking it up: a dict
// subclass that overrides neither get nor attribute lookup and has no instance attributes.
bool gets_as_plain_dict(PyObject* mapping, PyObject* get_name) {
  if (!PyDict_Check(mapping)) return false;
  PyTypeObject* type = Py_TYPE(mapping);
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  if (type->tp_dictoffset != 0) return false;
#ifdef Py_TPFLAGS_MANAGED_DICT
  if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return false;
#endif
  return _PyType_Lookup(type, get_name) == _PyType_Lookup(&PyDict_Type, get_name);
}

// dict.get(mapping, key): no __missing__ hook, a missing key is None.
Ref plain_dict_get(PyObject* mapping, PyObject* key, Where where) {
  PyObject* value = PyDict_GetItemWithError(mapping, key);
  if (value != nullptr) return Ref::borrow(value);
  check_no_error(where);
  return Ref::borrow(Py_None);
}

}  // namespace

Ref lenient_get(PyObject* mapping, PyObject* key, Where where) {
  if (PyDict_CheckExact(mapping)) return plain_dict_get(mapping, key, where);
  Ref get_name = intern("get", where);
  if (gets_as_plain_dict(mapping, get_name.get())) return plain_dict_get(mapping, key, where);
  // mapping.get(key) as the interpreter calls it (an overriding get or an instance attribute
  // wins), without making a bound method.
  PyObject* call_args[] = {mapping, key};
  return check(PyObject_VectorcallMethod(get_name.get(), call_args, 2, nullptr), where);
}

}  // namespace rg::cpy
