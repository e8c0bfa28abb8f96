#include "upload/report.hpp"

#include "core/state.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/guard.hpp"
#include "store/json_text.hpp"
#include "store/json_writer.hpp"
#include "upload/pair.hpp"
#include "upload/text.hpp"

namespace rg::upload {
namespace {

using host::check;
using host::check_status;
using host::Ref;

// row.get(key, default) on a dict copy; new reference.
Ref get_or(PyObject* row, PyObject* key, PyObject* fallback) {
  PyObject* value = PyDict_GetItemWithError(row, key);
  if (value == nullptr) host::check_no_error();
  return Ref::borrow(value != nullptr ? value : fallback);
}

void set_item(PyObject* dict, PyObject* key, PyObject* value) { check_status(PyDict_SetItem(dict, key, value)); }

// value[:stop] with `stop` a host object (a module constant read at use).
Ref first(PyObject* value, PyObject* stop) {
  Ref slice = check(PySlice_New(nullptr, stop, nullptr));
  return check(PyObject_GetItem(value, slice.get()));
}

// The row's log text as text: "" when not true-valued, str() of it when not text already.
Ref log_text_of(PyObject* row, const ModuleState& st) {
  Ref value = get_or(row, st.log_text, Py_None);
  if (!host::truthy(value.get())) return Ref::borrow(st.empty_text);
  if (PyUnicode_Check(value.get())) return value;
  return check(PyObject_Str(value.get()));
}

// One session entry: session_id, started_at, ended_at, duration_s, ended_cleanly[, log_text].
Ref session_entry(PyObject* module, PyObject* row) {
  const ModuleState& st = state_of(module);
  Ref entry = check(PyDict_New());
  for (PyObject* key : {st.session_id, st.started_at, st.ended_at}) {
    set_item(entry.get(), key, get_or(row, key, st.empty_text).get());
  }
  Ref duration = get_or(row, st.duration_s, Py_None);
  if (!host::truthy(duration.get())) duration = check(PyLong_FromLong(0));
  set_item(entry.get(), st.duration_s, check(PyNumber_Long(duration.get())).get());
  Ref cleanly = get_or(row, st.ended_cleanly, Py_None);
  set_item(entry.get(), st.ended_cleanly, host::truthy(cleanly.get()) ? Py_True : Py_False);
  Ref log_text = log_text_of(row, st);
  if (PyUnicode_GET_LENGTH(log_text.get()) > 0) {
    Ref max_chars = host::getattr(module, st.max_log_chars_const);
    set_item(entry.get(), st.log_text, first(log_text.get(), max_chars.get()).get());
  }
  return entry;
}

// "<system> <release>", stripped, first 64 characters, from the host's platform module.
Ref os_text() {
  Ref platform = host::import_module("platform");
  Ref system = check(PyObject_Str(host::call_method(platform.get(), host::intern("system").get()).get()));
  Ref release = check(PyObject_Str(host::call_method(platform.get(), host::intern("release").get()).get()));
  std::u32string joined = code_points(system.get());
  joined += U' ';
  joined += code_points(release.get());
  return to_text(strip(joined).substr(0, 64));
}

}  // namespace

Ref session_entry_or_none(PyObject* module, PyObject* row) {
  const ModuleState& st = state_of(module);
  Ref entry;
  const bool built = host::guard_ordinary([&] { entry = session_entry(module, row); }, [](PyObject*) {});
  if (!built) return {};
  for (PyObject* key : {st.session_id, st.started_at, st.ended_at}) {
    if (!PyUnicode_Check(PyDict_GetItemWithError(entry.get(), key))) return {};
  }
  return entry;
}

std::size_t json_size(PyObject* value) {
  store::JsonText text;
  store::write_json(value, text);
  std::size_t size = 0;
  text.stream([&](const char*, std::size_t part) { size += part; });
  return size;
}

Ref build_usage_report(PyObject* module, PyObject* self, PyObject* entries) {
  const ModuleState& st = state_of(module);
  Pair token = unpack_pair(host::call_method(self, st.token_fields).get());
  Ref sessions = check(PySequence_List(entries));

  Ref report = check(PyDict_New());
  PyObject* dict = report.get();
  check_status(PyDict_SetItemString(dict, "machine_id", host::call_method(self, st.machine_id).get()));
  check_status(PyDict_SetItemString(dict, "token_id", token.first.get()));
  check_status(PyDict_SetItemString(dict, "plan", token.second.get()));
  check_status(PyDict_SetItemString(dict, "app_version", host::call_method(self, st.app_version).get()));
  check_status(PyDict_SetItemString(dict, "os", os_text().get()));
  check_status(PyDict_SetItemString(dict, "tz", host::call_method(module, st.local_tz_offset_fn).get()));
  check_status(PyDict_SetItemString(dict, "sessions", sessions.get()));
  return report;
}

}  // namespace rg::upload
