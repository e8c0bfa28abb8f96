// Native library work that the end of the process waits for.
//
// A daemon thread can be running native code with the interpreter lock released while the host
// process ends: the interpreter stops such a thread only when it asks for the lock back. The
// main thread meanwhile finalizes the interpreter and calls exit(), whose handlers free the
// global state of the libraries that registered one. OpenSSL does (its OPENSSL_cleanup frees
// its providers, decoders, error tables and locks), so a thread still inside OpenSSL then reads
// freed memory: a use-after-free under ASan, a crash at exit in a plain build. The interpreter's
// ssl module releases the lock around its slow OpenSSL calls, loading CA certificates among
// them (CPython 3.11, 3.12 and 3.13 alike), and urllib's opener makes such a TLS context when it
// is built, for an http:// address too.
//
// An ExitHold marks such work for its lifetime. When the interpreter has been finalized (the
// last step of Py_Finalize, before the C library's exit handlers run), the process waits until
// no hold is left, for at most kExitWaitBudget. A daemon thread inside the work leaves it on its
// own; the interpreter then ends it when it asks for the lock back, and the forced unwind runs
// the hold's destructor, which leaves the release to the very end of the thread (after the
// libraries' own thread-exit handlers). Only bounded work (no network wait) takes a hold: the
// exit is then delayed by what is left of it, some milliseconds, and only when such work is
// under way at exit. Where an ended thread is not unwound (Windows ends it in place, and
// CPython 3.14 parks it for good), its hold stays and the exit waits the whole budget.
#pragma once

#include <chrono>

namespace rg::cpy {

// The longest the end of the process waits for holds to be released.
constexpr std::chrono::milliseconds kExitWaitBudget{1000};

class ExitHold {
 public:
  ExitHold() noexcept;
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
  // No interpreter call and nothing that blocks, so that it is safe in the forced unwind of a
  // thread ended at shutdown.
  ~ExitHold();
};

}  // namespace rg::cpy
