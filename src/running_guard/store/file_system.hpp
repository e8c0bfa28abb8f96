// The operating-system calls that sharing one usage store between processes needs, each a
// small function on platform file names (encoded bytes) that runs with the interpreter lock
// released and reports failure as an errno value. Nothing here touches Python objects, so the
// set can move into a platform layer whole.
#pragma once

#include <cstdint>
#include <string>

namespace rg::store::fs {

// What tells one version of a file from another: a writer replaces the store by renaming a
// new file over it, which gives a new file (device, inode) and a new change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file `fd`; 0, or the errno of a failed fstat.
int identity_of(int fd, FileIdentity& out);

// Whether the open file `fd` is a regular file; `is_folder` tells a folder apart.
// 0, or the errno of a failed fstat.
int file_kind(int fd, bool& is_regular, bool& is_folder);

// mkdir(name) with the default permissions; an existing folder is no error. 0 or errno.
int make_folder(const char* name);

// unlink(name); 0 or errno.
int remove_file(const char* name);

// link(from, to): a second name for the file `from` names (no link is followed at `from`
// itself: callers pass a resolved name). 0 or errno (EEXIST when `to` exists).
int link_file(const char* from, const char* to);

// Whether `name` is a symbolic link (lstat). 0 or errno (ENOENT when nothing is there).
int is_symbolic_link(const char* name, bool& is_link);

// Opens `name` for writing, creating it if missing (no link followed at the last step), and
// takes an exclusive lock on it without waiting. The descriptor, or -1 with `error` set
// (EWOULDBLOCK when another open file holds the lock, in this process or another).
int create_locked(const char* name, int& error);

// Closes `fd`, which drops a lock held through it, keeping the interpreter lock (it is used
// in destructors); errors are ignored (the descriptor is gone either way).
void close_quietly(int fd);

// What a try-lock on an existing lock file found.
enum class LockProbe {
  absent,     // no such file
  held,       // another open file holds the lock: its owner is running
  free,       // nobody holds it: its owner has ended (the file is removed)
  unreadable  // the file could not be opened or locked (errno in `error`)
};

// Tries the lock on `name` without waiting; a free lock file is removed before it is let go.
LockProbe probe_lock(const char* name, int& error);

}  // namespace rg::store::fs
