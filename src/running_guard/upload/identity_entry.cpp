// The identity fields of the usage report, each from a host service looked up anew at every
// call. Every ordinary error gives the field's fallback; nothing is logged.
#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "upload/fallback.hpp"
#include "upload/text.hpp"

namespace rg {
namespace {

using host::check;
using host::Ref;

// value[:stop], as the host slices it.
Ref first(PyObject* value, Py_ssize_t stop) {
  Ref end = check(PyLong_FromSsize_t(stop));
  Ref slice = check(PySlice_New(nullptr, end.get(), nullptr));
  return check(PyObject_GetItem(value, slice.get()));
}

Ref text(const char* value) { return check(PyUnicode_FromString(value)); }

Ref pair(PyObject* a, PyObject* b) { return check(PyTuple_Pack(2, a, b)); }

// (token id, plan) from the stored account token; errors propagate.
Ref read_token_fields() {
  Ref plan_label = host::import_from("velmor.auth.plans", "plan_label");
  Ref load_token = host::import_from("velmor.auth.storage", "load_token");
  Ref token = host::call(load_token.get());
  Ref raw_id = host::getattr(token.get(), "token_id");
  if (!host::truthy(raw_id.get())) raw_id = text("");
  if (!PyUnicode_Check(raw_id.get())) host::raise(PyExc_TypeError, "token_id is not text");
  Ref token_id = upload::strip_text(raw_id.get());
  Ref plan = text("free");
  if (PyUnicode_GET_LENGTH(token_id.get()) > 0) {
    Ref token_type = host::getattr(token.get(), "token_type");
    plan = host::call(plan_label.get(), {token_type.get()});
  }
  if (!host::truthy(plan.get())) plan = text("free");
  return pair(token_id.get(), plan.get());
}

}  // namespace

// _machine_id() -> the host's machine identifier, first 128 characters; "" on failure.
RG_ENTRY(tracker_machine_id) {
  (void)module;
  return host::entry([&]() -> PyObject* {
    host::bind_none("UsageTracker._machine_id", nargs, kwnames);
    (void)args;
    return upload::or_fallback(
               [] {
                 host::Ref get_machine_id = host::import_from("velmor.auth.validator", "_get_machine_id");
                 host::Ref machine_id = host::call(get_machine_id.get());
                 return first(machine_id.get(), 128);
               },
               [] { return text(""); })
        .release();
  });
}

// _token_fields() -> (token id, plan); ("", "free") on failure.
RG_ENTRY(tracker_token_fields) {
  (void)module;
  return host::entry([&]() -> PyObject* {
    host::bind_none("UsageTracker._token_fields", nargs, kwnames);
    (void)args;
    return upload::or_fallback(read_token_fields, [] {
             host::Ref empty = text("");
             host::Ref free_plan = text("free");
             return pair(empty.get(), free_plan.get());
           })
        .release();
  });
}

// _app_version() -> str() of the host's version, first 64 characters; "" on failure.
RG_ENTRY(tracker_app_version) {
  (void)module;
  return host::entry([&]() -> PyObject* {
    host::bind_none("UsageTracker._app_version", nargs, kwnames);
    (void)args;
    return upload::or_fallback(
               [] {
                 host::Ref get_version = host::import_from("velmor.utils.package_info", "get_version");
                 host::Ref version = host::call(get_version.get());
                 host::Ref version_text = host::check(PyObject_Str(version.get()));
                 const Py_ssize_t length = PyUnicode_GET_LENGTH(version_text.get());
                 return host::check(PyUnicode_Substring(version_text.get(), 0, length < 64 ? length : 64));
               },
               [] { return text(""); })
        .release();
  });
}

}  // namespace rg
