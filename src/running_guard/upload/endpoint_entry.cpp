// The usage service's endpoint: (usage URL, API key) from the host's validation service.
#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "upload/fallback.hpp"

namespace rg {
namespace {

using host::check;
using host::Ref;

// (usage URL, API key); errors propagate. `_usage_url` is read from the module at use.
Ref read_endpoint(PyObject* module) {
  ModuleState& st = state_of(module);
  Ref validate_url = host::import_from("velmor.auth.validator", "_DEFAULT_VALIDATION_URL");
  Ref api_key = host::import_from("velmor.auth.validator", "_SERVER_API_KEY");
  Ref usage_url = host::call_method(module, st.usage_url_fn, {validate_url.get()});
  PyObject* key = host::truthy(api_key.get()) ? api_key.get() : st.empty_text;
  return check(PyTuple_Pack(2, usage_url.get(), key));
}

}  // namespace

// _endpoint() -> (usage URL, API key); ("", "") when the host cannot give them.
RG_ENTRY(tracker_endpoint) {
  return host::entry([&]() -> PyObject* {
    host::bind_none("UsageTracker._endpoint", nargs, kwnames);
    (void)args;
    return upload::or_fallback([&] { return read_endpoint(module); },
                               [&] {
                                 PyObject* empty = state_of(module).empty_text;
                                 return host::check(PyTuple_Pack(2, empty, empty));
                               })
        .release();
  });
}

}  // namespace rg
