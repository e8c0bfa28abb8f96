// Session records: not built yet; each raises NotImplementedError until it lands.
#include "core/entry_points.hpp"

namespace rg {

RG_ENTRY(tracker_current_session) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_current_session");
  return nullptr;
}

RG_ENTRY(tracker_close_stale_sessions) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_close_stale_sessions");
  return nullptr;
}

RG_ENTRY(tracker_start_session) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_start_session");
  return nullptr;
}

}  // namespace rg
