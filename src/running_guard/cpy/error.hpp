// One C++ exception type for "a Python error is set in the interpreter", and the
// translation back into a set error at every entry point.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "cpy/ref.hpp"
#include "cpy/thread_state.hpp"

namespace rg::cpy {

// A place in the native sources. As a defaulted parameter (`Where where = {}`) it is the
// caller's place, so the helpers below report the line that called them.
struct Where {
  const char* file = __builtin_FILE();
  const char* function = __builtin_FUNCTION();
  unsigned line = __builtin_LINE();
};

// Thrown when the interpreter's error indicator is set; carries where it was thrown.
struct PyError {
  Where where;
};

// Throws PyError when `obj` is null (an error is then set); else owns it.
inline Ref check(PyObject* new_ref, Where where = {}) {
  if (new_ref == nullptr) throw PyError{where};
  return Ref::steal(new_ref);
}

// Throws PyError when a C API status is negative (-1 convention).
inline int check_status(int status, Where where = {}) {
  if (status < 0) throw PyError{where};
  return status;
}

// Throws PyError when PyErr_Occurred() (for APIs whose failure value is ambiguous).
inline void check_no_error(Where where = {}) {
  if (PyErr_Occurred() != nullptr) throw PyError{where};
}

// Sets a Python exception of `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message, Where where = {}) {
  PyErr_SetString(type, message);
  throw PyError{where};
}

// Deepest nesting of native entry points on one thread (a host callback that calls back into
// the module, and so on). The interpreter's own recursion limit counts these calls too, but a
// host may raise that limit far beyond what the C stack holds; this cap stays well inside it.
constexpr int kMaxEntryDepth = 200;

// One level of native entry for its lifetime: counted against the interpreter's recursion
// limit and against kMaxEntryDepth. entered() is false (RecursionError set) past either.
class EntryLevel {
 public:
  EntryLevel() noexcept {
    if (depth_ >= kMaxEntryDepth) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
      return;
    }
    if (Py_EnterRecursiveCall("") != 0) return;
    ++depth_;
    entered_ = true;
  }
  EntryLevel(const EntryLevel&) = delete;
  EntryLevel& operator=(const EntryLevel&) = delete;
  ~EntryLevel() {
    if (!entered_) return;
    --depth_;
    if (may_call_interpreter()) Py_LeaveRecursiveCall();
  }
  bool entered() const noexcept { return entered_; }

 private:
  static inline thread_local int depth_ = 0;
  bool entered_ = false;
};

// Runs `body` (returning a new reference) and turns C++ failures into a set Python error and a
// null result. Every native entry point goes through this.
//
// Not noexcept, and the catch-all rethrows what it cannot turn into a Python error: a daemon
// thread ended at interpreter shutdown unwinds through here, and that unwind must run to the
// thread's end (a forced unwind that is caught and not rethrown aborts the process).
template <class Body>
PyObject* entry(Body&& body) {
  EntryLevel level;
  if (!level.entered()) return nullptr;
  try {
    return body();
  } catch (const PyError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return nullptr;
  } catch (...) {
    // Only an unwind the interpreter started (pthread_exit's, abi::__forced_unwind with glibc)
    // arrives here without the interpreter lock; it must go on to the thread's end.
    if (!may_call_interpreter()) throw;
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    return nullptr;
  }
}

// Takes the pending Python error off the interpreter as one exception object, its traceback
// attached; empty when none is pending.
inline Ref take_pending_error() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type);
  Ref owned_traceback = Ref::steal(traceback);
  if (owned_traceback) PyException_SetTraceback(value, owned_traceback.get());
  return Ref::steal(value);
}

// Makes `error` (from take_pending_error, or empty for none) the pending Python error again.
inline void restore_pending_error(Ref error) noexcept {
  if (!error) return;
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
  Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
  PyErr_Restore(type.release(), error.release(), traceback.release());
}

}  // namespace rg::cpy
