// The Windows side of the platform layer. Files are opened through the Windows API with every
// sharing mode, so that the store's own readers and writers never stand in the way of a rename;
// errors keep both the Windows code and the errno value that the interpreter's C library would give.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "platform/platform.hpp"

namespace rg::platform {
namespace {

// The errno value for Windows error `error`, as the interpreter maps it for its OSError (winerror to
// errno). The C library's own mapping (behind open() and the file objects) differs only in
// giving EINVAL for the three codes marked below.
int errno_of(DWORD error, bool c_library) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_BAD_ENVIRONMENT:
      return E2BIG;
    case ERROR_BAD_FORMAT:
      return ENOEXEC;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE:
      return EBADF;
    case ERROR_WAIT_NO_CHILDREN:
    case ERROR_CHILD_NOT_COMPLETE:
      return ECHILD;
    case ERROR_NO_PROC_SLOTS:
    case ERROR_MAX_THRDS_REACHED:
    case ERROR_NESTING_NOT_ALLOWED:
      return EAGAIN;
    case ERROR_ARENA_TRASHED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_BLOCK:
    case ERROR_NOT_ENOUGH_QUOTA:
      return ENOMEM;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return c_library ? EINVAL : ENOTDIR;
    case ERROR_NO_DATA:
      return c_library ? EINVAL : EPIPE;
    case ERROR_NO_UNICODE_TRANSLATION:
      return c_library ? EINVAL : EILSEQ;
    default:
      break;
  }
  // Write protection to sharing-buffer overflow (19 to 36): access refused.
  if (error >= ERROR_WRITE_PROTECT && error <= ERROR_SHARING_BUFFER_EXCEEDED) return EACCES;
  if (error >= ERROR_INVALID_STARTING_CODESEG && error <= ERROR_INFLOOP_IN_RELOC_CHAIN) return ENOEXEC;
  return EINVAL;
}

// The failure of the last Windows call, reported as the interpreter's C library reports it.
OsError c_library_error(DWORD error = GetLastError()) { return OsError{errno_of(error, true), error, false}; }
// The failure of the last Windows call, reported with its Windows code as the interpreter's os
// functions report it.
OsError system_error(DWORD error = GetLastError()) { return OsError{errno_of(error, false), error, true}; }

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte that the store lock covers: far beyond any data, so that the lock (which Windows
// enforces on reads and writes of its range) never stops anyone reading or writing the file.
constexpr DWORD kLockOffsetHigh = 0x40000000;

DWORD clamp_size(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, 0x7FFFF000)); }

// Days from 1970-01-01 to a proleptic Gregorian date.
long long days_from_civil(long long year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long year_of_era = year - era * 400;
  const long long day_of_year = (153LL * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

long long seconds_of(const CivilTime& t) {
  return ((days_from_civil(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

void civil_from_tm(const std::tm& fields, CivilTime& out) {
  out = CivilTime{fields.tm_year + 1900LL, fields.tm_mon + 1, fields.tm_mday,
                  fields.tm_hour,          fields.tm_min,     fields.tm_sec};
}

}  // namespace

OsPath os_path_from_utf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  OsPath path(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, path.data(), length);
  return path;
}

bool OsError::interrupted() const { return !system_style && system == 0 && code == EINTR; }

bool means_absent(const OsError& error) {
  if (error.code == ENOENT || error.code == ENOTDIR || error.code == EBADF || error.code == ELOOP) return true;
  return error.system == ERROR_NOT_READY || error.system == ERROR_INVALID_NAME ||
         error.system == ERROR_CANT_RESOLVE_FILENAME;
}

OsError random_bytes(unsigned char* out, std::size_t size, std::size_t& filled) {
  filled = 0;
  while (filled < size) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size - filled, ULONG_MAX));
    const NTSTATUS status = BCryptGenRandom(nullptr, out + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // As the interpreter's os.urandom: the failure is reported with the thread's last Windows error.
    if (status < 0) return system_error();
    filled += chunk;
  }
  return {};
}

OsError File::close() {
  if (!is_open()) return {};
  if (CloseHandle(handle_of(std::exchange(handle_, kClosed))) != 0) return {};
  return c_library_error();
}

OsError File::open_for_reading(const OsPath& path, File& out, std::uint64_t& size) {
  // A folder is refused here with access denied, as the interpreter's open() refuses it on Windows.
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return c_library_error();
  File file(reinterpret_cast<std::intptr_t>(handle));
  LARGE_INTEGER length{};
  if (GetFileSizeEx(handle, &length) == 0) return c_library_error();
  size = length.QuadPart > 0 ? static_cast<std::uint64_t>(length.QuadPart) : 0;
  out = std::move(file);
  return {};
}

OsError File::open_for_writing(const OsPath& path, File& out) {
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return c_library_error();
  out = File(reinterpret_cast<std::intptr_t>(handle));
  return {};
}

OsError File::read(char* into, std::size_t room, std::size_t& got) const {
  DWORD n = 0;
  if (ReadFile(handle_of(handle_), into, clamp_size(room), &n, nullptr) == 0) return c_library_error();
  got = n;
  return {};
}

OsError File::write(const char* data, std::size_t size, std::size_t& put) const {
  DWORD n = 0;
  if (WriteFile(handle_of(handle_), data, clamp_size(size), &n, nullptr) == 0) return c_library_error();
  put = n;
  return {};
}

OsError File::truncate() const {
  LARGE_INTEGER start{};
  if (SetFilePointerEx(handle_of(handle_), start, nullptr, FILE_BEGIN) == 0) return c_library_error();
  if (SetEndOfFile(handle_of(handle_)) == 0) return c_library_error();
  return {};
}

namespace {

// FILETIME (100 ns units since 1601) as nanoseconds.
std::int64_t nanoseconds(std::int64_t ticks) { return ticks * 100; }

}  // namespace

OsError File::status(FileIdentity& identity, bool& regular) const {
  const HANDLE handle = handle_of(handle_);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info) == 0) return system_error();
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) return system_error();
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  identity.modified_ns = nanoseconds(basic.LastWriteTime.QuadPart);
  identity.changed_ns = nanoseconds(basic.ChangeTime.QuadPart);
  regular = GetFileType(handle) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return {};
}

OsError File::is_named(const OsPath& path, bool& same) const {
  BY_HANDLE_FILE_INFORMATION open_file{};
  if (GetFileInformationByHandle(handle_of(handle_), &open_file) == 0) return system_error();
  // No access asked for: the look-up works whatever sharing others chose.
  const HANDLE named =
      CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return system_error(error);
    same = false;
    return {};
  }
  File named_file(reinterpret_cast<std::intptr_t>(named));
  BY_HANDLE_FILE_INFORMATION named_info{};
  if (GetFileInformationByHandle(named, &named_info) == 0) return system_error();
  // The volumes are compared only where both are known: wine reports none for an open file
  // once it has been renamed. The index alone still decides, since the name and the open file
  // are in one folder, and so on one volume, wherever this is asked.
  const bool same_volume = open_file.dwVolumeSerialNumber == 0 || named_info.dwVolumeSerialNumber == 0 ||
                           open_file.dwVolumeSerialNumber == named_info.dwVolumeSerialNumber;
  same = same_volume && open_file.nFileIndexHigh == named_info.nFileIndexHigh &&
         open_file.nFileIndexLow == named_info.nFileIndexLow;
  return {};
}

OsError File::try_lock(bool& acquired) const {
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range) != 0) {
    acquired = true;
    return {};
  }
  const DWORD error = GetLastError();
  if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return c_library_error(error);
  acquired = false;
  return {};
}

OsError File::lock_held_elsewhere() { return c_library_error(ERROR_LOCK_VIOLATION); }

OsError File::unlock() const {
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (UnlockFileEx(handle_of(handle_), 0, 1, 0, &range) == 0) return c_library_error();
  return {};
}

// Closing a handle reports no late write errors here; the handle, and its lock, stay.
OsError File::settle() { return {}; }

OsError replace_file(const OsPath& from, const OsPath& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) return system_error();
  return {};
}

OsError remove_file(const OsPath& path) {
  if (DeleteFileW(path.c_str()) == 0) return system_error();
  return {};
}

OsError link_file(const OsPath& from, const OsPath& to) {
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr) == 0) return system_error();
  return {};
}

OsError is_symbolic_link(const OsPath& path, bool& is_link) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return system_error();
  FindClose(search);
  // As os.path.islink: a reparse point tagged as a symbolic link (a junction is not one).
  is_link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
  return {};
}

OsError make_directory(const OsPath& path) {
  if (CreateDirectoryW(path.c_str(), nullptr) == 0) return system_error();
  return {};
}

bool is_directory(const OsPath& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

OsError current_time(std::int64_t& seconds) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  // 100-nanosecond ticks since 1601-01-01; whole seconds since 1970, the fraction dropped.
  constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
  constexpr std::int64_t kTicksPerSecond = 10000000LL;
  const std::int64_t since_1970 = ticks - kTicksTo1970;
  seconds = since_1970 / kTicksPerSecond - (since_1970 % kTicksPerSecond < 0 ? 1 : 0);
  return {};
}

bool utc_time(std::int64_t t, CivilTime& out) {
  const __time64_t stamp = t;
  std::tm fields{};
  if (_gmtime64_s(&fields, &stamp) != 0) return false;
  civil_from_tm(fields, out);
  return true;
}

bool local_time(std::int64_t t, CivilTime& out) {
  // The C library refuses t < 0 and t past the year 3000, as the interpreter's fromtimestamp does.
  const __time64_t stamp = t;
  std::tm fields{};
  if (_localtime64_s(&fields, &stamp) != 0) return false;
  civil_from_tm(fields, out);
  return true;
}

OsError local_utc_offset(std::int64_t t, long& offset) {
  // No tm_gmtoff here: the offset is the local time less the UTC time of the same instant, as
  // the interpreter derives it on Windows.
  const __time64_t stamp = t;
  std::tm local_fields{};
  std::tm utc_fields{};
  if (const errno_t error = _localtime64_s(&local_fields, &stamp); error != 0) return OsError{error, 0, false};
  if (const errno_t error = _gmtime64_s(&utc_fields, &stamp); error != 0) return OsError{error, 0, false};
  CivilTime local{};
  CivilTime utc{};
  civil_from_tm(local_fields, local);
  civil_from_tm(utc_fields, utc);
  offset = static_cast<long>(seconds_of(local) - seconds_of(utc));
  return {};
}

// A thread ended at shutdown is ended in place here (_endthreadex), without unwinding, so nothing
// of ours asks for this.
bool call_at_thread_end(void (* /*done*/)(std::size_t)) { return false; }

bool call_around_forks(void (* /*prepare*/)(), void (* /*parent*/)(), void (* /*child*/)()) { return false; }

}  // namespace rg::platform

#endif  // _WIN32
