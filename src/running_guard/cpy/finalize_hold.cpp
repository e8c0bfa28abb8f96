#include "cpy/finalize_hold.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "cpy/call.hpp"
#include "cpy/ref.hpp"
#include "platform/platform.hpp"

namespace rg::cpy {

// An interpreter whose exit has begun, and the thread that runs it.
struct Exit {
  PyInterpreterState* interpreter;
  unsigned long thread;
};

// The holds under way and the exits begun; `mutex` guards everything else.
struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  FinalizeHold* first = nullptr;
  // One entry for each interpreter whose exit has begun: a sub-interpreter that ends while the
  // main one is exiting must not let the main one's threads take holds again.
  std::vector<Exit> exits;
  // The interpreters whose atexit table has the wait now: one entry each, however often the
  // module is loaded (the table holds the callback, and with it a module, until it runs).
  std::vector<PyInterpreterState*> waiting;

  void link(FinalizeHold& hold) {
    hold.next_ = first;
    if (first != nullptr) first->previous_ = &hold;
    first = &hold;
  }

  void unlink(FinalizeHold& hold) {
    if (hold.previous_ != nullptr) hold.previous_->next_ = hold.next_;
    if (hold.next_ != nullptr) hold.next_->previous_ = hold.previous_;
    if (first == &hold) first = hold.next_;
    hold.previous_ = hold.next_ = nullptr;
  }

  // The holds taken in `interpreter`: its exit waits for these only, since the interpreter
  // ends no other interpreter's threads.
  int count_in(const PyInterpreterState* interpreter) const {
    int count = 0;
    for (const FinalizeHold* hold = first; hold != nullptr; hold = hold->next_) {
      if (hold->interpreter_ == interpreter) ++count;
    }
    return count;
  }

  // After a fork, in the child: only the holds of `thread` are left, the others' frames gone.
  void keep_only_thread(unsigned long thread) {
    FinalizeHold* hold = first;
    while (hold != nullptr) {
      FinalizeHold* const next = hold->next_;
      if (hold->thread_ != thread) unlink(*hold);
      hold = next;
    }
  }
};

namespace {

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
  interpreter_ = interpreter;
  thread_ = thread;
  all.link(*this);
  held_ = true;
}

FinalizeHold::~FinalizeHold() {
  if (!held_) return;
  Holds& all = holds();
  const std::lock_guard<std::mutex> hold(all.mutex);
  all.unlink(*this);
  all.released.notify_all();
}

namespace {

// A forked child has only the thread that forked: the holds of the others would never be
// released, and its exit would wait the whole budget for them. The mutex is taken across the
// fork so that the bookkeeping is copied whole. The child keeps this thread's holds, and the
// exit it runs (a fork from an atexit callback goes on with that exit), and makes the mutex and
// the condition variable anew in place: the mutex is locked, the condition variable may still
// count the parent's waiters, and the child allocates nothing.
void before_fork() { holds().mutex.lock(); }

void after_fork_in_parent() { holds().mutex.unlock(); }

void after_fork_in_child() {
  Holds& all = holds();
  const unsigned long thread = PyThread_get_thread_ident();
  all.keep_only_thread(thread);
  std::erase_if(all.exits, [&](const Exit& each) { return each.thread != thread; });
  new (&all.mutex) std::mutex;
  new (&all.released) std::condition_variable;
}

// Once per process, from the first load of the module (nothing to do where there is no fork).
void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { platform::call_around_forks(before_fork, after_fork_in_parent, after_fork_in_child); });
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
    all.released.wait_until(hold, deadline, [&] { return all.count_in(interpreter) == 0; });
    left = all.count_in(interpreter);
  }
  Py_END_ALLOW_THREADS
  return left;
}

}  // namespace rg::cpy
