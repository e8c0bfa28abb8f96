// Session records: starting this run's row, finding it, and marking rows left open stale.
// None of them takes _lock; the callers hold it where another thread may run.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/ref.hpp"
#include "store/run_liveness.hpp"

namespace rg {
namespace detail {
namespace {

using host::check;
using host::check_status;
using host::Ref;

// Fills `out` from the operating system's CSPRNG, with the interpreter lock released while
// the call may wait for the entropy pool.
void fill_random(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = 0;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    got = getrandom(out + filled, size - filled, 0);
    if (got < 0) error = errno;
    Py_END_ALLOW_THREADS
    if (got >= 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (error != EINTR) {
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      throw host::HostError{};
    }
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
  Ref id = host::lenient_get(row, st.session_id);
  if (!PyUnicode_Check(id.get()) || !PyUnicode_Check(current_id)) return false;
  const int order = PyUnicode_Compare(id.get(), current_id);
  host::check_no_error();
  return order == 0;
}

// row[key] = value, for a dict or any other mapping.
void set_item(PyObject* row, PyObject* key, PyObject* value) { check_status(PyObject_SetItem(row, key, value)); }

}  // namespace
}  // namespace detail

using host::check;
using host::Ref;

RG_ENTRY(tracker_start_session) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self"};
    auto bound = host::bind("UsageTracker._start_session", names, 1, args, nargs, kwnames);
    PyObject* self = bound[0];
    const ModuleState& st = state_of(module);

    Ref utcnow_iso = host::getattr(module, st.utcnow_iso_fn);
    Ref started_at = host::call(utcnow_iso.get());  // the time is taken before the id
    Ref session_id = detail::random_uuid4_text();
    host::setattr(self, st.current_id, session_id.get());

    Ref row = check(PyDict_New());
    Ref zero = check(PyLong_FromLong(0));
    host::check_status(PyDict_SetItem(row.get(), st.session_id, session_id.get()));
    host::check_status(PyDict_SetItem(row.get(), st.started_at, started_at.get()));
    host::check_status(PyDict_SetItem(row.get(), st.ended_at, st.empty_text));
    host::check_status(PyDict_SetItem(row.get(), st.duration_s, zero.get()));
    host::check_status(PyDict_SetItem(row.get(), st.ended_cleanly, Py_False));
    host::check_status(PyDict_SetItem(row.get(), st.flushed, Py_False));

    Ref sessions = host::getattr(self, st.sessions);
    Ref append = host::getattr(sessions.get(), "append");
    host::call(append.get(), {row.get()});
    Py_RETURN_NONE;
  });
}

RG_ENTRY(tracker_current_session) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self"};
    auto bound = host::bind("UsageTracker._current_session", names, 1, args, nargs, kwnames);
    PyObject* self = bound[0];
    const ModuleState& st = state_of(module);

    Ref current_id = host::getattr(self, st.current_id);
    if (!host::truthy(current_id.get())) Py_RETURN_NONE;
    Ref sessions = host::getattr(self, st.sessions);
    Ref rows = check(PySequence_Fast(sessions.get(), "_sessions must be a sequence"));
    // Newest first; like the host's reversed(), the scan ends if a row's get() shrank the list.
    for (Py_ssize_t i = PySequence_Fast_GET_SIZE(rows.get()) - 1; i >= 0; --i) {
      if (i >= PySequence_Fast_GET_SIZE(rows.get())) break;
      Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
      if (detail::has_session_id(row.get(), current_id.get(), st)) return row.release();
    }
    Py_RETURN_NONE;
  });
}

RG_ENTRY(tracker_close_stale_sessions) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self"};
    auto bound = host::bind("UsageTracker._close_stale_sessions", names, 1, args, nargs, kwnames);
    PyObject* self = bound[0];
    const ModuleState& st = state_of(module);

    Ref sessions = host::getattr(self, st.sessions);
    Ref rows = check(PySequence_Fast(sessions.get(), "_sessions must be a sequence"));
    Ref zero = check(PyLong_FromLong(0));
    Ref usage_dir = host::getattr(module, st.usage_dir_const);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.get()); ++i) {
      Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
      if (host::truthy(host::lenient_get(row.get(), st.ended_at).get())) continue;
      if (host::truthy(host::lenient_get(row.get(), st.stale).get())) continue;
      // A run still going, in this process or another, is no crash.
      if (store::is_run_live(usage_dir.get(), host::lenient_get(row.get(), st.session_id).get())) continue;
      detail::set_item(row.get(), st.ended_cleanly, Py_False);
      detail::set_item(row.get(), st.duration_s, zero.get());
      detail::set_item(row.get(), st.stale, Py_True);
      detail::set_item(row.get(), st.flushed, Py_False);
    }
    Py_RETURN_NONE;
  });
}

}  // namespace rg
