// The usage service's endpoint: (usage URL, API key) from the host's validation service.
#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "upload/fallback.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::Ref;

// (usage URL, API key); errors propagate. `_usage_url` is read from the module at use.
Ref read_endpoint(PyObject* module) {
  ModuleState& st = state_of(module);
  Ref validate_url = cpy::import_from("velmor.auth.validator", "_DEFAULT_VALIDATION_URL");
  Ref api_key = cpy::import_from("velmor.auth.validator", "_SERVER_API_KEY");
  Ref usage_url = cpy::call_method(module, st.member.usage_url, {validate_url.get()});
  PyObject* key = cpy::truthy(api_key.get()) ? api_key.get() : st.empty_text;
  return check(PyTuple_Pack(2, usage_url.get(), key));
}

}  // namespace

// _endpoint() -> (usage URL, API key); ("", "") when the host cannot give them.
PyObject* tracker_endpoint(PyObject* module, const ModuleState& /*st*/) {
  return upload::or_fallback([&] { return read_endpoint(module); },
                             [&] {
                               PyObject* empty = state_of(module).empty_text;
                               return cpy::check(PyTuple_Pack(2, empty, empty));
                             })
      .release();
}

}  // namespace rg
