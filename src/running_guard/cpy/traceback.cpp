#include "cpy/traceback.hpp"

#include <Python.h>
#include <frameobject.h>

namespace rg::cpy {

void add_traceback(const char* function, const Where& where) noexcept {
  if (PyErr_Occurred() == nullptr) return;
  // Made with the error put aside (the constructors must not see it), as CPython's own
  // _PyTraceback_Add does; a fresh frame reports its code's first line.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyCodeObject* code = PyCode_NewEmpty(where.file, function, static_cast<int>(where.line));
  PyObject* globals = code != nullptr ? PyDict_New() : nullptr;
  PyFrameObject* frame = globals != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (frame != nullptr) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(globals);
  Py_XDECREF(code);
}

}  // namespace rg::cpy
