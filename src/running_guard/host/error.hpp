// One C++ exception type for "a host error is set in the interpreter", and the
// translation back into a set error at every entry point.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "host/ref.hpp"
#include "host/thread_state.hpp"

namespace rg::host {

// Thrown when the interpreter's error indicator is set; carries nothing itself.
struct HostError {};

// Throws HostError when `obj` is null (an error is then set); else owns it.
inline Ref check(PyObject* new_ref) {
  if (new_ref == nullptr) throw HostError{};
  return Ref::steal(new_ref);
}

// Throws HostError when a C API status is negative (-1 convention).
inline int check_status(int status) {
  if (status < 0) throw HostError{};
  return status;
}

// Throws HostError when PyErr_Occurred() (for APIs whose failure value is ambiguous).
inline void check_no_error() {
  if (PyErr_Occurred() != nullptr) throw HostError{};
}

// Sets a host exception of `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw HostError{};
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

// Runs `body` (returning a new reference) and turns C++ failures into a set host error and a
// null result. Every native entry point goes through this.
//
// Not noexcept, and the catch-all rethrows what it cannot turn into a host error: a daemon
// thread ended at interpreter shutdown unwinds through here, and that unwind must run to the
// thread's end (a forced unwind that is caught and not rethrown aborts the process).
template <class Body>
PyObject* entry(Body&& body) {
  EntryLevel level;
  if (!level.entered()) return nullptr;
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
    // Only an unwind the interpreter started (pthread_exit's, abi::__forced_unwind with glibc)
    // arrives here without the interpreter lock; it must go on to the thread's end.
    if (!may_call_interpreter()) throw;
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    return nullptr;
  }
}

// Takes the pending host error off the interpreter as one exception object, its traceback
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

// Makes `error` (from take_pending_error, or empty for none) the pending host error again.
inline void restore_pending_error(Ref error) noexcept {
  if (!error) return;
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
  Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
  PyErr_Restore(type.release(), error.release(), traceback.release());
}

// For destructors that call into the host: keeps the pending host error (if any) aside and
// puts it back at the end, so a call made while unwinding (closing a response, say) can
// neither lose nor replace it. A failure of that call with nothing pending cannot be raised
// from a destructor, so it is reported as unraisable.
class PendingErrorSaved {
 public:
  PendingErrorSaved() noexcept : saved_(take_pending_error()) {}
  PendingErrorSaved(const PendingErrorSaved&) = delete;
  PendingErrorSaved& operator=(const PendingErrorSaved&) = delete;
  ~PendingErrorSaved() {
    if (saved_) {
      PyErr_Clear();
      restore_pending_error(std::move(saved_));
    } else if (PyErr_Occurred() != nullptr) {
      PyErr_WriteUnraisable(nullptr);
    }
  }

 private:
  Ref saved_;
};

}  // namespace rg::host
