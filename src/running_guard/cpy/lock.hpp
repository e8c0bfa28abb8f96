// RAII hold of a host lock (threading.Lock). Acquiring goes through the lock's own
// acquire(), which releases the interpreter lock while it blocks.
#pragma once

#include <Python.h>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/ref.hpp"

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
  LockHold(LockHold&& other) noexcept : lock_(std::move(other.lock_)), acquired_(other.acquired_) {
    other.acquired_ = false;
  }
  LockHold& operator=(LockHold&&) = delete;
  ~LockHold() { release(); }

  bool held() const noexcept { return acquired_; }

  // Releases early; safe to call twice. Keeps any pending error as it was.
  void release() noexcept {
    if (!acquired_) return;
    acquired_ = false;
    PendingErrorSaved saved;
    PyObject* result = PyObject_CallMethod(lock_.get(), "release", nullptr);
    Py_XDECREF(result);
  }

 private:
  explicit LockHold(PyObject* lock) : lock_(Ref::borrow(lock)) {}
  Ref lock_;
  bool acquired_ = false;
};

}  // namespace rg::cpy
