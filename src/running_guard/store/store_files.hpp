// The usage store's file-system steps. Each system call runs with the interpreter lock
// released; a failure becomes the interpreter's OSError (subclass, errno, text and file names as the
// interpreter's own file operations give them).
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "cpy/ref.hpp"
#include "platform/platform.hpp"

namespace rg::store {

// An open file, closed on destruction, keeping the interpreter lock (a written file is settled
// first by TemporaryFile::replace(), with the lock released, where a failed close is reported).
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(platform::File file) : file_(std::move(file)) {}
  HeldFile(HeldFile&& other) noexcept = default;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  HeldFile& operator=(HeldFile&&) = delete;
  ~HeldFile();

  platform::File& get() { return file_; }

 private:
  platform::File file_;
};

// The store file open for reading.
class StoreFile {
 public:
  // Opens the file at `path` (any Python path object); nothing when it does not exist as
  // Path.exists() decides (missing, a path through a non-directory, a symbolic link loop, a
  // name the platform cannot encode). Any other failure raises, and so does anything but a
  // regular file in its place (a folder as the interpreter's open() refuses it; a FIFO, a device
  // or a socket as an OSError), found without waiting for a writer or reading from a device.
  static std::optional<StoreFile> open_if_exists(PyObject* path);

  // The file's size when it was opened; it may change while it is read.
  std::size_t size_hint() const { return size_hint_; }
  // Reads up to `room` bytes into `into`; 0 at the end of the file.
  std::size_t read_some(char* into, std::size_t room);
  // The version of the file that was opened.
  const platform::FileIdentity& identity() const { return identity_; }

 private:
  explicit StoreFile(platform::File file) : file_(std::move(file)) {}
  HeldFile file_;
  std::size_t size_hint_ = 0;
  platform::FileIdentity identity_;
};

// The store's temporary sibling, held by one writer at a time across threads and processes:
// an exclusive lock on the file that its name denotes once the lock is granted. It is never
// emptied before that, so a writer cannot truncate a file another writer is about to rename,
// and the store itself (a renamed temporary file, which a late writer may still have open) is
// never touched.
class TemporaryFile {
 public:
  // Opens the file at `path` (a str or bytes path), creating it if missing, waits for the lock
  // on it (about a second at most, then BlockingIOError), and empties it. A file that cannot
  // be opened for writing (left by another user, say) but can be removed is removed and made
  // afresh.
  static TemporaryFile lock_and_empty(PyObject* path);

  // Appends `size` bytes.
  void write(const char* data, std::size_t size);
  // Renames the file over `store` (a str or bytes path) in one step, as os.replace does, and
  // closes it, which drops the lock. A failed close (a delayed write error) stops the rename.
  // Returns the identity of the new store, taken after the rename with the lock still held.
  platform::FileIdentity replace(PyObject* store);

 private:
  TemporaryFile(PyObject* path, platform::OsPath os_path, platform::File file)
      : path_(cpy::Ref::borrow(path)), os_path_(std::move(os_path)), file_(std::move(file)) {}
  cpy::Ref path_;
  platform::OsPath os_path_;
  HeldFile file_;
};

}  // namespace rg::store
