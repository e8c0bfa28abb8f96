// Whether the calling thread may use the C API. Native code runs with the interpreter lock
// held, with one exception: at interpreter shutdown, a daemon thread that tries to take the
// lock back (after a blocking call made with the lock released) is ended by the interpreter
// with pthread_exit, whose forced unwind runs the destructors of the native frames on its
// stack without the lock. Those destructors must then leave Python objects alone: the process
// is going away, and a reference not released costs nothing.
#pragma once

#include <Python.h>

namespace rg::cpy {

// False only on a thread that does not hold the interpreter lock while the interpreter is
// finalizing (a daemon thread being ended); true otherwise, at no cost beyond one call while
// the interpreter is running.
inline bool may_call_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  if (!Py_IsFinalizing()) return true;
  PyThreadState* attached = PyThreadState_GetUnchecked();
#else
  if (!_Py_IsFinalizing()) return true;
  PyThreadState* attached = _PyThreadState_UncheckedGet();
#endif
  // This thread's own state (only its address is compared: a daemon thread's state may have
  // been freed by the finalizing thread already). On 3.11 `attached` is the state of whichever
  // thread holds the lock, on 3.12 and later the calling thread's while it holds it, else null.
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && attached == mine;
}

}  // namespace rg::cpy
