#include "cpy/finalize_hold.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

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
// C library's exit handlers run. Replaced in a forked child (see after_fork_in_child).
Holds* all_holds = new Holds;

Holds& holds() { return *all_holds; }

// The holds this thread has: after a fork they are the only ones left.
thread_local int holds_of_this_thread = 0;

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
  ++holds_of_this_thread;
  held_ = true;
}

FinalizeHold::~FinalizeHold() {
  if (!held_) return;
  Holds& all = holds();
  const std::lock_guard<std::mutex> hold(all.mutex);
  --all.count;
  --holds_of_this_thread;
  all.released.notify_all();
}

namespace {

#if !defined(_WIN32)
// A forked child has only the thread that forked: the holds of the others would never be
// released, and its exit would wait the whole budget for them. The mutex is taken across the
// fork so that the bookkeeping is copied whole; the child starts from new bookkeeping (the
// old condition variable may still count the parent's waiters) with this thread's holds
// and no exit under way, and keeps the interpreters whose atexit table has the wait.
void before_fork() { holds().mutex.lock(); }

void after_fork_in_parent() { holds().mutex.unlock(); }

void after_fork_in_child() {
  Holds* const inherited = all_holds;
  Holds* const fresh = new (std::nothrow) Holds;
  if (fresh == nullptr) {
    // Without memory for new bookkeeping: the inherited one, its mutex free again.
    inherited->count = holds_of_this_thread;
    inherited->exits.clear();
    inherited->mutex.unlock();
    return;
  }
  fresh->count = holds_of_this_thread;
  fresh->waiting.swap(inherited->waiting);
  all_holds = fresh;  // the inherited bookkeeping stays allocated, its mutex locked, unused
}
#endif

// Once per process, from the first load of the module.
void watch_forks() {
#if !defined(_WIN32)
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
#endif
}

}  // namespace

void register_finalize_wait(PyObject* callback) {
  watch_forks();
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

int wait_for_finalize_holds() {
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
  int left = 0;
  Py_BEGIN_ALLOW_THREADS
  {
    // The mutex is let go of before the interpreter lock is taken back: a thread that holds
    // the interpreter lock releases its hold under the mutex.
    std::unique_lock<std::mutex> hold(all.mutex);
    all.released.wait_until(hold, deadline, [&] { return all.count == 0; });
    left = all.count;
  }
  Py_END_ALLOW_THREADS
  return left;
}

}  // namespace rg::cpy
