// The usage store: _load_store, _persist and _persist_unlocked. One compact JSON row per line
// in _SESSIONS_FILE, newest _MAX_STORED rows, rewritten whole through its ".tmp" sibling.
#include <deque>
#include <optional>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/guard.hpp"
#include "cpy/lock.hpp"
#include "cpy/log.hpp"
#include "cpy/ref.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "store/file_lines.hpp"
#include "store/json_reader.hpp"
#include "store/json_writer.hpp"
#include "store/output_buffer.hpp"
#include "store/store_files.hpp"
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

// The rows of the store file in file order: every line that, stripped, parses as an object
// with a true-valued session_id; only the newest `n` are kept while reading (n > 0). Nothing
// when some line is not valid UTF-8.
std::optional<std::deque<Ref>> read_rows(store::StoreFile& file, Py_ssize_t n, PyObject* session_id) {
  std::deque<Ref> rows;
  store::JsonReader reader;
  store::FileLines lines(file);
  const char* begin = nullptr;
  const char* end = nullptr;
  while (lines.next(begin, end)) {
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
    rows.push_back(std::move(row));
    if (n > 0 && static_cast<Py_ssize_t>(rows.size()) > n) rows.pop_front();
  }
  if (lines.found_invalid_utf8()) return std::nullopt;
  rows.erase(rows.begin(), rows.begin() + tail_start(static_cast<Py_ssize_t>(rows.size()), n));
  return rows;
}

// Raises the interpreter's own UnicodeDecodeError for the file as it is now: read whole and decoded
// by the interpreter's strict UTF-8 decoder, as its text reading does. Returns when the file now
// decodes (or is gone): it was replaced while it was being read.
void raise_if_not_utf8(PyObject* path) {
  std::optional<store::StoreFile> file = store::StoreFile::open_if_exists(path);
  if (!file) return;
  store::OutputBuffer bytes;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (true) {
    char* room = bytes.reserve(kChunk);
    const std::size_t got = file->read_some(room, kChunk);
    if (got == 0) break;
    bytes.advance_to(room + got);
  }
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
  if (!text) throw PyError{};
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

// The newest `n` rows of `sessions`, one JSON text per line, each ending in a line feed.
void serialise_rows(PyObject* sessions, Py_ssize_t n, store::JsonText& text) {
  const Py_ssize_t size = PyObject_Length(sessions);
  if (size < 0) throw PyError{};
  Ref newest = check(PySequence_GetSlice(sessions, tail_start(size, n), PY_SSIZE_T_MAX));
  Ref rows = check(PySequence_Fast(newest.get(), "_sessions must be a sequence"));
  // A row's own items() is host code that may change the list: each row is held while it is
  // written, and the size read at each step.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.get()); ++i) {
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
    store::write_json(row.get(), text);
    text.bytes().push('\n');
  }
}

// Writes the store: the folder, every row serialised before any file is touched, then the
// temporary sibling, locked against other writers, written whole and renamed over the store.
// Streaming reads only what serialising produced (bytes, and long texts held by reference,
// which are immutable), so the Python code that runs meanwhile, on this thread or on others
// while the writes release the interpreter lock, cannot change what is written.
void write_store(PyObject* module, PyObject* self, const ModuleState& st) {
  Ref usage_dir = cpy::getattr(module, st.usage_dir_const);
  make_directories(usage_dir.get());
  Ref sessions = cpy::getattr(self, st.sessions);
  store::JsonText text;
  serialise_rows(sessions.get(), max_stored(module, st), text);
  Ref sessions_file = cpy::getattr(module, st.sessions_file_const);
  Ref store_path = check(PyOS_FSPath(sessions_file.get()));
  Ref temporary = temporary_sibling(store_path.get());
  store::TemporaryFile file = store::TemporaryFile::lock_and_empty(temporary.get());
  text.stream([&](const char* data, std::size_t size) { file.write(data, size); });
  file.replace(store_path.get());
}

}  // namespace

// _load_store(self): replaces _sessions with the rows of the store file.
PyObject* tracker_load_store(PyObject* module, const ModuleState& st, PyObject* self) {
  // Set first, so that every early end (no file, an error) leaves the list empty.
  Ref sessions = check(PyList_New(0));
  cpy::setattr(self, st.sessions, sessions.get());
  Ref sessions_file = cpy::getattr(module, st.sessions_file_const);
  const Py_ssize_t n = max_stored(module, st);
  while (true) {
    std::optional<store::StoreFile> file = store::StoreFile::open_if_exists(sessions_file.get());
    if (!file) Py_RETURN_NONE;
    std::optional<std::deque<Ref>> rows = read_rows(*file, n, st.session_id);
    if (rows) {
      for (Ref& row : *rows) cpy::check_status(PyList_Append(sessions.get(), row.get()));
      break;
    }
    raise_if_not_utf8(sessions_file.get());
    // It decodes now: the store was replaced while it was read, so read the new one.
  }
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
