// Entry points not built yet: each raises NotImplementedError until its subsystem lands.
#include "core/entry_points.hpp"

namespace rg {

RG_ENTRY(sanitize_log_text) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "sanitize_log_text");
  return nullptr;
}

RG_ENTRY(format_panel_logs) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "format_panel_logs");
  return nullptr;
}

RG_ENTRY(tracker_capture_logs) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "tracker_capture_logs");
  return nullptr;
}

}  // namespace rg
