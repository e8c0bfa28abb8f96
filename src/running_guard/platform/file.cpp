// The parts of File that are the same on every system: ownership of the handle and the bounded
// wait for the lock. Each system's file (posix.cpp, windows.cpp) provides the rest.

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/platform.hpp"

namespace rg::platform {

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

File::~File() { (void)close(); }

OsError File::lock(std::chrono::milliseconds budget) const {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto pause = std::chrono::microseconds(200);
  while (true) {
    bool acquired = false;
    if (const OsError error = try_lock(acquired)) return error;
    if (acquired) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return lock_held_elsewhere();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(8000));
  }
}

}  // namespace rg::platform
