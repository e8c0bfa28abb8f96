// The identity fields of the usage report, each from a host service looked up anew at every
// call. Every ordinary error gives the field's fallback; nothing is logged.
#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "text/code_points.hpp"
#include "upload/fallback.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::Ref;

Ref pair(PyObject* a, PyObject* b) { return check(PyTuple_Pack(2, a, b)); }

// (token id, plan) from the stored account token; errors propagate.
Ref read_token_fields() {
  Ref plan_label = cpy::import_from("velmor.auth.plans", "plan_label");
  Ref load_token = cpy::import_from("velmor.auth.storage", "load_token");
  Ref token = cpy::call(load_token.get());
  Ref raw_id = cpy::getattr(token.get(), "token_id");
  if (!cpy::truthy(raw_id.get())) raw_id = cpy::str("");
  if (!PyUnicode_Check(raw_id.get())) cpy::raise(PyExc_TypeError, "token_id is not text");
  Ref token_id = text::strip_text(raw_id.get());
  Ref plan = cpy::str("free");
  if (PyUnicode_GET_LENGTH(token_id.get()) > 0) {
    Ref token_type = cpy::getattr(token.get(), "token_type");
    plan = cpy::call(plan_label.get(), {token_type.get()});
  }
  if (!cpy::truthy(plan.get())) plan = cpy::str("free");
  return pair(token_id.get(), plan.get());
}

}  // namespace

// _machine_id() -> the host's machine identifier, first 128 characters; "" on failure.
PyObject* tracker_machine_id(PyObject* /*module*/, const ModuleState& /*st*/) {
  return upload::or_fallback(
             [] {
               cpy::Ref get_machine_id = cpy::import_from("velmor.auth.validator", "_get_machine_id");
               cpy::Ref machine_id = cpy::call(get_machine_id.get());
               return cpy::slice_to(machine_id.get(), 128);
             },
             [] { return cpy::str(""); })
      .release();
}

// _token_fields() -> (token id, plan); ("", "free") on failure.
PyObject* tracker_token_fields(PyObject* /*module*/, const ModuleState& /*st*/) {
  return upload::or_fallback(read_token_fields,
                             [] {
                               cpy::Ref empty = cpy::str("");
                               cpy::Ref free_plan = cpy::str("free");
                               return pair(empty.get(), free_plan.get());
                             })
      .release();
}

// _app_version() -> str() of the host's version, first 64 characters; "" on failure.
PyObject* tracker_app_version(PyObject* /*module*/, const ModuleState& /*st*/) {
  return upload::or_fallback(
             [] {
               cpy::Ref get_version = cpy::import_from("velmor.utils.package_info", "get_version");
               cpy::Ref version = cpy::call(get_version.get());
               cpy::Ref version_text = cpy::check(PyObject_Str(version.get()));
               const Py_ssize_t length = PyUnicode_GET_LENGTH(version_text.get());
               return cpy::check(PyUnicode_Substring(version_text.get(), 0, length < 64 ? length : 64));
             },
             [] { return cpy::str(""); })
      .release();
}

}  // namespace rg
