// Entry points not built yet: each raises NotImplementedError until its subsystem lands.
#include "core/entry_points.hpp"

namespace rg {

// The macro names the parameters and the casts mark them unused. No stub reads its arguments, so a
// call with wrong ones meets the same NotImplementedError.
RG_ENTRY(usage_url) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "usage_url");
  // Null with an exception set is how a C function raises in CPython; null without one would
  // surface as SystemError.
  return nullptr;
}

RG_ENTRY(tracker_spawn_flush) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_spawn_flush");
  return nullptr;
}

RG_ENTRY(tracker_flush) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  // NotImplementedError derives from RuntimeError, so a caller that catches Exception takes this
  // for an ordinary failure of the flush.
  PyErr_SetString(PyExc_NotImplementedError, "tracker_flush");
  return nullptr;
}

RG_ENTRY(tracker_machine_id) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_machine_id");
  return nullptr;
}

RG_ENTRY(tracker_token_fields) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_token_fields");
  return nullptr;
}

RG_ENTRY(tracker_app_version) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_app_version");
  return nullptr;
}

RG_ENTRY(tracker_endpoint) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_endpoint");
  return nullptr;
}

}  // namespace rg
