// RAII hold of a Python lock (threading.Lock). Acquiring goes through the lock's own
// acquire(), which releases the interpreter lock while it blocks; leaving the scope calls
// its release() as a `with lock:` block would.
#pragma once

#include <Python.h>

#include <exception>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/ref.hpp"
#include "cpy/thread_state.hpp"

namespace rg::cpy {

class LockHold {
 public:
  // Blocking acquire, no time limit.
  static LockHold wait(PyObject* lock) {
    LockHold hold(lock);
    Ref acquire = getattr(lock, "acquire");
    hold.acquired_ = truthy(call(acquire.get()).get());
    return hold;
  }
  // One attempt that does not wait; check held() afterwards.
  static LockHold try_once(PyObject* lock) {
    LockHold hold(lock);
    Ref acquire = getattr(lock, "acquire");
    hold.acquired_ = truthy(call(acquire.get(), {Py_False}).get());
    return hold;
  }

  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  LockHold(LockHold&& other) noexcept
      : lock_(std::move(other.lock_)), acquired_(other.acquired_), unwinding_at_start_(other.unwinding_at_start_) {
    other.acquired_ = false;
  }
  LockHold& operator=(LockHold&&) = delete;

  // As the end of a `with` block: on the normal way out a failing release() raises (hence
  // noexcept(false)); while an error unwinds, a failing release() takes its place and keeps it
  // as its __context__. A daemon thread ended at shutdown leaves the lock as it is.
  ~LockHold() noexcept(false) {  // NOLINT(bugprone-exception-escape): raises by design, see above
    if (!acquired_ || !may_call_interpreter()) return;
    if (std::uncaught_exceptions() > unwinding_at_start_) {
      release_while_unwinding();
      return;
    }
    release();
  }

  bool held() const noexcept { return acquired_; }

  // Releases now (safe to call twice); a failing release() raises PyError.
  void release() {
    if (!acquired_) return;
    acquired_ = false;
    check(PyObject_CallMethod(lock_.get(), "release", nullptr));
  }

 private:
  explicit LockHold(PyObject* lock) : lock_(Ref::borrow(lock)) {}

  void release_while_unwinding() noexcept {
    acquired_ = false;
    Ref unwinding = take_pending_error();
    Ref result = Ref::steal(PyObject_CallMethod(lock_.get(), "release", nullptr));
    if (result || !unwinding) {
      restore_pending_error(std::move(unwinding));
      return;
    }
    // The release error takes the place of the one that was unwinding, which becomes its context.
    Ref failure = take_pending_error();
    PyException_SetContext(failure.get(), unwinding.release());
    restore_pending_error(std::move(failure));
  }

  Ref lock_;
  bool acquired_ = false;
  int unwinding_at_start_ = std::uncaught_exceptions();
};

}  // namespace rg::cpy
