// The POSIX side of the platform layer: Linux and macOS. Calls that only Linux has stay behind
// the Linux guard; the code outside it is what macOS runs.
#ifndef _WIN32

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "platform/platform.hpp"

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace rg::platform {
namespace {

OsError last_error() { return OsError{errno, 0, false}; }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

OsPath os_path_from_utf8(std::string_view utf8) { return OsPath(utf8); }

bool OsError::interrupted() const { return code == EINTR; }

bool means_absent(const OsError& error) {
  return error.code == ENOENT || error.code == ENOTDIR || error.code == EBADF || error.code == ELOOP;
}

OsError random_bytes(unsigned char* out, std::size_t size, std::size_t& filled) {
  filled = 0;
#if defined(__linux__)
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) return last_error();
    filled += static_cast<std::size_t>(got);
  }
#else
  // macOS and the BSDs: the kernel's generator, which neither fails nor blocks once seeded.
  ::arc4random_buf(out, size);
  filled = size;
#endif
  return {};
}

OsError File::close() {
  if (!is_open()) return {};
  const int fd = fd_of(std::exchange(handle_, kClosed));
  if (::close(fd) == 0 || errno == EINTR) return {};  // after EINTR the descriptor is closed anyway
  return last_error();
}

OsError File::open_for_reading(const OsPath& path, File& out, std::uint64_t& size) {
  // Without waiting: opening a FIFO for reading would block until a writer came. The flag has
  // no effect on regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return last_error();
  File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) < 0) return last_error();
  // As the interpreter's open(): a folder is refused.
  if (S_ISDIR(info.st_mode)) return OsError{EISDIR, 0, false};
  size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  out = std::move(file);
  return {};
}

OsError File::open_for_writing(const OsPath& path, File& out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  out = File(fd);
  return {};
}

OsError File::read(char* into, std::size_t room, std::size_t& got) const {
  const ssize_t n = ::read(fd_of(handle_), into, room);
  if (n < 0) return last_error();
  got = static_cast<std::size_t>(n);
  return {};
}

OsError File::write(const char* data, std::size_t size, std::size_t& put) const {
  const ssize_t n = ::write(fd_of(handle_), data, size);
  if (n < 0) return last_error();
  put = static_cast<std::size_t>(n);
  return {};
}

OsError File::truncate() const {
  if (::ftruncate(fd_of(handle_), 0) < 0) return last_error();
  if (::lseek(fd_of(handle_), 0, SEEK_SET) < 0) return last_error();
  return {};
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

OsError File::status(FileIdentity& identity, bool& regular) const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) < 0) return last_error();
  identity.volume = static_cast<std::uint64_t>(info.st_dev);
  identity.index = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::int64_t>(info.st_size);
#if defined(__APPLE__)
  identity.modified_ns = nanoseconds(info.st_mtimespec);
  identity.changed_ns = nanoseconds(info.st_ctimespec);
#else
  identity.modified_ns = nanoseconds(info.st_mtim);
  identity.changed_ns = nanoseconds(info.st_ctim);
#endif
  regular = S_ISREG(info.st_mode);
  return {};
}

OsError File::is_named(const OsPath& path, bool& same) const {
  struct stat open_file {};
  struct stat named_file {};
  if (::fstat(fd_of(handle_), &open_file) < 0) return last_error();
  if (::stat(path.c_str(), &named_file) < 0) {
    if (errno != ENOENT) return last_error();
    same = false;
    return {};
  }
  same = open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
  return {};
}

OsError File::try_lock(bool& acquired) const {
  if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) {
    acquired = true;
    return {};
  }
  if (errno != EWOULDBLOCK) return last_error();
  acquired = false;
  return {};
}

OsError File::lock_held_elsewhere() { return OsError{EWOULDBLOCK, 0, false}; }

OsError File::unlock() const {
  if (::flock(fd_of(handle_), LOCK_UN) < 0) return last_error();
  return {};
}

OsError File::settle() {
  // The lock belongs to the open file, which a duplicate descriptor shares: closing the first
  // descriptor reports a delayed write error while the duplicate keeps the lock.
  const int duplicate = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return last_error();
  File keeps_lock(duplicate);
  const OsError error = close();
  handle_ = std::exchange(keeps_lock.handle_, kClosed);
  return error;
}

OsError replace_file(const OsPath& from, const OsPath& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return last_error();
  return {};
}

OsError remove_file(const OsPath& path) {
  if (::unlink(path.c_str()) < 0) return last_error();
  return {};
}

OsError link_file(const OsPath& from, const OsPath& to) {
  if (::link(from.c_str(), to.c_str()) < 0) return last_error();
  return {};
}

OsError is_symbolic_link(const OsPath& path, bool& is_link) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0) return last_error();
  is_link = S_ISLNK(info.st_mode);
  return {};
}

OsError make_directory(const OsPath& path) {
  if (::mkdir(path.c_str(), 0777) < 0) return last_error();
  return {};
}

bool is_directory(const OsPath& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

OsError current_time(std::int64_t& seconds) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return last_error();
  // The fraction of the second is dropped: tv_nsec is not looked at.
  seconds = static_cast<std::int64_t>(now.tv_sec);
  return {};
}

namespace {

void civil_from_tm(const std::tm& fields, CivilTime& out) {
  out = CivilTime{fields.tm_year + 1900LL, fields.tm_mon + 1, fields.tm_mday,
                  fields.tm_hour,          fields.tm_min,     fields.tm_sec};
}

}  // namespace

bool utc_time(std::int64_t t, CivilTime& out) {
  const time_t stamp = static_cast<time_t>(t);
  std::tm fields{};
  if (::gmtime_r(&stamp, &fields) == nullptr) return false;
  civil_from_tm(fields, out);
  return true;
}

bool local_time(std::int64_t t, CivilTime& out) {
  const time_t stamp = static_cast<time_t>(t);
  std::tm fields{};
  if (::localtime_r(&stamp, &fields) == nullptr) return false;
  civil_from_tm(fields, out);
  return true;
}

OsError local_utc_offset(std::int64_t t, long& offset) {
  const time_t stamp = static_cast<time_t>(t);
  std::tm fields{};
  errno = 0;
  if (::localtime_r(&stamp, &fields) == nullptr) return OsError{errno != 0 ? errno : EINVAL, 0, false};
  offset = fields.tm_gmtoff;
  return {};
}

// The C library calls the destructors of all thread-specific keys in rounds, again while some
// destructor has set a value anew; ours sets its value once more in the first round and calls
// `done` in the second, after every other key's first-round destructor. (Key order alone would
// not do: a key made late can take a low slot, such as the one the interpreter frees at
// finalization.)
namespace {

struct ThreadEnd {
  void (*done)(std::size_t) = nullptr;
  std::size_t count = 0;
  bool first_round_passed = false;
};

pthread_key_t thread_end_key;
bool thread_end_key_made = false;
std::once_flag thread_end_key_once;

void run_at_thread_end(void* value) {
  auto* end = static_cast<ThreadEnd*>(value);
  if (!end->first_round_passed) {
    end->first_round_passed = true;
    if (pthread_setspecific(thread_end_key, end) == 0) return;
  }
  end->done(end->count);
  delete end;
}

}  // namespace

bool call_at_thread_end(void (*done)(std::size_t count)) {
  std::call_once(thread_end_key_once,
                 [] { thread_end_key_made = pthread_key_create(&thread_end_key, &run_at_thread_end) == 0; });
  if (!thread_end_key_made) return false;
  auto* end = static_cast<ThreadEnd*>(pthread_getspecific(thread_end_key));
  if (end == nullptr) {
    end = new (std::nothrow) ThreadEnd{done};
    if (end == nullptr) return false;
    if (pthread_setspecific(thread_end_key, end) != 0) {
      delete end;
      return false;
    }
  }
  ++end->count;
  return true;
}

bool call_around_forks(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace rg::platform

#endif  // !_WIN32
