// The usage store's file-system steps. Each system call runs with the interpreter lock
// released; a failure becomes the host's OSError (subclass, errno, text and file names as the
// host's own file operations give them).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>

namespace rg::store {

// A whole file's bytes.
struct FileBytes {
  struct Free {
    void operator()(char* data) const { std::free(data); }
  };
  std::unique_ptr<char, Free> data;
  std::size_t size = 0;
};

// The bytes of the file at `path` (any host path object), or nothing when it does not exist
// as Path.exists() decides: missing, a path through a non-directory or a symbolic link loop,
// or a name the platform cannot encode. Any other failure raises.
std::optional<FileBytes> read_file_if_exists(PyObject* path);

// Creates or truncates the file at `path` (a str or bytes path) and writes `size` bytes.
void write_new_file(PyObject* path, const char* data, std::size_t size);

// Renames `from` over `to` in one step (both str or bytes paths), as os.replace does.
void replace_file(PyObject* from, PyObject* to);

}  // namespace rg::store
