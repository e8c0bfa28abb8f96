// The platform layer as the interpreter meets it: host paths turned into OS paths, failures
// turned into the host's OSError, and calls made with the interpreter lock released.
#pragma once

#include <Python.h>

#include "host/error.hpp"
#include "platform/platform.hpp"

namespace rg::platform {

// The OS path of a str or bytes path, as the host's own file functions convert it: on POSIX
// the file-system encoding with surrogateescape (UnicodeEncodeError where a name cannot be
// encoded), on Windows UTF-16 (bytes decoded from UTF-8 first). ValueError for an embedded NUL.
OsPath host_os_path(PyObject* path);

// Raises the host's OSError (its subclass, errno, text, and on Windows winerror) for `error`,
// with the file names the host's own call would give. The errno value travels in the error
// itself, never through the C library's errno, which the module and the interpreter may not
// share on Windows.
[[noreturn]] void raise_os_error(const OsError& error, PyObject* filename = nullptr, PyObject* filename2 = nullptr);

// Runs `call` (giving an OsError) with the interpreter lock released and returns its error.
// An interrupted call is made again once the host's signal handlers have run (PEP 475); an
// exception from a handler propagates.
template <class Call>
OsError released(Call&& call) {
  while (true) {
    OsError error;
    Py_BEGIN_ALLOW_THREADS
    error = call();
    Py_END_ALLOW_THREADS
    if (!error.interrupted()) return error;
    if (PyErr_CheckSignals() != 0) throw host::HostError{};
  }
}

// As released(), raising the host's OSError for a failure (with `filename`, if any).
template <class Call>
void released_or_raise(Call&& call, PyObject* filename = nullptr) {
  if (const OsError error = released(call)) raise_os_error(error, filename);
}

}  // namespace rg::platform
