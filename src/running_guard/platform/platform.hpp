// The operating system, as the rest of the module sees it: random bytes, the store's files and
// locks, time conversions and OS paths. One POSIX side (Linux and macOS; Linux-only calls sit
// behind a Linux guard) and one Windows side implement it; nothing here needs the interpreter,
// so the native test program runs it on its own. Every call may block and is made with the
// interpreter lock released; none of them retries after an interruption by a signal (EINTR), so
// that the caller can run the interpreter's signal handlers first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rg::platform {

#ifdef _WIN32
using OsChar = wchar_t;
// Text files end their lines with CR LF, as the interpreter's text mode writes them.
inline constexpr std::string_view kLineEnd = "\r\n";
// The C library's localtime refuses time stamps before 1970, and the interpreter's fromtimestamp skips
// its fold probe where the probe would go there.
inline constexpr bool kLocalTimeBeforeEpoch = false;
#else
using OsChar = char;
inline constexpr std::string_view kLineEnd = "\n";
inline constexpr bool kLocalTimeBeforeEpoch = true;
#endif

// A path as the operating system takes it: bytes on POSIX (the interpreter's file-system encoding),
// UTF-16 on Windows.
using OsPath = std::basic_string<OsChar>;

// The OS path of UTF-8 text (for callers that hold names as UTF-8, such as tests).
OsPath os_path_from_utf8(std::string_view utf8);

// A failed call. `code` is the errno value the interpreter's C library gives; on Windows, `system` is
// the Windows error code as well, and `system_style` says the interpreter reports this failure with it
// (as its os functions built on the Windows API do, os.replace and os.mkdir), not with `code`
// (as its file objects and open() do, which go through the C library).
struct OsError {
  int code = 0;
  unsigned long system = 0;
  bool system_style = false;

  explicit operator bool() const { return code != 0 || system != 0; }
  // An interruption by a signal: the call may be made again.
  bool interrupted() const;
};

// Whether the interpreter's Path.exists() answers "does not exist" for a failed look-up with `error`:
// missing, a path through a non-folder, a symbolic link loop, and on Windows a device that is
// not ready, an invalid name or a name that cannot be resolved.
bool means_absent(const OsError& error);

// Fills out[0, size) with bytes from the operating system's cryptographic random source; on an
// error `filled` says how far it got (a retry goes on from there).
OsError random_bytes(unsigned char* out, std::size_t size, std::size_t& filled);

// What tells one version of a file from another: a writer replaces the store by renaming a
// new file over it, which gives a new file (volume and index) and a new change time.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An open file, closed on destruction (errors of that close are lost: call close() to see them).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != kClosed; }
  // Closes now; a failed close of a written file reports a write that failed late (as network
  // file systems report them). The file is closed whatever the result.
  OsError close();

  // Opens an existing file for reading, sharing it with every other reader, writer and
  // renamer; `size` is its size then. A folder is refused as the interpreter's open() refuses it.
  // Opening never waits for a writer (a FIFO opens at once); status() tells such files apart.
  static OsError open_for_reading(const OsPath& path, File& out, std::uint64_t& size);
  // Opens the file for writing, creating it with the default permissions if it is missing,
  // never truncating it; shared as above, so that it can be renamed while open.
  static OsError open_for_writing(const OsPath& path, File& out);

  // Reads up to `room` bytes; `got` is 0 at the end of the file.
  OsError read(char* into, std::size_t room, std::size_t& got) const;
  // Writes up to `size` bytes at the current position; `put` says how many were written.
  OsError write(const char* data, std::size_t size, std::size_t& put) const;
  // Empties the file and moves its position to the start.
  OsError truncate() const;

  // The open file's identity, and whether it is a regular file (not a FIFO, a device, a
  // socket or a folder).
  OsError status(FileIdentity& identity, bool& regular) const;

  // Whether `path` still names this open file (the same file, not just the same name); false
  // when it names another file or none.
  OsError is_named(const OsPath& path, bool& same) const;

  // Tries once for the exclusive lock that one open file holds at a time, across threads and
  // processes; `acquired` says whether it was granted. The lock lasts until unlock(), until
  // the file is closed, or until the process ends, whichever comes first, and it never stops
  // others from reading or writing the file.
  OsError try_lock(bool& acquired) const;
  // Waits up to `budget` for the lock (polling, with growing pauses up to a few milliseconds);
  // past it, the error that a non-blocking lock attempt gives.
  OsError lock(std::chrono::milliseconds budget) const;
  OsError unlock() const;

  // Reports a write that failed late (as close() does) while keeping the file and its lock:
  // on POSIX the descriptor is replaced by a duplicate after closing the original; elsewhere
  // it does nothing.
  OsError settle();

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  // The error a non-blocking lock attempt gives when another file holds the lock.
  static OsError lock_held_elsewhere();
  std::intptr_t handle_ = kClosed;
};

// Renames `from` to `to`, replacing `to` in one step, as the interpreter's os.replace does (also when
// `from` is open). Refused on Windows while another program holds `to` open.
OsError replace_file(const OsPath& from, const OsPath& to);

// Removes the file `path`, as the interpreter's os.remove does. An open file may be removed.
OsError remove_file(const OsPath& path);
// Gives the file `from` the second name `to` (a hard link; EEXIST when `to` exists).
OsError link_file(const OsPath& from, const OsPath& to);
// Whether `path` itself is a symbolic link (not followed), as os.path.islink decides; the error
// of the look-up otherwise (absent as means_absent() says).
OsError is_symbolic_link(const OsPath& path, bool& is_link);

// Creates the folder `path` (default permissions); an existing folder is an error (EEXIST) as
// for the interpreter's os.mkdir.
OsError make_directory(const OsPath& path);
// Whether `path` names a folder (following symbolic links); false when it cannot be looked up.
bool is_directory(const OsPath& path);
// Creates the folder `path` and its missing parents, as the interpreter's os.makedirs(path,
// exist_ok=True) does; an existing folder is no error, a file in its place is (EEXIST).
OsError make_directories(const OsPath& path);

// A broken-down calendar time.
struct CivilTime {
  long long year;
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 60 (a leap second where the platform shows one)
};

// The current time in whole seconds since 1970-01-01T00:00:00 UTC (the fraction dropped).
OsError current_time(std::int64_t& seconds);
// The UTC calendar time of `t` seconds since 1970; false where the platform cannot convert it.
bool utc_time(std::int64_t t, CivilTime& out);
// The local calendar time of `t` with the operating system's zone rules; false where the
// platform cannot convert it (on Windows every t before 1970).
bool local_time(std::int64_t t, CivilTime& out);
// The UTC offset in seconds (east positive) that the local zone rules give at `t`.
OsError local_utc_offset(std::int64_t t, long& offset);

// Arranges for `done(n)` to be called when the calling thread ends, after the thread-specific
// destructors of the libraries it used have run (those may still use the libraries' state), n
// being how often the thread asked; `done` is the same function at every call. False where this
// cannot be arranged (Windows, where a thread ended at shutdown is not unwound anyway).
bool call_at_thread_end(void (*done)(std::size_t count));

// Arranges for `prepare` to be called in the forking thread before each fork of the process,
// `parent` in it after the fork and `child` in the child's one thread. False where the system
// has no fork (Windows) or refused.
bool call_around_forks(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace rg::platform
