#include "cpy/exit_hold.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <thread>

#ifndef _WIN32
#include <pthread.h>

#include <mutex>
#include <new>
#endif

#include "cpy/thread_state.hpp"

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

void release(std::uintptr_t count) noexcept { holds.fetch_sub(static_cast<int>(count), std::memory_order_acq_rel); }

#ifndef _WIN32
// A thread ended at shutdown is not done with the libraries when its stack has unwound: the
// end of the thread then runs their thread-specific destructors (OpenSSL frees its per-thread
// state there, state its exit handler frees too). Its holds are released by a thread-specific
// destructor of ours that runs after those: the C library calls the destructors of all keys in
// rounds, again while some destructor set a value anew, and ours sets its value once more in
// the first round and releases in the second. (Key order alone would not do: a key made later
// can take the lowest slot, freed by the interpreter's own key at finalization.)
pthread_key_t ended_thread_key;
bool ended_thread_key_made = false;
std::once_flag ended_thread_key_once;

// The key's value on a thread ended at shutdown.
struct EndedHolds {
  std::uintptr_t count = 0;
  bool first_round_passed = false;
};

void release_at_thread_end(void* value) {
  auto* ended = static_cast<EndedHolds*>(value);
  if (!ended->first_round_passed) {
    ended->first_round_passed = true;
    if (pthread_setspecific(ended_thread_key, ended) == 0) return;
  }
  release(ended->count);
  delete ended;
}

bool release_when_thread_ends() noexcept {
  std::call_once(ended_thread_key_once,
                 [] { ended_thread_key_made = pthread_key_create(&ended_thread_key, &release_at_thread_end) == 0; });
  if (!ended_thread_key_made) return false;
  auto* ended = static_cast<EndedHolds*>(pthread_getspecific(ended_thread_key));
  if (ended == nullptr) {
    ended = new (std::nothrow) EndedHolds{};
    if (ended == nullptr) return false;
    if (pthread_setspecific(ended_thread_key, ended) != 0) {
      delete ended;
      return false;
    }
  }
  ++ended->count;
  return true;
}
#else
// Windows ends such a thread without unwinding its stack, so no destructor runs there.
bool release_when_thread_ends() noexcept { return false; }
#endif

}  // namespace

ExitHold::ExitHold() noexcept {
  register_exit_wait();
  holds.fetch_add(1, std::memory_order_acq_rel);
}

ExitHold::~ExitHold() {
  // may_call_interpreter() is false only on a thread being ended at shutdown.
  if (!may_call_interpreter() && release_when_thread_ends()) return;
  release(1);
}

}  // namespace rg::cpy
