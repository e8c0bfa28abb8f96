#include "cpy/finalize_hold.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "cpy/call.hpp"
#include "cpy/ref.hpp"

namespace rg::cpy {
namespace {

struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  int count = 0;
  // The interpreter whose exit has begun, and the thread that runs it; null when none has.
  PyInterpreterState* exiting = nullptr;
  unsigned long exit_thread = 0;
  // The interpreters whose atexit table has the wait now: one entry each, however often the
  // module is loaded (the table holds the callback, and with it a module, until it runs).
  std::vector<PyInterpreterState*> waiting;
};

// Never destroyed: a thread ended after the wait ran out may still release its hold while the
// C library's exit handlers run.
Holds& holds() {
  static Holds* const all = new Holds;
  return *all;
}

}  // namespace

FinalizeHold::FinalizeHold() noexcept {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const unsigned long thread = PyThread_get_thread_ident();
  Holds& all = holds();
  const std::lock_guard<std::mutex> hold(all.mutex);
  if (all.exiting == interpreter && all.exit_thread != thread) return;
  ++all.count;
  held_ = true;
}

FinalizeHold::~FinalizeHold() {
  if (!held_) return;
  Holds& all = holds();
  const std::lock_guard<std::mutex> hold(all.mutex);
  --all.count;
  all.released.notify_all();
}

void register_finalize_wait(PyObject* callback) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  Holds& all = holds();
  {
    const std::lock_guard<std::mutex> hold(all.mutex);
    if (all.exiting == interpreter) all.exiting = nullptr;
    if (std::find(all.waiting.begin(), all.waiting.end(), interpreter) != all.waiting.end()) return;
  }
  Ref atexit = import_module("atexit");
  call_method(atexit.get(), intern("register").get(), {callback});
  const std::lock_guard<std::mutex> hold(all.mutex);
  all.waiting.push_back(interpreter);
}

void wait_for_finalize_holds() {
  Holds& all = holds();
  const auto deadline = std::chrono::steady_clock::now() + kFinalizeWaitBudget;
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const unsigned long thread = PyThread_get_thread_ident();
  Py_BEGIN_ALLOW_THREADS
  {
    // Let go of before the interpreter lock is taken back: a thread that holds that lock
    // releases its hold under this one.
    std::unique_lock<std::mutex> hold(all.mutex);
    all.exiting = interpreter;
    all.exit_thread = thread;
    // The table is emptied as it runs: a later load of the module registers the wait again.
    std::erase(all.waiting, interpreter);
    all.released.wait_until(hold, deadline, [&] { return all.count == 0; });
  }
  Py_END_ALLOW_THREADS
}

}  // namespace rg::cpy
