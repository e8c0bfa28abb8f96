#include "cpy/exit_hold.hpp"

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "cpy/thread_state.hpp"
#include "platform/platform.hpp"

namespace rg::cpy {
namespace {

std::atomic<int> holds{0};
// Whether wait_for_holds is in the interpreter's exit table now. The table is emptied when the
// interpreter is finalized, so an embedding host that initializes it again gets it once more.
std::atomic<bool> registered{false};

// Registered with Py_AtExit: runs once the interpreter is finalized, before exit() runs the
// C library's exit handlers, without the interpreter lock and without a thread state.
void wait_for_holds() {
  const auto deadline = std::chrono::steady_clock::now() + kExitWaitBudget;
  while (holds.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  registered.store(false, std::memory_order_release);
}

// Py_AtExit has a small fixed table: one entry for the process, however often the module is
// loaded. Called with the interpreter lock held.
void register_exit_wait() noexcept {
  if (!registered.exchange(true, std::memory_order_acq_rel) && Py_AtExit(&wait_for_holds) != 0) {
    registered.store(false, std::memory_order_release);  // the table is full: no wait at exit
  }
}

void release(std::size_t count) noexcept { holds.fetch_sub(static_cast<int>(count), std::memory_order_acq_rel); }

}  // namespace

ExitHold::ExitHold() noexcept {
  register_exit_wait();
  holds.fetch_add(1, std::memory_order_acq_rel);
}

ExitHold::~ExitHold() {
  // may_call_interpreter() is false only on a thread being ended at shutdown. Its stack has
  // unwound, but the end of the thread still runs the libraries' thread-specific destructors:
  // OpenSSL frees its per-thread state there, state its exit handler frees too. The hold is
  // released after those.
  if (!may_call_interpreter() && platform::call_at_thread_end(&release)) return;
  release(1);
}

}  // namespace rg::cpy
