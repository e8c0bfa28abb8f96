// Per-module state: every reference the module keeps between calls. Each field is declared
// once in an X-macro, and for_each_reference visits them all for the module's traverse/clear.
#pragma once

#include <Python.h>

#include "frame/members.gen.hpp"

namespace rg {

// The objects the module makes or imports at exec. X(field), each after what it holds.
#define RG_STATE_OBJECTS(X)                                                      \
  /* velmor.core.base_component.ApplicationComponent */ X(application_component) \
  /* velmor.core.base_component.ComponentState */ X(component_state)             \
  /* UsageTracker (also in the module dict) */ X(tracker_class)                  \
  /* "" */ X(empty_text)                                                         \
  /* _PATH_RE, _EMAIL_RE, _TOKENISH_RE as compiled at exec */ X(path_re)         \
  X(email_re) X(tokenish_re) /* why the home folder was unknown at load, or null */ X(home_error)

// Attribute and key names, interned once at module exec. X(member, "text").
#define RG_INTERNED_NAMES(X)                           \
  X(app_context, "app_context")                        \
  X(dependencies, "dependencies")                      \
  X(enabled, "_enabled")                               \
  X(lock, "_lock")                                     \
  X(sessions, "_sessions")                             \
  X(current_id, "_current_id")                         \
  X(flush_lock, "_flush_lock")                         \
  X(store_synced, "_store_synced")                     \
  X(run_lock, "_run_lock")                             \
  X(get_component, "get_component")                    \
  X(get_value, "get_value")                            \
  X(config_manager, "config_manager")                  \
  X(telemetry, "Telemetry")                            \
  X(enabled_key, "enabled")                            \
  X(logger, "logger")                                  \
  X(get_recent_logs, "get_recent_logs")                \
  X(count, "count")                                    \
  X(set_state, "set_state")                            \
  X(initialized, "INITIALIZED")                        \
  X(session_id, "session_id")                          \
  X(started_at, "started_at")                          \
  X(ended_at, "ended_at")                              \
  X(duration_s, "duration_s")                          \
  X(ended_cleanly, "ended_cleanly")                    \
  X(flushed, "flushed")                                \
  X(log_text, "log_text")                              \
  X(stale, "stale")                                    \
  X(timestamp, "timestamp")                            \
  X(level, "level")                                    \
  X(message, "message")                                \
  X(usage_dir_const, "_USAGE_DIR")                     \
  X(sessions_file_const, "_SESSIONS_FILE")             \
  X(max_stored_const, "_MAX_STORED")                   \
  X(startup_timeout_const, "_STARTUP_FLUSH_TIMEOUT")   \
  X(shutdown_timeout_const, "_SHUTDOWN_FLUSH_TIMEOUT") \
  X(max_log_chars_const, "_MAX_LOG_CHARS")             \
  X(max_log_lines_const, "_MAX_LOG_LINES")             \
  X(path_re_const, "_PATH_RE")                         \
  X(email_re_const, "_EMAIL_RE")                       \
  X(tokenish_re_const, "_TOKENISH_RE")                 \
  X(sub, "sub")

#define RG_DECLARE_FIELD(field, ...) PyObject* field;
struct ModuleState {
  RG_STATE_OBJECTS(RG_DECLARE_FIELD)
  RG_INTERNED_NAMES(RG_DECLARE_FIELD)
  // The interned name of every member in the member table, e.g. member.persist_unlocked, for
  // calls that look a sibling up at the time of use.
  struct {
    RG_MEMBER_NAMES(RG_DECLARE_FIELD)
  } member;
  // The parameter defaults of the member table that are not True, False or None.
  struct {
    RG_MEMBER_DEFAULTS(RG_DECLARE_FIELD)
  } defaults;
};
#undef RG_DECLARE_FIELD

// Calls `f(PyObject*& field)` for every reference of the state, for traverse and clear.
template <class F>
void for_each_reference(ModuleState& st, F&& f) {
#define RG_APPLY(field, ...) f(st.field);
#define RG_APPLY_MEMBER(field, ...) f(st.member.field);
#define RG_APPLY_DEFAULT(field, ...) f(st.defaults.field);
  RG_STATE_OBJECTS(RG_APPLY)
  RG_INTERNED_NAMES(RG_APPLY)
  RG_MEMBER_NAMES(RG_APPLY_MEMBER)
  RG_MEMBER_DEFAULTS(RG_APPLY_DEFAULT)
#undef RG_APPLY
#undef RG_APPLY_MEMBER
#undef RG_APPLY_DEFAULT
}

// The state of `module` (the `self` of every native function).
inline ModuleState& state_of(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

}  // namespace rg
