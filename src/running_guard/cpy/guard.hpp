// The ordinary-error guard: catches Python errors that are instances of the interpreter's
// Exception; anything else (KeyboardInterrupt, SystemExit, GeneratorExit) passes untouched.
#pragma once

#include <Python.h>

#include <new>

#include "cpy/error.hpp"
#include "cpy/ref.hpp"
#include "cpy/traceback.hpp"

namespace rg::cpy {

// Call inside `catch (const PyError&)`: when the pending error is an ordinary error, takes
// it off the interpreter and returns the exception object (traceback attached); otherwise
// leaves it pending and throws PyError again.
inline Ref take_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError{};
  return take_pending_error();
}

// Runs `body`; an ordinary Python error it raises (MemoryError included) is handed to
// `on_error(exception)` instead of propagating. Returns whether `body` completed.
template <class Body, class OnError>
bool guard_ordinary(Body&& body, OnError&& on_error) {
  Ref exc;
  try {
    body();
    return true;
  } catch (const PyError& error) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) add_traceback(error.where.function, error.where);
    exc = take_ordinary_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    exc = take_ordinary_error();
  }
  on_error(exc.get());
  return false;
}

}  // namespace rg::cpy
