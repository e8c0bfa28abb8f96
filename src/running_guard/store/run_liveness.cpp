#include "store/run_liveness.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "platform/platform.hpp"
#include "platform/py_os.hpp"

namespace rg::store {
namespace {

using cpy::check;
using cpy::Ref;

constexpr const char kCapsuleName[] = "velmor.core.running_guard.run_lock";

using platform::File;
using platform::OsError;
using platform::OsPath;
using platform::released;

// The lock file of a live run, open and locked, and its name.
struct Hold {
  File file;
  OsPath name;
};

// Closing drops the lock. It keeps the interpreter lock: this runs when a hold is collected,
// where taking the lock back on a daemon thread at shutdown would end the thread inside it.
void free_hold(PyObject* capsule) {
  auto* hold = static_cast<Hold*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (hold == nullptr) {
    PyErr_Clear();
    return;
  }
  static_cast<void>(hold->file.close());
  delete hold;
}

// What a try-lock on an existing lock file found.
enum class LockProbe {
  absent,     // no such file
  held,       // another open file holds the lock: its owner is running
  free,       // nobody holds it: its owner has ended (the file is removed)
  unreadable  // the file could not be opened or locked
};

// Tries the lock on `name` without waiting; a free lock file is removed before it is let go,
// so that an owner cannot be starting on this name meanwhile (owners create their file before
// their row reaches the store, and never reuse a name).
LockProbe probe_lock(const OsPath& name) {
  File file;
  std::uint64_t size = 0;
  if (const OsError error = released([&] { return File::open_for_reading(name, file, size); })) {
    return platform::means_absent(error) ? LockProbe::absent : LockProbe::unreadable;
  }
  bool acquired = false;
  if (released([&] { return file.try_lock(acquired); })) return LockProbe::unreadable;
  if (!acquired) return LockProbe::held;
  static_cast<void>(released([&] { return platform::remove_file(name); }));
  return LockProbe::free;
}

// Whether `id` is text in canonical UUID form: 36 characters, lower-case hexadecimal digits
// in groups of 8, 4, 4, 4 and 12 joined by hyphens.
bool is_canonical_uuid(PyObject* id) {
  if (!PyUnicode_Check(id) || PyUnicode_GET_LENGTH(id) != 36 || PyUnicode_KIND(id) != PyUnicode_1BYTE_KIND)
    return false;
  const auto* text = static_cast<const unsigned char*>(PyUnicode_DATA(id));
  for (int i = 0; i < 36; ++i) {
    const unsigned char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// os.path.join(os.fsdecode(usage_dir), "running"[, name]) as a str.
Ref running_path(PyObject* usage_dir, PyObject* name) {
  Ref fspath = check(PyOS_FSPath(usage_dir));
  Ref folder = PyBytes_Check(fspath.get()) ? check(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(fspath.get())))
                                           : std::move(fspath);
  Ref join = cpy::import_from("os.path", "join");
  Ref running = check(PyUnicode_FromString("running"));
  if (name == nullptr) return cpy::call(join.get(), {folder.get(), running.get()});
  return cpy::call(join.get(), {folder.get(), running.get(), name});
}

// The lock file of run `session_id`.
Ref lock_path(PyObject* usage_dir, PyObject* session_id) {
  Ref file = check(PyUnicode_FromFormat("%U.lock", session_id));
  return running_path(usage_dir, file.get());
}

}  // namespace

Ref hold_run_live(PyObject* usage_dir, PyObject* session_id) {
  if (!is_canonical_uuid(session_id)) return {};
  Ref folder = running_path(usage_dir, nullptr);
  const OsPath folder_name = platform::os_path_of(folder.get());
  platform::released_or_raise([&] { return platform::make_directories(folder_name); }, folder.get());
  Ref path = lock_path(usage_dir, session_id);
  auto hold = std::make_unique<Hold>();
  hold->name = platform::os_path_of(path.get());
  platform::released_or_raise([&] { return File::open_for_writing(hold->name, hold->file); }, path.get());
  bool acquired = false;
  platform::released_or_raise([&] { return hold->file.try_lock(acquired); }, path.get());
  // Another open file holds it: as a non-blocking lock attempt reports it.
  if (!acquired) platform::raise_os_error(OsError{EWOULDBLOCK, 0, false}, path.get());
  PyObject* capsule = PyCapsule_New(hold.get(), kCapsuleName, free_hold);
  if (capsule == nullptr) throw cpy::PyError{};
  static_cast<void>(hold.release());  // the capsule owns it now
  return Ref::steal(capsule);
}

void release_run(PyObject* hold) {
  if (!PyCapsule_IsValid(hold, kCapsuleName)) return;
  auto* held = static_cast<Hold*>(PyCapsule_GetPointer(hold, kCapsuleName));
  if (held == nullptr || !held->file.is_open()) return;
  // Removed first, while the lock still shows the run live to anyone who opened the file.
  static_cast<void>(released([&] { return platform::remove_file(held->name); }));
  static_cast<void>(held->file.close());
}

bool is_run_live(PyObject* usage_dir, PyObject* session_id) {
  if (usage_dir == Py_None || !is_canonical_uuid(session_id)) return false;
  Ref path = lock_path(usage_dir, session_id);
  return probe_lock(platform::os_path_of(path.get())) == LockProbe::held;
}

void sweep_ended_runs(PyObject* usage_dir) {
  if (usage_dir == Py_None) return;
  Ref folder = running_path(usage_dir, nullptr);
  Ref names = Ref::steal(PyObject_CallOneArg(cpy::import_from("os", "listdir").get(), folder.get()));
  if (!names) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw cpy::PyError{};
    PyErr_Clear();
    return;
  }
  Ref suffix = check(PyUnicode_FromString(".lock"));
  Ref iterator = check(PyObject_GetIter(names.get()));
  while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(name.get()) || PyUnicode_Tailmatch(name.get(), suffix.get(), 0, PY_SSIZE_T_MAX, 1) != 1) {
      continue;
    }
    Ref id = check(PyUnicode_Substring(name.get(), 0, PyUnicode_GET_LENGTH(name.get()) - 5));
    if (!is_canonical_uuid(id.get())) continue;
    Ref path = lock_path(usage_dir, id.get());
    static_cast<void>(probe_lock(platform::os_path_of(path.get())));
  }
  cpy::check_no_error();
}

}  // namespace rg::store
