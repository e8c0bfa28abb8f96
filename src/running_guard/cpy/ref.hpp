// Owning handle for Python object references.
#pragma once

#include <Python.h>

#include <utility>

#include "cpy/thread_state.hpp"

namespace rg::cpy {

// Owns one strong reference (or none). Move-only; releases in its destructor, except on a
// daemon thread ended at interpreter shutdown (cpy/thread_state.hpp), which may not touch it.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Adds a reference to a borrowed pointer (may be null).
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
      release_owned(old);
    }
    return *this;
  }
  ~Ref() { release_owned(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  static void release_owned(PyObject* obj) noexcept {
    if (obj != nullptr && may_call_interpreter()) Py_DECREF(obj);
  }
  PyObject* obj_ = nullptr;
};

}  // namespace rg::cpy
