/*
 * Converts between the platform layer's plain types and Python objects: a path object becomes an
 * `OsPath`, an `OsError` becomes a pending Python exception. Both functions call the Python C API,
 * so the interpreter lock must be held. Failures leave as a thrown `PyError`, with the Python
 * exception already set.
 */
#include "platform/py_os.hpp"

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "cpy/ref.hpp"

namespace rg::platform {

using cpy::PyError;
using cpy::Ref;

OsPath os_path_of(PyObject* path) {
#ifdef MS_WINDOWS
  Ref text = PyBytes_Check(path)
                 ? cpy::check(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path)))
                 : Ref::borrow(path);
  Py_ssize_t length = 0;
  wchar_t* wide = PyUnicode_AsWideCharString(text.get(), &length);
  if (wide == nullptr) throw PyError{};
  // `wcslen` stops at the first NUL while `length` counts past it: "a\0b" gives 1 against 3.
  const bool has_nul = std::wcslen(wide) != static_cast<std::size_t>(length);
  OsPath result(wide, static_cast<std::size_t>(length));
  PyMem_Free(wide);
  // Raised only after the buffer is freed, which an earlier exit would leak.
  if (has_nul) cpy::raise(PyExc_ValueError, "embedded null character in path");
  return result;
#else
  PyObject* encoded = nullptr;
  // The converter itself rejects an embedded NUL, so this branch has no check of its own.
  if (PyUnicode_FSConverter(path, &encoded) == 0) throw PyError{};
  Ref bytes = Ref::steal(encoded);
  return OsPath(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
#endif
}

void raise_os_error(const OsError& error, PyObject* filename, PyObject* filename2, cpy::Where where) {
#ifdef MS_WINDOWS
  // The interpreter derives errno from the Windows code here, so `error.code` goes unused.
  if (error.system_style) {
    PyErr_SetExcFromWindowsErrWithFilenameObjects(PyExc_OSError, static_cast<int>(error.system), filename, filename2);
    throw PyError{where};
  }
#endif
#ifdef MS_WINDOWS
  // The interpreter reads errno from its own C library, which need not be the module's (a
  // mingw-w64 build links msvcrt, the interpreter the UCRT): the error is built here, as
  // PyErr_SetFromErrnoWithFilenameObjects builds it, with the C library's text for the code.
  Ref message = error.code == 0 ? cpy::check(PyUnicode_FromString("Error"))
                                : cpy::check(PyUnicode_DecodeLocale(std::strerror(error.code), "surrogateescape"));
  // The 0 fills the winerror slot, which precedes the second file name in OSError's arguments.
  Ref args =
      cpy::check(filename == nullptr    ? Py_BuildValue("(iO)", error.code, message.get())
                 : filename2 == nullptr ? Py_BuildValue("(iOO)", error.code, message.get(), filename)
                                        : Py_BuildValue("(iOOiO)", error.code, message.get(), filename, 0, filename2));
  Ref exception = cpy::check(PyObject_Call(PyExc_OSError, args.get(), nullptr));
  // Calling OSError can yield a subclass (ENOENT gives FileNotFoundError), so the type comes from
  // the object.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
#else
  // Set immediately before the call that reads it, so nothing in between can overwrite it.
  errno = error.code;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename, filename2);
#endif
  throw PyError{where};
}

}  // namespace rg::platform
