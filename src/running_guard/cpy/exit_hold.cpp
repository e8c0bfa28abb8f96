#include "cpy/exit_hold.hpp"

#include <Python.h>

#include <atomic>
#include <thread>

namespace rg::cpy {
namespace {

std::atomic<int> holds{0};

// Registered with Py_AtExit: runs once the interpreter is finalized, before exit() runs the
// C library's exit handlers, without the interpreter lock and without a thread state.
void wait_for_holds() {
  const auto deadline = std::chrono::steady_clock::now() + kExitWaitBudget;
  while (holds.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// Once per process (the module may be loaded again, or in several interpreters): Py_AtExit has
// a small fixed table. Called with the interpreter lock held.
void register_exit_wait() noexcept {
  static const bool registered = Py_AtExit(&wait_for_holds) == 0;
  (void)registered;
}

}  // namespace

ExitHold::ExitHold() noexcept {
  register_exit_wait();
  holds.fetch_add(1, std::memory_order_acq_rel);
}

ExitHold::~ExitHold() { holds.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace rg::cpy
