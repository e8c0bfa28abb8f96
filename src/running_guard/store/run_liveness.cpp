#include "store/run_liveness.hpp"

#include <cerrno>
#include <string>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "store/file_system.hpp"

namespace rg::store {
namespace {

using cpy::check;
using cpy::Ref;

constexpr const char kCapsuleName[] = "velmor.core.running_guard.run_lock";

struct Hold {
  int fd;
  std::string name;
};

void free_hold(PyObject* capsule) {
  auto* hold = static_cast<Hold*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (hold == nullptr) {
    PyErr_Clear();
    return;
  }
  fs::close_quietly(hold->fd);
  delete hold;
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

Ref encoded(PyObject* path) {
  PyObject* bytes = nullptr;
  if (PyUnicode_FSConverter(path, &bytes) == 0) throw cpy::PyError{};
  return Ref::steal(bytes);
}

[[noreturn]] void raise_errno(int error, PyObject* path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  throw cpy::PyError{};
}

}  // namespace

Ref hold_run_live(PyObject* usage_dir, PyObject* session_id) {
  if (!is_canonical_uuid(session_id)) return {};
  Ref folder = running_path(usage_dir, nullptr);
  if (const int error = fs::make_folder(PyBytes_AS_STRING(encoded(folder.get()).get())); error != 0) {
    raise_errno(error, folder.get());
  }
  Ref path = lock_path(usage_dir, session_id);
  Ref name = encoded(path.get());
  int error = 0;
  const int fd = fs::create_locked(PyBytes_AS_STRING(name.get()), error);
  if (fd < 0) raise_errno(error, path.get());
  auto* hold =
      new Hold{fd, std::string(PyBytes_AS_STRING(name.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(name.get())))};
  PyObject* capsule = PyCapsule_New(hold, kCapsuleName, free_hold);
  if (capsule == nullptr) {
    fs::close_quietly(fd);
    delete hold;
    throw cpy::PyError{};
  }
  return Ref::steal(capsule);
}

void release_run(PyObject* hold) {
  if (!PyCapsule_IsValid(hold, kCapsuleName)) return;
  auto* held = static_cast<Hold*>(PyCapsule_GetPointer(hold, kCapsuleName));
  if (held == nullptr || held->fd < 0) return;
  // Removed first, while the lock still shows the run live to anyone who opened the file.
  (void)fs::remove_file(held->name.c_str());
  fs::close_quietly(held->fd);
  held->fd = -1;
}

bool is_run_live(PyObject* usage_dir, PyObject* session_id) {
  if (usage_dir == Py_None || !is_canonical_uuid(session_id)) return false;
  Ref path = lock_path(usage_dir, session_id);
  Ref name = encoded(path.get());
  int error = 0;
  return fs::probe_lock(PyBytes_AS_STRING(name.get()), error) == fs::LockProbe::held;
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
    int error = 0;
    (void)fs::probe_lock(PyBytes_AS_STRING(encoded(path.get()).get()), error);
  }
  cpy::check_no_error();
}

}  // namespace rg::store
