#include "store/store_files.hpp"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <utility>

#include "cpy/error.hpp"
#include "platform/py_os.hpp"

namespace rg::store {
namespace {

using cpy::PyError;
using cpy::Ref;
using platform::File;
using platform::OsError;
using platform::OsPath;
using platform::raise_os_error;
using platform::released;

// How long a writer waits in all for another writer (a thread, or another process that may be
// stopped: a debugger, a suspended laptop) to finish with the temporary file; past it the lock
// fails as a non-blocking lock attempt does (EWOULDBLOCK on POSIX), like any other write failure.
constexpr std::chrono::milliseconds kLockBudget{1000};

// OSError(EINVAL, "Not a regular file", path): the store's path names something else.
[[noreturn]] void raise_not_regular(PyObject* path) {
  Ref args = cpy::check(Py_BuildValue("(isO)", EINVAL, "Not a regular file", path));
  PyErr_SetObject(PyExc_OSError, args.get());
  throw PyError{};
}

// Whether a failed open for writing may be a file this process cannot write but may remove.
bool means_not_writable(const OsError& error) { return error.code == EACCES || error.code == EPERM; }

}  // namespace

// Closes without releasing the interpreter lock: a destructor must not block with it released,
// since at shutdown the interpreter ends a daemon thread that waits to take it back, and an
// unwind that starts inside a destructor ends the process. Closing also drops a lock held on
// the file. Where a failed close matters (a written file), settle() comes first.
HeldFile::~HeldFile() {
  if (file_.is_open()) static_cast<void>(file_.close());
}

std::optional<StoreFile> StoreFile::open_if_exists(PyObject* path) {
  Ref fs_path = cpy::check(PyOS_FSPath(path));
  OsPath name;
  try {
    name = platform::os_path_of(fs_path.get());
  } catch (const PyError&) {
    // A name the platform cannot take does not exist, as Path.exists() decides.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
    PyErr_Clear();
    return std::nullopt;
  }
  File file;
  std::uint64_t size = 0;
  if (const OsError error = released([&] { return File::open_for_reading(name, file, size); })) {
    if (platform::means_absent(error)) return std::nullopt;
    raise_os_error(error, fs_path.get());
  }
  StoreFile opened(std::move(file));
  opened.size_hint_ = static_cast<std::size_t>(size);
  bool regular = false;
  File& held = opened.file_.get();
  if (const OsError error = released([&] { return held.status(opened.identity_, regular); })) {
    raise_os_error(error, fs_path.get());
  }
  // A FIFO, a device or a socket is no store: it could block, never end or change on reading.
  if (!regular) raise_not_regular(fs_path.get());
  return opened;
}

std::size_t StoreFile::read_some(char* into, std::size_t room) {
  std::size_t got = 0;
  // As the interpreter's file objects: errors after opening carry no file name.
  platform::released_or_raise([&] { return file_.get().read(into, room, got); });
  return got;
}

TemporaryFile TemporaryFile::lock_and_empty(PyObject* path) {
  OsPath name = platform::os_path_of(path);
  while (true) {
    // Not emptied yet: the file may be another writer's, written and about to be renamed.
    File opened;
    OsError error = released([&] { return File::open_for_writing(name, opened); });
    if (error && means_not_writable(error) && !released([&] { return platform::remove_file(name); })) {
      // Not ours to write (a run with other rights left it), but ours to remove: start afresh.
      error = released([&] { return File::open_for_writing(name, opened); });
    }
    if (error) raise_os_error(error, path);
    TemporaryFile file(path, name, std::move(opened));
    File& held = file.file_.get();
    // As the interpreter's file objects: errors after opening carry no file name.
    platform::released_or_raise([&] { return held.lock(kLockBudget); });
    // While this writer waited, the holder may have renamed the file over the store: then the
    // name denotes a newer file or none, and this one is the store. Start again on the name.
    bool same = false;
    if (const OsError error = released([&] { return held.is_named(name, same); })) raise_os_error(error, path);
    if (!same) continue;
    platform::released_or_raise([&] { return held.truncate(); });
    return file;
  }
}

void TemporaryFile::write(const char* data, std::size_t size) {
  File& held = file_.get();
  assert(held.is_open() && "write after replace");
  std::size_t written = 0;
  while (written < size) {
    std::size_t put = 0;
    platform::released_or_raise([&] { return held.write(data + written, size - written, put); });
    written += put;
  }
}

platform::FileIdentity TemporaryFile::replace(PyObject* store) {
  File& held = file_.get();
  // A write that failed late (as network file systems report it at close) stops the rename;
  // the lock stays held through it.
  platform::released_or_raise([&] { return held.settle(); });
  const OsPath to = platform::os_path_of(store);
  if (const OsError error = released([&] { return platform::replace_file(os_path_, to); })) {
    raise_os_error(error, path_.get(), store);
  }
  platform::FileIdentity identity;
  bool regular = false;
  platform::released_or_raise([&] { return held.status(identity, regular); });
  return identity;
}

}  // namespace rg::store
