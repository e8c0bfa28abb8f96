// Entry points not built yet: each raises NotImplementedError until its subsystem lands.
#include "core/entry_points.hpp"

namespace rg {

RG_ENTRY(utcnow_iso) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "utcnow_iso");
  return nullptr;
}

RG_ENTRY(local_tz_offset) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "local_tz_offset");
  return nullptr;
}

RG_ENTRY(duration_s) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "duration_s");
  return nullptr;
}

}  // namespace rg
