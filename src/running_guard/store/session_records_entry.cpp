// Session records: starting this run's row, finding it, and marking rows left open stale.
// None of them takes _lock; the callers hold it where another thread may run.
#include <cstddef>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/ref.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "platform/py_os.hpp"
#include "store/run_liveness.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::check_status;
using cpy::Ref;

// Fills `out` from the operating system's CSPRNG, with the interpreter lock released while
// the call may wait for the entropy pool; an error is the interpreter's OSError, as os.urandom gives it.
void fill_random(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    std::size_t got = 0;
    platform::OsError error;
    Py_BEGIN_ALLOW_THREADS
    error = platform::random_bytes(out + filled, size - filled, got);
    Py_END_ALLOW_THREADS
    filled += got;
    if (!error) continue;
    if (!error.interrupted()) platform::raise_os_error(error);
    check_status(PyErr_CheckSignals());
  }
}

// A random version-4 UUID in canonical lower-case form (8-4-4-4-12) -> new reference.
Ref random_uuid4_text() {
  unsigned char bytes[16];
  fill_random(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  char text[36];
  std::size_t pos = 0;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
    text[pos++] = hex[bytes[i] >> 4];
    text[pos++] = hex[bytes[i] & 0x0F];
  }
  return check(PyUnicode_FromStringAndSize(text, sizeof text));
}

// Whether `row`'s session_id is text equal to `current_id` (a row without one never matches).
bool has_session_id(PyObject* row, PyObject* current_id, const ModuleState& st) {
  Ref id = cpy::lenient_get(row, st.session_id);
  if (!PyUnicode_Check(id.get()) || !PyUnicode_Check(current_id)) return false;
  const int order = PyUnicode_Compare(id.get(), current_id);
  cpy::check_no_error();
  return order == 0;
}

}  // namespace

using cpy::check;
using cpy::Ref;

PyObject* tracker_start_session(PyObject* module, const ModuleState& st, PyObject* self) {
  Ref utcnow_iso = cpy::getattr(module, st.member.utcnow_iso);
  Ref started_at = cpy::call(utcnow_iso.get());  // the time is taken before the id
  Ref session_id = random_uuid4_text();
  cpy::setattr(self, st.current_id, session_id.get());

  Ref row = check(PyDict_New());
  Ref zero = check(PyLong_FromLong(0));
  cpy::check_status(PyDict_SetItem(row.get(), st.session_id, session_id.get()));
  cpy::check_status(PyDict_SetItem(row.get(), st.started_at, started_at.get()));
  cpy::check_status(PyDict_SetItem(row.get(), st.ended_at, st.empty_text));
  cpy::check_status(PyDict_SetItem(row.get(), st.duration_s, zero.get()));
  cpy::check_status(PyDict_SetItem(row.get(), st.ended_cleanly, Py_False));
  cpy::check_status(PyDict_SetItem(row.get(), st.flushed, Py_False));

  Ref sessions = cpy::getattr(self, st.sessions);
  Ref append = cpy::getattr(sessions.get(), "append");
  cpy::call(append.get(), {row.get()});
  Py_RETURN_NONE;
}

PyObject* tracker_current_session(PyObject* /*module*/, const ModuleState& st, PyObject* self) {
  Ref current_id = cpy::getattr(self, st.current_id);
  if (!cpy::truthy(current_id.get())) Py_RETURN_NONE;
  Ref sessions = cpy::getattr(self, st.sessions);
  Ref rows = check(PySequence_Fast(sessions.get(), "_sessions must be a sequence"));
  // Newest first; like the interpreter's reversed(), the scan ends if a row's get() shrank the list.
  for (Py_ssize_t i = PySequence_Fast_GET_SIZE(rows.get()) - 1; i >= 0; --i) {
    if (i >= PySequence_Fast_GET_SIZE(rows.get())) break;
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
    if (has_session_id(row.get(), current_id.get(), st)) return row.release();
  }
  Py_RETURN_NONE;
}

PyObject* tracker_close_stale_sessions(PyObject* module, const ModuleState& st, PyObject* self) {
  Ref sessions = cpy::getattr(self, st.sessions);
  Ref rows = check(PySequence_Fast(sessions.get(), "_sessions must be a sequence"));
  Ref zero = check(PyLong_FromLong(0));
  Ref usage_dir = cpy::getattr(module, st.usage_dir_const);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.get()); ++i) {
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
    if (cpy::truthy(cpy::lenient_get(row.get(), st.ended_at).get())) continue;
    if (cpy::truthy(cpy::lenient_get(row.get(), st.stale).get())) continue;
    // A run still going, in this process or another, is no crash.
    if (store::is_run_live(usage_dir.get(), cpy::lenient_get(row.get(), st.session_id).get())) continue;
    cpy::set_item(row.get(), st.ended_cleanly, Py_False);
    cpy::set_item(row.get(), st.duration_s, zero.get());
    cpy::set_item(row.get(), st.stale, Py_True);
    cpy::set_item(row.get(), st.flushed, Py_False);
  }
  Py_RETURN_NONE;
}

}  // namespace rg
