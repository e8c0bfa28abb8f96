#include "store/store_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "cpy/error.hpp"

namespace rg::store {
namespace {

using cpy::PyError;
using cpy::Ref;

// The interpreter's OSError for `error`, with the file names the interpreter's own call would give.
[[noreturn]] void raise_os_error(int error, PyObject* filename, PyObject* filename2 = nullptr) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename, filename2);
  throw PyError{};
}

// The platform bytes of a str or bytes path; null (error set) when it has none: ValueError
// for an embedded NUL, UnicodeEncodeError for an unencodable name.
PyObject* encode_path(PyObject* path) {
  PyObject* encoded = nullptr;
  return PyUnicode_FSConverter(path, &encoded) == 0 ? nullptr : encoded;
}

// Runs `call` with the interpreter lock released and returns its result, errno in `error`.
// An interrupted call is retried once the interpreter's signal handlers have run (PEP 475); an
// exception from a handler propagates.
template <class Call>
auto released(Call&& call, int& error) {
  while (true) {
    decltype(call()) result;
    Py_BEGIN_ALLOW_THREADS result = call();
    error = errno;
    Py_END_ALLOW_THREADS if (result >= 0 || error != EINTR) return result;
    if (PyErr_CheckSignals() != 0) throw PyError{};
  }
}

// Whether `name` still denotes the open file `fd`; false when it denotes another file or none.
// Other failures raise, with `path` as the file name.
bool still_named(int fd, const char* name, PyObject* path) {
  struct stat open_file {};
  struct stat named_file {};
  int error = 0;
  if (released([&] { return ::fstat(fd, &open_file); }, error) < 0) raise_os_error(error, nullptr);
  if (released([&] { return ::stat(name, &named_file); }, error) < 0) {
    if (error == ENOENT) return false;
    raise_os_error(error, path);
  }
  return open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

// OSError(EINVAL, "Not a regular file", path): the store's path names something else.
[[noreturn]] void raise_not_regular(PyObject* path) {
  Ref args = cpy::check(Py_BuildValue("(isO)", EINVAL, "Not a regular file", path));
  PyErr_SetObject(PyExc_OSError, args.get());
  throw PyError{};
}

// Takes the exclusive lock on `fd`, waiting at most kLockBudget in all: another process may
// hold it and be stopped (a debugger, a suspended laptop), and the host must not wait for it.
// Past the budget the lock fails as a non-blocking flock does, with EWOULDBLOCK.
constexpr std::chrono::milliseconds kLockBudget{1000};

void lock_exclusive_bounded(int fd) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kLockBudget;
  std::chrono::microseconds pause{500};
  int error = 0;
  while (released([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }, error) < 0) {
    if (error != EWOULDBLOCK) raise_os_error(error, nullptr);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) raise_os_error(EWOULDBLOCK, nullptr);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    const std::chrono::microseconds nap = std::min(pause, left);
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(nap);
    Py_END_ALLOW_THREADS pause = std::min(pause * 2, std::chrono::microseconds{20000});
  }
}

// Errors with which Path.exists() answers "does not exist".
bool means_absent(int error) { return error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP; }

}  // namespace

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closes without releasing the interpreter lock: a destructor must not block with it released,
// since at shutdown the interpreter ends a daemon thread that waits to take it back, and an
// unwind that starts inside a destructor ends the process. Closing also drops a lock held on
// the file. Where a failed close matters (a written file), close() comes first.
Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int Descriptor::close() {
  if (fd_ < 0) return 0;
  const int fd = std::exchange(fd_, -1);
  int result;
  int error;
  Py_BEGIN_ALLOW_THREADS result = ::close(fd);
  error = errno;
  Py_END_ALLOW_THREADS return result == 0 || error == EINTR ? 0 : error;  // after EINTR the descriptor is closed anyway
}

std::optional<StoreFile> StoreFile::open_if_exists(PyObject* path) {
  Ref fs_path = cpy::check(PyOS_FSPath(path));
  Ref encoded = Ref::steal(encode_path(fs_path.get()));
  if (!encoded) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PyError{};
    PyErr_Clear();
    return std::nullopt;
  }
  const char* name = PyBytes_AS_STRING(encoded.get());
  int error = 0;
  // Without waiting: opening a FIFO for reading would block until a writer came.
  const int fd = released([&] { return ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }, error);
  if (fd < 0) {
    if (means_absent(error)) return std::nullopt;
    raise_os_error(error, fs_path.get());
  }
  StoreFile file(fd);
  struct stat info {};
  if (released([&] { return ::fstat(fd, &info); }, error) < 0) raise_os_error(error, fs_path.get());
  // As the interpreter's open(): a folder is refused with the folder's name.
  if (S_ISDIR(info.st_mode)) raise_os_error(EISDIR, fs_path.get());
  // A FIFO, a device or a socket is no store: it could block, never end or change on reading.
  if (!S_ISREG(info.st_mode)) raise_not_regular(fs_path.get());
  if (const int failed = fs::identity_of(fd, file.identity_); failed != 0) raise_os_error(failed, fs_path.get());
  file.size_hint_ = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return file;
}

std::size_t StoreFile::read_some(char* into, std::size_t room) {
  int error = 0;
  const ssize_t got = released([&] { return ::read(fd_.get(), into, room); }, error);
  // As the interpreter's file objects: errors after opening carry no file name.
  if (got < 0) raise_os_error(error, nullptr);
  return static_cast<std::size_t>(got);
}

TemporaryFile TemporaryFile::lock_and_empty(PyObject* path) {
  Ref encoded = cpy::check(encode_path(path));
  const char* name = PyBytes_AS_STRING(encoded.get());
  int error = 0;
  while (true) {
    // No O_TRUNC: the file may be another writer's, written and about to be renamed.
    const auto open_for_writing = [&] {
      return released([&] { return ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }, error);
    };
    int opened = open_for_writing();
    if (opened < 0 && (error == EACCES || error == EPERM) && fs::remove_file(name) == 0) {
      // Not ours to write (a run with other rights left it), but ours to remove: start afresh.
      opened = open_for_writing();
    }
    TemporaryFile file(path, opened);
    const int fd = file.fd_.get();
    if (fd < 0) raise_os_error(error, path);
    // As the interpreter's file objects: errors after opening carry no file name.
    lock_exclusive_bounded(fd);
    // While this writer waited, the holder may have renamed the file over the store: then the
    // name denotes a newer file or none, and this one is the store. Start again on the name.
    if (!still_named(fd, name, path)) continue;
    if (released([&] { return ::ftruncate(fd, 0); }, error) < 0) raise_os_error(error, nullptr);
    return file;
  }
}

void TemporaryFile::write(const char* data, std::size_t size) {
  const int fd = fd_.get();
  assert(fd >= 0 && "write after replace");
  int error = 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t put = released([&] { return ::write(fd, data + written, size - written); }, error);
    if (put < 0) raise_os_error(error, nullptr);
    written += static_cast<std::size_t>(put);
  }
}

fs::FileIdentity TemporaryFile::replace(PyObject* store) {
  int error = 0;
  // The lock belongs to the open file, which a duplicate descriptor shares: closing the first
  // descriptor reports a delayed write error (as network file systems give it at close) before
  // anything is renamed, while the duplicate keeps the lock held through the rename.
  Descriptor keeps_lock(released([&] { return ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0); }, error));
  if (keeps_lock.get() < 0) raise_os_error(error, nullptr);
  if (const int close_error = fd_.close(); close_error != 0) raise_os_error(close_error, nullptr);
  Ref from_encoded = cpy::check(encode_path(path_.get()));
  Ref to_encoded = cpy::check(encode_path(store));
  const char* from_name = PyBytes_AS_STRING(from_encoded.get());
  const char* to_name = PyBytes_AS_STRING(to_encoded.get());
  if (released([&] { return ::rename(from_name, to_name); }, error) < 0) raise_os_error(error, path_.get(), store);
  fs::FileIdentity identity;
  if (const int failed = fs::identity_of(keeps_lock.get(), identity); failed != 0) raise_os_error(failed, nullptr);
  return identity;
}

}  // namespace rg::store
