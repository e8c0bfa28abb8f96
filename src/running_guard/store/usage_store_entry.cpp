// The usage store: _load_store, _persist and _persist_unlocked. One compact JSON row per line
// in _SESSIONS_FILE, newest _MAX_STORED rows, rewritten whole through its ".tmp" sibling.
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/guard.hpp"
#include "cpy/lock.hpp"
#include "cpy/log.hpp"
#include "cpy/ref.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "platform/platform.hpp"
#include "platform/py_os.hpp"
#include "store/file_lines.hpp"
#include "store/json_reader.hpp"
#include "store/json_writer.hpp"
#include "store/row_merge.hpp"
#include "store/store_files.hpp"
#include "store/usage_paths.hpp"
#include "text/utf8_text.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::PyError;
using cpy::Ref;

// Where rows[-n:] starts in a list of `size` rows (Python's slice rule, so that 0 keeps all).
Py_ssize_t tail_start(Py_ssize_t size, Py_ssize_t n) {
  if (n > 0) return n < size ? size - n : 0;
  if (n == 0) return 0;
  return n < -size ? size : -n;
}

// _MAX_STORED as the module holds it now.
Py_ssize_t max_stored(PyObject* module, const ModuleState& st) {
  return cpy::getattr_ssize(module, st.max_stored_const);
}

// What one read of the store file found: the rows in file order (every line that, stripped,
// parses as an object with a true-valued session_id; the newest `n` when n > 0), the number
// of lines that were not valid UTF-8, and which version of the file it was.
struct StoredRows {
  std::deque<Ref> rows;
  std::size_t invalid_lines = 0;
  platform::FileIdentity identity;
};

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

StoredRows read_rows(store::StoreFile& file, Py_ssize_t n, PyObject* session_id) {
  StoredRows out;
  out.identity = file.identity();
  store::JsonReader reader;
  store::FileLines lines(file);
  const char* begin = nullptr;
  const char* end = nullptr;
  bool valid = true;
  bool first = true;
  while (lines.next(begin, end, valid)) {
    // A byte-order mark, as some editors write it, is not part of the first row.
    if (std::exchange(first, false) && end - begin >= 3 && std::memcmp(begin, kByteOrderMark, 3) == 0) begin += 3;
    if (!valid) continue;
    text::strip_white_space(begin, end);
    if (begin == end || *begin != '{') continue;  // only an object can be a row
    Ref row = reader.read(begin, end);
    if (!row) continue;
    PyObject* id = PyDict_GetItemWithError(row.get(), session_id);
    if (id == nullptr) {
      cpy::check_no_error();
      continue;
    }
    if (!cpy::truthy(id)) continue;
    out.rows.push_back(std::move(row));
    if (n > 0 && static_cast<Py_ssize_t>(out.rows.size()) > n) out.rows.pop_front();
  }
  out.invalid_lines = lines.invalid_lines();
  out.rows.erase(out.rows.begin(), out.rows.begin() + tail_start(static_cast<Py_ssize_t>(out.rows.size()), n));
  return out;
}

Ref list_of(const std::deque<Ref>& rows) {
  Ref list = check(PyList_New(0));
  for (const Ref& row : rows) cpy::check_status(PyList_Append(list.get(), row.get()));
  return list;
}

// The Python tuple that stands for a file version; None for no file.
Ref identity_tuple(const platform::FileIdentity* identity) {
  if (identity == nullptr) return Ref::borrow(Py_None);
  return check(Py_BuildValue("(KKLLL)", static_cast<unsigned long long>(identity->volume),
                             static_cast<unsigned long long>(identity->index), static_cast<long long>(identity->size),
                             static_cast<long long>(identity->modified_ns),
                             static_cast<long long>(identity->changed_ns)));
}

// A snapshot of a row as it was read or written: a shallow copy of a dict (rows change in
// place), anything else as it is.
Ref snapshot_of(PyObject* row) {
  if (PyDict_Check(row)) return check(PyDict_Copy(row));
  return Ref::borrow(row);
}

// What this tracker last knew of the store: (file version or None, snapshots of the rows it
// read or wrote, whether that file held lines that were not UTF-8). Kept in _store_synced.
void remember_store(PyObject* self, const ModuleState& st, Ref identity, Ref snapshots, bool damaged) {
  Ref synced = check(PyTuple_Pack(3, identity.get(), snapshots.get(), damaged ? Py_True : Py_False));
  cpy::setattr(self, st.store_synced, synced.get());
}

// os.makedirs(path, exist_ok=True): the folder and its missing parents.
void make_directories(PyObject* path) {
  Ref makedirs = cpy::import_from("os", "makedirs");
  Ref kwnames = check(Py_BuildValue("(s)", "exist_ok"));
  cpy::call_kw(makedirs.get(), {path, Py_True}, kwnames.get());
}

// os.fspath(PurePath(path).with_suffix(".tmp")): the store's name with its last suffix
// replaced by ".tmp".
Ref temporary_sibling(PyObject* path) {
  Ref pure_path = cpy::import_from("pathlib", "PurePath");
  Ref pure = cpy::call(pure_path.get(), {path});
  Ref with_suffix = cpy::getattr(pure.get(), "with_suffix");
  Ref suffix = check(PyUnicode_FromString(".tmp"));
  Ref sibling = cpy::call(with_suffix.get(), {suffix.get()});
  return check(PyOS_FSPath(sibling.get()));
}

// The file a write replaces: the store itself, or, when the store is a symbolic link, the
// file it leads to (os.path.realpath), so that the link stays and its target is updated.
Ref write_target(PyObject* store_path) {
  const platform::OsPath name = platform::os_path_of(store_path);
  bool is_link = false;
  const platform::OsError error = platform::released([&] { return platform::is_symbolic_link(name, is_link); });
  if (error) {
    if (!platform::means_absent(error)) platform::raise_os_error(error, store_path);
    return Ref::borrow(store_path);
  }
  if (!is_link) return Ref::borrow(store_path);
  Ref realpath = cpy::import_from("os.path", "realpath");
  return cpy::call(realpath.get(), {store_path});
}

// Keeps the damaged store `target` beside it as "<name>.damaged" before a write drops its
// unreadable lines: a second name for the same file, or a copy where names cannot be linked.
// A backup kept earlier stays as it is.
void keep_damaged(PyObject* target) {
  Ref suffix = check(PyUnicode_FromString(".damaged"));
  Ref target_text = check(PyOS_FSPath(target));
  Ref backup = PyBytes_Check(target_text.get())
                   ? check(PyBytes_FromFormat("%s.damaged", PyBytes_AS_STRING(target_text.get())))
                   : check(PyUnicode_Concat(target_text.get(), suffix.get()));
  const platform::OsPath from = platform::os_path_of(target_text.get());
  const platform::OsPath to = platform::os_path_of(backup.get());
  const platform::OsError error = platform::released([&] { return platform::link_file(from, to); });
  if (!error || error.code == EEXIST) return;
  // No hard links here: copy the bytes (shutil.copyfile, which refuses nothing it can read).
  Ref exists = cpy::call(cpy::import_from("os.path", "lexists").get(), {backup.get()});
  if (cpy::truthy(exists.get())) return;
  Ref copyfile = cpy::import_from("shutil", "copyfile");
  cpy::call(copyfile.get(), {target_text.get(), backup.get()});
}

// The newest `n` rows of `sessions`, one JSON text per line, each ending in the platform's text
// line end (a line feed; CR LF on Windows); the snapshots of the rows written are appended to
// `snapshots`.
void serialise_rows(PyObject* sessions, Py_ssize_t n, store::JsonText& text, PyObject* snapshots) {
  const Py_ssize_t size = PyObject_Length(sessions);
  if (size < 0) throw PyError{};
  Ref newest = check(PySequence_GetSlice(sessions, tail_start(size, n), PY_SSIZE_T_MAX));
  Ref rows = check(PySequence_Fast(newest.get(), "_sessions must be a sequence"));
  // A row's own items() is Python code that may change the list: each row is held while it is
  // written, and the size read at each step.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.get()); ++i) {
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
    store::write_json(row.get(), text);
    for (const char c : platform::kLineEnd) text.bytes().push(c);
    cpy::check_status(PyList_Append(snapshots, snapshot_of(row.get()).get()));
  }
}

// _sessions[:] = merged (or a new list where _sessions cannot take a slice).
void hold_merged(PyObject* self, const ModuleState& st, PyObject* sessions, PyObject* merged) {
  if (PyList_Check(sessions)) {
    cpy::check_status(PyList_SetSlice(sessions, 0, PY_SSIZE_T_MAX, merged));
    return;
  }
  cpy::setattr(self, st.sessions, merged);
}

// Writes the store: a read-merge-write under the store's inter-process lock (the lock on the
// temporary sibling). This tracker's rows are serialised before any file is touched. Under the
// lock, when the store is no longer the version this tracker last read or wrote, its rows are
// merged in (see row_merge.hpp) and the merged rows are what is written and what _sessions
// holds afterwards. Streaming reads only what serialising produced (bytes, and long texts held
// by reference, which are immutable), so Python code that runs meanwhile, on this thread or on
// others while the writes release the interpreter lock, cannot change what is written.
void write_store(PyObject* module, PyObject* self, const ModuleState& st) {
  Ref usage_dir = store::usage_path(module, st, st.usage_dir_const);
  make_directories(usage_dir.get());
  Ref sessions = cpy::getattr(self, st.sessions);
  const Py_ssize_t n = max_stored(module, st);
  auto text = std::make_unique<store::JsonText>();
  Ref snapshots = check(PyList_New(0));
  serialise_rows(sessions.get(), n, *text, snapshots.get());

  Ref sessions_file = store::usage_path(module, st, st.sessions_file_const);
  Ref store_path = check(PyOS_FSPath(sessions_file.get()));
  Ref target = write_target(store_path.get());
  Ref temporary = temporary_sibling(target.get());
  store::TemporaryFile file = store::TemporaryFile::lock_and_empty(temporary.get());

  // What is stored now, read only when another writer has replaced what this tracker knew.
  Ref synced = Ref::steal(PyObject_GetAttr(self, st.store_synced));
  if (!synced) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
  }
  bool damaged = false;
  Ref merged;
  if (synced && PyTuple_Check(synced.get()) && PyTuple_GET_SIZE(synced.get()) == 3) {
    std::optional<store::StoreFile> current = store::StoreFile::open_if_exists(store_path.get());
    Ref now = identity_tuple(current ? &current->identity() : nullptr);
    PyObject* known = PyTuple_GET_ITEM(synced.get(), 0);
    if (cpy::check_status(PyObject_RichCompareBool(now.get(), known, Py_EQ)) == 1) {
      damaged = cpy::truthy(PyTuple_GET_ITEM(synced.get(), 2));
    } else {
      StoredRows theirs;
      if (current) theirs = read_rows(*current, n, st.session_id);
      damaged = theirs.invalid_lines > 0;
      Ref their_rows = list_of(theirs.rows);
      Ref own_id = cpy::getattr(self, st.current_id);
      const store::MergeKeys keys{st.session_id, st.ended_at, st.stale, st.flushed};
      merged =
          store::merge_rows(sessions.get(), PyTuple_GET_ITEM(synced.get(), 1), their_rows.get(), own_id.get(), keys);
      text = std::make_unique<store::JsonText>();
      snapshots = check(PyList_New(0));
      serialise_rows(merged.get(), n, *text, snapshots.get());
    }
  }
  if (damaged) keep_damaged(target.get());
  text->stream([&](const char* data, std::size_t size) { file.write(data, size); });
  const platform::FileIdentity written = file.replace(target.get());
  if (merged) hold_merged(self, st, sessions.get(), merged.get());
  remember_store(self, st, identity_tuple(&written), std::move(snapshots), false);
}

}  // namespace

// _load_store(self): replaces _sessions with the rows of the store file.
PyObject* tracker_load_store(PyObject* module, const ModuleState& st, PyObject* self) {
  // Set first, so that every early end (no file, an error) leaves the list empty.
  Ref sessions = check(PyList_New(0));
  cpy::setattr(self, st.sessions, sessions.get());
  Ref sessions_file = store::usage_path(module, st, st.sessions_file_const);
  const Py_ssize_t n = max_stored(module, st);
  std::optional<store::StoreFile> file = store::StoreFile::open_if_exists(sessions_file.get());
  if (!file) {
    remember_store(self, st, identity_tuple(nullptr), check(PyList_New(0)), false);
    Py_RETURN_NONE;
  }
  StoredRows stored = read_rows(*file, n, st.session_id);
  Ref snapshots = check(PyList_New(0));
  for (Ref& row : stored.rows) {
    cpy::check_status(PyList_Append(sessions.get(), row.get()));
    cpy::check_status(PyList_Append(snapshots.get(), snapshot_of(row.get()).get()));
  }
  remember_store(self, st, identity_tuple(&stored.identity), std::move(snapshots), stored.invalid_lines > 0);
  Py_RETURN_NONE;
}

// _persist(self): _persist_unlocked() with _lock held.
PyObject* tracker_persist(PyObject* /*module*/, const ModuleState& st, PyObject* self) {
  Ref lock = cpy::getattr(self, st.lock);
  cpy::LockHold hold = cpy::LockHold::wait(lock.get());
  cpy::call_method(self, st.member.persist_unlocked);
  Py_RETURN_NONE;
}

// _persist_unlocked(self): writes the store; an OS error is logged at debug and swallowed.
PyObject* tracker_persist_unlocked(PyObject* module, const ModuleState& st, PyObject* self) {
  try {
    write_store(module, self, st);
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
    Ref error = cpy::take_ordinary_error();
    cpy::log_message(module, cpy::Level::debug, "Could not persist usage store: %s", {error.get()});
  }
  Py_RETURN_NONE;
}

}  // namespace rg
