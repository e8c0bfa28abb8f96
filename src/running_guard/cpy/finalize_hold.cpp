#include "cpy/finalize_hold.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "cpy/call.hpp"
#include "cpy/ref.hpp"

namespace rg::cpy {
namespace {

// An interpreter whose exit has begun, and the thread that runs it.
struct Exit {
  PyInterpreterState* interpreter;
  unsigned long thread;
};

struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  int count = 0;
  // One entry for each interpreter whose exit has begun: a sub-interpreter that ends while the
  // main one is exiting must not let the main one's threads take holds again.
  std::vector<Exit> exits;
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

// The exit of `interpreter` under way, or null; `mutex` held.
const Exit* exit_of(const Holds& all, PyInterpreterState* interpreter) {
  auto found = std::find_if(all.exits.begin(), all.exits.end(),
                            [&](const Exit& each) { return each.interpreter == interpreter; });
  return found == all.exits.end() ? nullptr : &*found;
}

void forget_exit(Holds& all, PyInterpreterState* interpreter) {
  std::erase_if(all.exits, [&](const Exit& each) { return each.interpreter == interpreter; });
}

}  // namespace

FinalizeHold::FinalizeHold() noexcept {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const unsigned long thread = PyThread_get_thread_ident();
  Holds& all = holds();
  const std::lock_guard<std::mutex> hold(all.mutex);
  const Exit* under_way = exit_of(all, interpreter);
  if (under_way != nullptr && under_way->thread != thread) return;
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
    forget_exit(all, interpreter);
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
  {
    // Before the interpreter lock is let go of, so that a failing allocation raises as usual.
    const std::lock_guard<std::mutex> hold(all.mutex);
    forget_exit(all, interpreter);
    all.exits.push_back({interpreter, thread});
    // The table is emptied as it runs: a later load of the module registers the wait again.
    std::erase(all.waiting, interpreter);
  }
  Py_BEGIN_ALLOW_THREADS
  {
    // The mutex is let go of before the interpreter lock is taken back: a thread that holds
    // the interpreter lock releases its hold under the mutex.
    std::unique_lock<std::mutex> hold(all.mutex);
    all.released.wait_until(hold, deadline, [&] { return all.count == 0; });
  }
  Py_END_ALLOW_THREADS
}

}  // namespace rg::cpy
