/*
 * Turns copies of stored session rows into the report dict that a flush uploads. The flush first
 * passes row copies through session_entry_or_none and measures the entries with json_size to
 * choose what fits its budget, then hands the chosen ones to build_usage_report. That adds the
 * identity fields, asked of the tracker through `self`, plus the platform text and local offset.
 * Rows are only read here; marking them flushed is left to the flush.
 */
#include "upload/report.hpp"

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/guard.hpp"
#include "frame/state.hpp"
#include "store/json_text.hpp"
#include "store/json_writer.hpp"
#include "text/code_points.hpp"
#include "upload/pair.hpp"

namespace rg::upload {
namespace {

using cpy::check;
using cpy::check_status;
using cpy::Ref;

// row.get(key, default) on a dict copy; new reference.
Ref get_or(PyObject* row, PyObject* key, PyObject* fallback) {
  // The result is borrowed, and null without an error set means a missing key; a key stored as
  // None gives None, not the fallback.
  PyObject* value = PyDict_GetItemWithError(row, key);
  if (value == nullptr) cpy::check_no_error();
  return Ref::borrow(value != nullptr ? value : fallback);
}

// The row's log text as text: "" when not true-valued, str() of it when not text already.
Ref log_text_of(PyObject* row, const ModuleState& st) {
  Ref value = get_or(row, st.log_text, Py_None);
  if (!cpy::truthy(value.get())) return Ref::borrow(st.empty_text);
  if (PyUnicode_Check(value.get())) return value;
  return check(PyObject_Str(value.get()));
}

// One session entry: session_id, started_at, ended_at, duration_s, ended_cleanly[, log_text].
Ref session_entry(PyObject* module, PyObject* row) {
  const ModuleState& st = state_of(module);
  Ref entry = check(PyDict_New());
  for (PyObject* key : {st.session_id, st.started_at, st.ended_at}) {
    cpy::set_item(entry.get(), key, get_or(row, key, st.empty_text).get());
  }
  Ref duration = get_or(row, st.duration_s, Py_None);
  if (!cpy::truthy(duration.get())) duration = check(PyLong_FromLong(0));
  // Truncates toward zero, so 12.9 becomes 12; text that is no number raises, and
  // session_entry_or_none then leaves the row out.
  cpy::set_item(entry.get(), st.duration_s, check(PyNumber_Long(duration.get())).get());
  Ref cleanly = get_or(row, st.ended_cleanly, Py_None);
  cpy::set_item(entry.get(), st.ended_cleanly, cpy::truthy(cleanly.get()) ? Py_True : Py_False);
  Ref log_text = log_text_of(row, st);
  if (PyUnicode_GET_LENGTH(log_text.get()) > 0) {
    Ref max_chars = cpy::getattr(module, st.max_log_chars_const);
    cpy::set_item(entry.get(), st.log_text, cpy::slice_to(log_text.get(), max_chars.get()).get());
  }
  return entry;
}

// "<system> <release>", stripped, first 64 characters, from the interpreter's platform module.
Ref os_text() {
  Ref platform = cpy::import_module("platform");
  Ref system = check(PyObject_Str(cpy::call_method(platform.get(), cpy::intern("system").get()).get()));
  Ref release = check(PyObject_Str(cpy::call_method(platform.get(), cpy::intern("release").get()).get()));
  std::u32string joined = text::code_points(system.get());
  joined += U' ';
  joined += text::code_points(release.get());
  // Strips before cutting, so an empty release gives "Linux" without the joining space, and counts
  // code points, so none is split.
  return text::to_text(text::strip(joined).substr(0, 64));
}

}  // namespace

Ref session_entry_or_none(PyObject* module, PyObject* row) {
  const ModuleState& st = state_of(module);
  Ref entry;
  const bool built = cpy::guard_ordinary([&] { entry = session_entry(module, row); }, [](PyObject*) {});
  if (!built) return {};
  for (PyObject* key : {st.session_id, st.started_at, st.ended_at}) {
    // The lookup finds its key, as session_entry set all three; a row that stores None in
    // ended_at, for one, is refused here.
    if (!PyUnicode_Check(PyDict_GetItemWithError(entry.get(), key))) return {};
  }
  return entry;
}

std::size_t json_size(PyObject* value) {
  store::JsonText text;
  store::write_json(value, text);
  std::size_t size = 0;
  // Adds up the lengths of the streamed parts, so the text need not be joined to be measured.
  text.stream([&](const char*, std::size_t part) { size += part; });
  return size;
}

Ref build_usage_report(PyObject* module, PyObject* self, PyObject* entries) {
  const ModuleState& st = state_of(module);
  Pair token = unpack_pair(cpy::call_method(self, st.member.token_fields).get());
  // A new list, so later changes to the caller's list do not reach the report.
  Ref sessions = check(PySequence_List(entries));

  Ref report = check(PyDict_New());
  PyObject* dict = report.get();
  check_status(PyDict_SetItemString(dict, "machine_id", cpy::call_method(self, st.member.machine_id).get()));
  check_status(PyDict_SetItemString(dict, "token_id", token.first.get()));
  check_status(PyDict_SetItemString(dict, "plan", token.second.get()));
  check_status(PyDict_SetItemString(dict, "app_version", cpy::call_method(self, st.member.app_version).get()));
  // No fallback here: an error ends the build and, through the flush's guard, the upload, leaving
  // the rows pending.
  check_status(PyDict_SetItemString(dict, "os", os_text().get()));
  check_status(PyDict_SetItemString(dict, "tz", cpy::call_method(module, st.member.local_tz_offset).get()));
  check_status(PyDict_SetItemString(dict, "sessions", sessions.get()));
  return report;
}

}  // namespace rg::upload
