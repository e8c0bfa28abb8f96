#include "store/file_system.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace rg::store::fs {
namespace {

// Runs `call` with the interpreter lock released, retrying on EINTR; its result, errno in
// `error` (0 on success). The calls here are short, so a signal is handled by the caller's
// next check rather than in the loop.
template <class Call>
auto released(Call&& call, int& error) {
  decltype(call()) result;
  Py_BEGIN_ALLOW_THREADS do {
    errno = 0;
    result = call();
  }
  while (result < 0 && errno == EINTR)
    ;
  error = result < 0 ? errno : 0;
  Py_END_ALLOW_THREADS return result;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int identity_of(int fd, FileIdentity& out) {
  struct stat info {};
  int error = 0;
  if (released([&] { return ::fstat(fd, &info); }, error) < 0) return error;
  out.device = static_cast<std::uint64_t>(info.st_dev);
  out.inode = static_cast<std::uint64_t>(info.st_ino);
  out.size = static_cast<std::int64_t>(info.st_size);
#if defined(__APPLE__)
  out.modified_ns = nanoseconds(info.st_mtimespec);
  out.changed_ns = nanoseconds(info.st_ctimespec);
#else
  out.modified_ns = nanoseconds(info.st_mtim);
  out.changed_ns = nanoseconds(info.st_ctim);
#endif
  return 0;
}

int file_kind(int fd, bool& is_regular, bool& is_folder) {
  struct stat info {};
  int error = 0;
  if (released([&] { return ::fstat(fd, &info); }, error) < 0) return error;
  is_regular = S_ISREG(info.st_mode);
  is_folder = S_ISDIR(info.st_mode);
  return 0;
}

int make_folder(const char* name) {
  int error = 0;
  if (released([&] { return ::mkdir(name, 0777); }, error) == 0 || error != EEXIST) return error;
  struct stat info {};
  if (released([&] { return ::stat(name, &info); }, error) < 0) return error;
  return S_ISDIR(info.st_mode) ? 0 : EEXIST;
}

int remove_file(const char* name) {
  int error = 0;
  released([&] { return ::unlink(name); }, error);
  return error;
}

int link_file(const char* from, const char* to) {
  int error = 0;
  released([&] { return ::link(from, to); }, error);
  return error;
}

int is_symbolic_link(const char* name, bool& is_link) {
  struct stat info {};
  int error = 0;
  if (released([&] { return ::lstat(name, &info); }, error) < 0) return error;
  is_link = S_ISLNK(info.st_mode);
  return 0;
}

int create_locked(const char* name, int& error) {
  const int fd = released([&] { return ::open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); }, error);
  if (fd < 0) return -1;
  if (released([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }, error) < 0) {
    close_quietly(fd);
    return -1;
  }
  return fd;
}

void close_quietly(int fd) {
  // Without giving up the interpreter lock: this runs in destructors (a collected hold), where
  // taking the lock back on a daemon thread at shutdown would end the thread inside them.
  if (fd >= 0) (void)::close(fd);
}

LockProbe probe_lock(const char* name, int& error) {
  const int fd = released([&] { return ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }, error);
  if (fd < 0) return error == ENOENT ? LockProbe::absent : LockProbe::unreadable;
  if (released([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }, error) < 0) {
    const bool held = error == EWOULDBLOCK || error == EAGAIN;
    close_quietly(fd);
    return held ? LockProbe::held : LockProbe::unreadable;
  }
  // Removed while the lock is held, so an owner cannot be starting on this name meanwhile
  // (owners create their file before their row reaches the store, and never reuse a name).
  int unlink_error = 0;
  released([&] { return ::unlink(name); }, unlink_error);
  close_quietly(fd);
  return LockProbe::free;
}

}  // namespace rg::store::fs
