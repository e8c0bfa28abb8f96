// The usage store's file-system steps. Each system call runs with the interpreter lock
// released; a failure becomes the host's OSError (subclass, errno, text and file names as the
// host's own file operations give them).
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

#include "host/ref.hpp"

namespace rg::store {

// An open file descriptor, closed (without the interpreter lock) on destruction.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  // Closes now; 0, or the errno of a failed close (which for a written file reports a failed write).
  int close();

 private:
  int fd_;
};

// The store file open for reading.
class StoreFile {
 public:
  // Opens the file at `path` (any host path object); nothing when it does not exist as
  // Path.exists() decides (missing, a path through a non-directory, a symbolic link loop, a
  // name the platform cannot encode). Any other failure raises, a folder in its place too.
  static std::optional<StoreFile> open_if_exists(PyObject* path);

  // The file's size when it was opened; it may change while it is read.
  std::size_t size_hint() const { return size_hint_; }
  // Reads up to `room` bytes into `into`; 0 at the end of the file.
  std::size_t read_some(char* into, std::size_t room);

 private:
  explicit StoreFile(int fd) : fd_(fd) {}
  Descriptor fd_;
  std::size_t size_hint_ = 0;
};

// Creates or truncates the file at `path` (a str or bytes path) and writes `size` bytes.
void write_new_file(PyObject* path, const char* data, std::size_t size);

// Renames `from` over `to` in one step (both str or bytes paths), as os.replace does.
void replace_file(PyObject* from, PyObject* to);

}  // namespace rg::store
