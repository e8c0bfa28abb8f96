// One C++ exception type for "a host error is set in the interpreter", and the
// translation back into a set error at every entry point.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "cpy/ref.hpp"

namespace rg::cpy {

// A place in the native sources. As a defaulted parameter (`Where where = {}`) it is the
// caller's place, so the helpers below report the line that called them.
struct Where {
  const char* file = __builtin_FILE();
  const char* function = __builtin_FUNCTION();
  unsigned line = __builtin_LINE();
};

// Thrown when the interpreter's error indicator is set; carries where it was thrown.
struct HostError {
  Where where;
};

// Throws HostError when `obj` is null (an error is then set); else owns it.
inline Ref check(PyObject* new_ref, Where where = {}) {
  if (new_ref == nullptr) throw HostError{where};
  return Ref::steal(new_ref);
}

// Throws HostError when a C API status is negative (-1 convention).
inline int check_status(int status, Where where = {}) {
  if (status < 0) throw HostError{where};
  return status;
}

// Throws HostError when PyErr_Occurred() (for APIs whose failure value is ambiguous).
inline void check_no_error(Where where = {}) {
  if (PyErr_Occurred() != nullptr) throw HostError{where};
}

// Sets a Python exception of `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message, Where where = {}) {
  PyErr_SetString(type, message);
  throw HostError{where};
}

// Runs `body` (returning a new reference) and turns C++ failures into a set host
// error and a null result. Every native entry point goes through this.
template <class Body>
PyObject* entry(Body&& body) noexcept {
  try {
    return body();
  } catch (const HostError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    return nullptr;
  }
}

// For destructors that call into the host: keeps the pending host error (if any) aside and
// puts it back at the end, so a call made while unwinding (releasing a lock, say) can neither
// lose nor replace it. A failure of that call with nothing pending cannot be raised from a
// destructor, so it is reported as unraisable.
class PendingErrorSaved {
 public:
  PendingErrorSaved() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  PendingErrorSaved(const PendingErrorSaved&) = delete;
  PendingErrorSaved& operator=(const PendingErrorSaved&) = delete;
  ~PendingErrorSaved() {
    if (type_ != nullptr) {
      PyErr_Restore(type_, value_, traceback_);
    } else if (PyErr_Occurred() != nullptr) {
      PyErr_WriteUnraisable(nullptr);
    }
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace rg::cpy
