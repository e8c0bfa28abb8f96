// Per-module state: every host reference the module keeps between calls. Each one is
// visited and cleared by the module's traverse/clear.
#pragma once

#include <Python.h>

namespace rg {

// Attribute and key names, interned once at module exec. X(member, "text").
#define RG_INTERNED_NAMES(X)                  \
  X(app_context, "app_context")               \
  X(dependencies, "dependencies")             \
  X(enabled, "_enabled")                      \
  X(lock, "_lock")                            \
  X(sessions, "_sessions")                    \
  X(current_id, "_current_id")                \
  X(flush_lock, "_flush_lock")                \
  X(store_synced, "_store_synced")            \
  X(run_lock, "_run_lock")                    \
  X(get_component, "get_component")           \
  X(get_value, "get_value")                   \
  X(config_manager, "config_manager")         \
  X(telemetry, "Telemetry")                   \
  X(enabled_key, "enabled")                   \
  X(logger, "logger")                         \
  X(get_recent_logs, "get_recent_logs")       \
  X(count, "count")                           \
  X(set_state, "set_state")                   \
  X(initialized, "INITIALIZED")               \
  X(session_id, "session_id")                 \
  X(started_at, "started_at")                 \
  X(ended_at, "ended_at")                     \
  X(duration_s, "duration_s")                 \
  X(ended_cleanly, "ended_cleanly")           \
  X(flushed, "flushed")                       \
  X(log_text, "log_text")                     \
  X(stale, "stale")                           \
  X(timestamp, "timestamp")                   \
  X(level, "level")                           \
  X(message, "message")                       \
  X(reload_flags, "_reload_flags")            \
  X(load_store, "_load_store")                \
  X(persist, "_persist")                      \
  X(persist_unlocked, "_persist_unlocked")    \
  X(current_session, "_current_session")      \
  X(close_stale_sessions, "_close_stale_sessions") \
  X(start_session, "_start_session")          \
  X(capture_logs, "_capture_logs")            \
  X(spawn_flush, "_spawn_flush")              \
  X(flush, "_flush")                          \
  X(machine_id, "_machine_id")                \
  X(token_fields, "_token_fields")            \
  X(app_version, "_app_version")              \
  X(endpoint, "_endpoint")                    \
  X(usage_dir_const, "_USAGE_DIR")            \
  X(sessions_file_const, "_SESSIONS_FILE")    \
  X(max_stored_const, "_MAX_STORED")          \
  X(startup_timeout_const, "_STARTUP_FLUSH_TIMEOUT") \
  X(shutdown_timeout_const, "_SHUTDOWN_FLUSH_TIMEOUT") \
  X(max_log_chars_const, "_MAX_LOG_CHARS")    \
  X(max_log_lines_const, "_MAX_LOG_LINES")    \
  X(utcnow_iso_fn, "_utcnow_iso")             \
  X(local_tz_offset_fn, "_local_tz_offset")   \
  X(usage_url_fn, "_usage_url")               \
  X(sanitize_log_text_fn, "sanitize_log_text") \
  X(format_panel_logs_fn, "format_panel_logs") \
  X(duration_s_fn, "_duration_s")

struct ModuleState {
  PyObject* application_component;  // velmor.core.base_component.ApplicationComponent
  PyObject* component_state;        // velmor.core.base_component.ComponentState
  PyObject* tracker_class;          // UsageTracker (also in the module dict)
  PyObject* empty_text;             // ""
  PyObject* flush_default_timeout;  // _STARTUP_FLUSH_TIMEOUT as it was when the class was made
  PyObject* home_error;             // why the home folder was unknown at load, or null
#define RG_DECLARE_NAME(member, text) PyObject* member;
  RG_INTERNED_NAMES(RG_DECLARE_NAME)
#undef RG_DECLARE_NAME
};

// The state of `module` (the `self` of every native function).
inline ModuleState& state_of(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

}  // namespace rg
