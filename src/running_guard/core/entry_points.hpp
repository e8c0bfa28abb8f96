// Every native function the module exposes, with the vectorcall signature
// (module, args, nargs, kwnames). `module` is the running_guard module (its state holder);
// for methods the tracker instance arrives as args[0]. Each returns a new reference, or
// null with a host error set.
#pragma once

#include <Python.h>

#define RG_ENTRY(name) PyObject* name(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

namespace rg {

// Module functions.
RG_ENTRY(utcnow_iso);         // timeutil/
RG_ENTRY(local_tz_offset);    // timeutil/
RG_ENTRY(usage_url);          // upload/
RG_ENTRY(sanitize_log_text);  // logcapture/
RG_ENTRY(format_panel_logs);  // logcapture/
RG_ENTRY(duration_s);         // timeutil/

// UsageTracker members (instance first).
RG_ENTRY(tracker_init);                  // core/
RG_ENTRY(tracker_initialize);            // core/
RG_ENTRY(tracker_cleanup);               // core/
RG_ENTRY(tracker_reload_flags);          // core/
RG_ENTRY(tracker_load_store);            // store/
RG_ENTRY(tracker_persist);               // store/
RG_ENTRY(tracker_persist_unlocked);      // store/
RG_ENTRY(tracker_current_session);       // store/
RG_ENTRY(tracker_close_stale_sessions);  // store/
RG_ENTRY(tracker_start_session);         // store/
RG_ENTRY(tracker_capture_logs);          // logcapture/
RG_ENTRY(tracker_spawn_flush);           // upload/
RG_ENTRY(tracker_flush);                 // upload/

// UsageTracker static methods (no instance).
RG_ENTRY(tracker_machine_id);    // upload/
RG_ENTRY(tracker_token_fields);  // upload/
RG_ENTRY(tracker_app_version);   // upload/
RG_ENTRY(tracker_endpoint);      // upload/

}  // namespace rg
