// Host calls that a daemon thread must not be ended in.
//
// At interpreter shutdown CPython ends each daemon thread the next time it asks for the
// interpreter lock; on Linux it does so with pthread_exit, whose forced unwind must pass through
// every frame on the thread's stack. A native library whose frames cannot be unwound through
// ends the whole process instead, with abort() and no message. The host's payload encryption is
// such a library (Rust, through PyO3), and it calls back into Python while it works (an
// isinstance check against an abstract class when it derives a key), so a flush thread that is
// encrypting when the host exits can be ended inside it.
//
// A FinalizeHold marks such a call. From an atexit callback, before the interpreter starts ending
// daemon threads, the exiting thread refuses new holds to every other thread of its interpreter
// and waits, with the interpreter lock released, until no hold of its interpreter is left, for at most
// kFinalizeWaitBudget. Only short work that waits for nothing outside the process takes a hold,
// so the exit is delayed by what is left of it, and only when such work is under way.
#pragma once

#include <Python.h>

#include <chrono>

namespace rg::cpy {

// The longest the exit waits for holds to be released.
constexpr std::chrono::milliseconds kFinalizeWaitBudget{1000};

class FinalizeHold {
 public:
  // Called with the interpreter lock held. Not held when this thread's interpreter is exiting
  // and this is not the thread that runs the exit: the caller then leaves the work out.
  FinalizeHold() noexcept;
  FinalizeHold(const FinalizeHold&) = delete;
  FinalizeHold& operator=(const FinalizeHold&) = delete;
  // No interpreter call and no wait beyond a short lock, so that it is also safe in the forced
  // unwind of a thread ended after the wait ran out.
  ~FinalizeHold();

  bool held() const noexcept { return held_; }

 private:
  friend struct Holds;
  // Where the hold was taken: an exit waits only for its own interpreter's holds, and a
  // forked child keeps only the holds of the thread that forked.
  PyInterpreterState* interpreter_ = nullptr;
  unsigned long thread_ = 0;
  // The holds under way, linked through themselves so that taking one allocates nothing.
  FinalizeHold* previous_ = nullptr;
  FinalizeHold* next_ = nullptr;
  bool held_ = false;
};

// Registers the exit's wait with the interpreter's atexit module, once for each interpreter
// until the wait runs; `callback` is the native callable that calls wait_for_finalize_holds().
// Called when the module is loaded into an interpreter, with its lock held, which also grants
// holds in that interpreter again (an embedding host may finalize the interpreter and
// initialize it once more).
void register_finalize_wait(PyObject* callback);

// The atexit callback's work: refuses new holds to the other threads of the calling thread's
// interpreter, then waits until no hold of that interpreter is left or the budget has run
// out; returns its holds left then. Called with the interpreter lock held.
int wait_for_finalize_holds();

}  // namespace rg::cpy
