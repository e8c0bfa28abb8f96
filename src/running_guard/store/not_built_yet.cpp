// Entry points not built yet: each raises NotImplementedError until its subsystem lands.
#include "core/entry_points.hpp"

namespace rg {

RG_ENTRY(tracker_load_store) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_load_store");
  return nullptr;
}

RG_ENTRY(tracker_persist) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_persist");
  return nullptr;
}

RG_ENTRY(tracker_persist_unlocked) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_persist_unlocked");
  return nullptr;
}

}  // namespace rg
