// Entry points not built yet: each raises NotImplementedError until its subsystem lands.
#include "core/entry_points.hpp"

namespace rg {

RG_ENTRY(tracker_initialize) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_initialize");
  return nullptr;
}

RG_ENTRY(tracker_cleanup) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_cleanup");
  return nullptr;
}

}  // namespace rg
