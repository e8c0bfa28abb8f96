#include "store/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "host/error.hpp"
#include "host/ref.hpp"

namespace rg::store {
namespace {

using host::HostError;
using host::Ref;

// The host's OSError for `error`, with the file names the host's own call would give.
[[noreturn]] void raise_os_error(int error, PyObject* filename, PyObject* filename2 = nullptr) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename, filename2);
  throw HostError{};
}

// The platform bytes of a str or bytes path (PyUnicode_FSConverter: ValueError for an
// embedded NUL, UnicodeEncodeError for an unencodable name).
Ref encoded_path(PyObject* path) {
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(path, &encoded) == 0) throw HostError{};
  return Ref::steal(encoded);
}

// Runs `call` with the interpreter lock released and returns its result, errno in `error`.
// An interrupted call is retried once the host's signal handlers have run (PEP 475); an
// exception from a handler propagates.
template <class Call>
auto released(Call&& call, int& error) {
  while (true) {
    decltype(call()) result;
    Py_BEGIN_ALLOW_THREADS
    result = call();
    error = errno;
    Py_END_ALLOW_THREADS
    if (result >= 0 || error != EINTR) return result;
    if (PyErr_CheckSignals() != 0) throw HostError{};
  }
}

// Closes a descriptor on scope exit; close() reports the error for written files.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ < 0) return;
    Py_BEGIN_ALLOW_THREADS
    ::close(fd_);
    Py_END_ALLOW_THREADS
  }
  int get() const { return fd_; }
  // Closes now; returns 0, or the errno of a failed close.
  int close() {
    int error = 0;
    const int fd = fd_;
    fd_ = -1;
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = ::close(fd);
    error = errno;
    Py_END_ALLOW_THREADS
    return result == 0 || error == EINTR ? 0 : error;
  }

 private:
  int fd_;
};

// Makes room for `capacity` bytes, keeping those read so far.
void reallocate(FileBytes& bytes, std::size_t capacity) {
  void* grown = std::realloc(bytes.data.get(), capacity);
  if (grown == nullptr) throw std::bad_alloc();
  (void)bytes.data.release();  // realloc has taken it over
  bytes.data.reset(static_cast<char*>(grown));
}

// Errors with which Path.exists() answers "does not exist".
bool means_absent(int error) { return error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP; }

}  // namespace

std::optional<FileBytes> read_file_if_exists(PyObject* path) {
  Ref fs_path = host::check(PyOS_FSPath(path));
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(fs_path.get(), &encoded) == 0) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw HostError{};
    PyErr_Clear();
    return std::nullopt;
  }
  Ref encoded_ref = Ref::steal(encoded);
  const char* name = PyBytes_AS_STRING(encoded);

  int error = 0;
  Descriptor file(released([&] { return ::open(name, O_RDONLY | O_CLOEXEC); }, error));
  if (file.get() < 0) {
    if (means_absent(error)) return std::nullopt;
    raise_os_error(error, fs_path.get());
  }
  struct stat info {};
  if (released([&] { return ::fstat(file.get(), &info); }, error) < 0) raise_os_error(error, fs_path.get());
  if (S_ISDIR(info.st_mode)) raise_os_error(EISDIR, fs_path.get());

  // The size is a first guess: the file may grow while it is read.
  FileBytes bytes;
  std::size_t capacity = static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 4096;
  reallocate(bytes, capacity);
  while (true) {
    if (bytes.size == capacity) reallocate(bytes, capacity *= 2);
    char* into = bytes.data.get() + bytes.size;
    const std::size_t room = capacity - bytes.size;
    const ssize_t got = released([&] { return ::read(file.get(), into, room); }, error);
    if (got < 0) raise_os_error(error, nullptr);
    if (got == 0) return bytes;
    bytes.size += static_cast<std::size_t>(got);
  }
}

void write_new_file(PyObject* path, const char* data, std::size_t size) {
  Ref encoded = encoded_path(path);
  const char* name = PyBytes_AS_STRING(encoded.get());
  int error = 0;
  Descriptor file(released([&] { return ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }, error));
  if (file.get() < 0) raise_os_error(error, path);
  // As the host's file objects: errors after opening carry no file name.
  std::size_t written = 0;
  while (written < size) {
    const ssize_t put = released([&] { return ::write(file.get(), data + written, size - written); }, error);
    if (put < 0) raise_os_error(error, nullptr);
    written += static_cast<std::size_t>(put);
  }
  if (const int close_error = file.close(); close_error != 0) raise_os_error(close_error, nullptr);
}

void replace_file(PyObject* from, PyObject* to) {
  Ref from_encoded = encoded_path(from);
  Ref to_encoded = encoded_path(to);
  const char* from_name = PyBytes_AS_STRING(from_encoded.get());
  const char* to_name = PyBytes_AS_STRING(to_encoded.get());
  int error = 0;
  if (released([&] { return ::rename(from_name, to_name); }, error) < 0) raise_os_error(error, from, to);
}

}  // namespace rg::store
