// The platform layer as the interpreter meets it: Python paths turned into OS paths, failures
// turned into the interpreter's OSError, and calls made with the interpreter lock released.
#pragma once

#include <Python.h>

#include "cpy/error.hpp"
#include "platform/platform.hpp"

namespace rg::platform {

// The OS path of a str or bytes path, as the interpreter's own file functions convert it: on POSIX
// the file-system encoding with surrogateescape (UnicodeEncodeError where a name cannot be
// encoded), on Windows UTF-16 (bytes decoded from UTF-8 first). ValueError for an embedded NUL.
OsPath os_path_of(PyObject* path);

// Raises the interpreter's OSError (its subclass, errno, text, and on Windows winerror) for `error`,
// with the file names the interpreter's own call would give. The errno value travels in the error
// itself, never through the C library's errno, which the module and the interpreter may not
// share on Windows. The traceback entry names `where`, the caller's place unless given.
[[noreturn]] void raise_os_error(const OsError& error, PyObject* filename = nullptr, PyObject* filename2 = nullptr,
                                 cpy::Where where = {});

// Runs `call` (giving an OsError) with the interpreter lock released and returns its error.
// An interrupted call is made again once the interpreter's signal handlers have run (PEP 475); an
// exception from a handler propagates.
template <class Call>
OsError released(Call&& call, cpy::Where where = {}) {
  while (true) {
    OsError error;
    Py_BEGIN_ALLOW_THREADS
    error = call();
    Py_END_ALLOW_THREADS
    if (!error.interrupted()) return error;
    if (PyErr_CheckSignals() != 0) throw cpy::PyError{where};
  }
}

// As released(), raising the interpreter's OSError for a failure (with `filename`, if any).
template <class Call>
void released_or_raise(Call&& call, PyObject* filename = nullptr, cpy::Where where = {}) {
  if (const OsError error = released(call, where)) raise_os_error(error, filename, nullptr, where);
}

}  // namespace rg::platform
