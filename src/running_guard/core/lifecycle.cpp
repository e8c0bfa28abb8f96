// The two lifecycle operations the host calls: initialize() at start-up, cleanup() at shutdown.
// Each wraps its work in one guard; sibling operations are called through `self` and module
// constants read at use, so subclasses and the host keep their say.
#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "core/usage_paths.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/guard.hpp"
#include "host/lock.hpp"
#include "host/log.hpp"
#include "store/run_liveness.hpp"

namespace rg {
namespace {

using host::check;
using host::check_status;
using host::Ref;

// _USAGE_DIR.mkdir(parents=True, exist_ok=True)
void make_usage_dir(PyObject* module, const ModuleState& st) {
  Ref usage_dir = usage_path(module, st, st.usage_dir_const);
  Ref mkdir = host::getattr(usage_dir.get(), "mkdir");
  Ref names = check(Py_BuildValue("(ss)", "parents", "exist_ok"));
  host::call_kw(mkdir.get(), {Py_True, Py_True}, names.get());
}

// Ends this tracker's hold on its run's lock, if it has one.
void release_run_lock(PyObject* self, const ModuleState& st) {
  Ref hold = Ref::steal(PyObject_GetAttr(self, st.run_lock));
  if (!hold) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw host::HostError{};
    PyErr_Clear();
    return;
  }
  store::release_run(hold.get());
  host::setattr(self, st.run_lock, Py_None);
}

// Marks the run just started live (before its row reaches the store, so that no start-up
// can find the row without the lock). Without the lock the run is still recorded: an OS
// error is logged at debug level, and a start-up meanwhile may take the run for a crash.
void hold_run_lock(PyObject* module, PyObject* self, const ModuleState& st) {
  release_run_lock(self, st);
  Ref usage_dir = usage_path(module, st, st.usage_dir_const);
  Ref session_id = host::getattr(self, st.current_id);
  try {
    Ref hold = store::hold_run_live(usage_dir.get(), session_id.get());
    if (hold) host::setattr(self, st.run_lock, hold.get());
  } catch (const host::HostError&) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
    Ref error = host::take_ordinary_error();
    host::log_message(module, host::Level::debug, "Could not mark this run as running: %s", {error.get()});
  }
}

// Steps of initialize() inside its guard: record this run, then start the start-up flush.
void start_run(PyObject* module, PyObject* self, const ModuleState& st) {
  host::call_method(self, st.reload_flags);
  make_usage_dir(module, st);
  host::call_method(self, st.load_store);
  host::call_method(self, st.close_stale_sessions);
  store::sweep_ended_runs(usage_path(module, st, st.usage_dir_const).get());
  host::call_method(self, st.start_session);
  hold_run_lock(module, self, st);
  host::call_method(self, st.persist);
  if (host::truthy(host::getattr(self, st.enabled).get())) {
    Ref timeout = host::getattr(module, st.startup_timeout_const);
    host::call_method(self, st.spawn_flush, {timeout.get()});
  }
}

void set_item(PyObject* row, PyObject* key, PyObject* value) { check_status(PyObject_SetItem(row, key, value)); }

// Closes this run's row in place (end time, clean flag, duration, pending, panel log text).
void close_row(PyObject* module, PyObject* self, const ModuleState& st, PyObject* row, PyObject* ended_at) {
  set_item(row, st.ended_at, ended_at);
  set_item(row, st.ended_cleanly, Py_True);
  Ref started_at = host::lenient_get(row, st.started_at);
  PyObject* start = host::truthy(started_at.get()) ? started_at.get() : st.empty_text;
  set_item(row, st.duration_s, host::call_method(module, st.duration_s_fn, {start, ended_at}).get());
  set_item(row, st.flushed, Py_False);
  set_item(row, st.log_text, host::call_method(self, st.capture_logs).get());
}

// Steps of cleanup() inside its guard. Without a row started in this run the store is left
// as it is: the list in memory may not hold what earlier runs stored.
void end_run(PyObject* module, PyObject* self, const ModuleState& st) {
  host::call_method(self, st.reload_flags);
  Ref flush_lock = host::getattr(self, st.flush_lock);
  host::LockHold::wait(flush_lock.get()).release();  // waits for a flush in progress
  if (host::truthy(host::getattr(self, st.current_id).get())) {
    Ref ended_at = host::call_method(module, st.utcnow_iso_fn);
    Ref lock = host::getattr(self, st.lock);
    host::LockHold hold = host::LockHold::wait(lock.get());
    Ref row = host::call_method(self, st.current_session);
    if (row.get() != Py_None) close_row(module, self, st, row.get(), ended_at.get());
    host::call_method(self, st.persist_unlocked);
    release_run_lock(self, st);  // the row is closed in the store: the run is over
  }
  if (host::truthy(host::getattr(self, st.enabled).get())) {
    Ref timeout = host::getattr(module, st.shutdown_timeout_const);
    Ref names = check(Py_BuildValue("(ss)", "timeout", "wait"));
    Ref flush = host::getattr(self, st.flush);
    host::call_kw(flush.get(), {timeout.get(), Py_True}, names.get());
  }
}

}  // namespace

// initialize() -> True: records this run and starts the start-up flush; an ordinary error is
// logged with its traceback and start-up carries on. The state is set outside the guard.
RG_ENTRY(tracker_initialize) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self"};
    auto bound = host::bind("UsageTracker.initialize", names, 1, args, nargs, kwnames);
    PyObject* self = bound[0];
    const ModuleState& st = state_of(module);
    host::guard_ordinary([&] { start_run(module, self, st); },
                         [&](PyObject* error) {
                           host::log_message(module, host::Level::error,
                                             "UsageTracker initialize failed; continuing without telemetry", {}, error);
                         });
    Ref initialized = host::getattr(st.component_state, st.initialized);
    host::call_method(self, st.set_state, {initialized.get()});
    Py_RETURN_TRUE;
  });
}

// cleanup(): closes this run's row, writes the store and runs the shutdown flush on this
// thread; an ordinary error is logged at debug level with its traceback.
RG_ENTRY(tracker_cleanup) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self"};
    auto bound = host::bind("UsageTracker.cleanup", names, 1, args, nargs, kwnames);
    PyObject* self = bound[0];
    const ModuleState& st = state_of(module);
    host::guard_ordinary([&] { end_run(module, self, st); },
                         [&](PyObject* error) {
                           host::log_message(module, host::Level::debug, "UsageTracker cleanup flush failed", {}, error);
                         });
    Py_RETURN_NONE;
  });
}

}  // namespace rg
