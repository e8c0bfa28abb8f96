// The two lifecycle operations the host calls: initialize() at start-up, cleanup() at shutdown.
// Each wraps its work in one guard; sibling operations are called through `self` and module
// constants read at use, so subclasses and the host keep their say.
#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/guard.hpp"
#include "cpy/lock.hpp"
#include "cpy/log.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "store/run_liveness.hpp"
#include "store/usage_paths.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::check_status;
using cpy::Ref;

// _USAGE_DIR.mkdir(parents=True, exist_ok=True)
void make_usage_dir(PyObject* module, const ModuleState& st) {
  Ref usage_dir = store::usage_path(module, st, st.usage_dir_const);
  Ref mkdir = cpy::getattr(usage_dir.get(), "mkdir");
  Ref names = check(Py_BuildValue("(ss)", "parents", "exist_ok"));
  cpy::call_kw(mkdir.get(), {Py_True, Py_True}, names.get());
}

// Ends this tracker's hold on its run's lock, if it has one.
void release_run_lock(PyObject* self, const ModuleState& st) {
  Ref hold = Ref::steal(PyObject_GetAttr(self, st.run_lock));
  if (!hold) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw cpy::PyError{};
    PyErr_Clear();
    return;
  }
  store::release_run(hold.get());
  cpy::setattr(self, st.run_lock, Py_None);
}

// Marks the run just started live (before its row reaches the store, so that no start-up
// can find the row without the lock). Without the lock the run is still recorded: an OS
// error is logged at debug level, and a start-up meanwhile may take the run for a crash.
void hold_run_lock(PyObject* module, PyObject* self, const ModuleState& st) {
  release_run_lock(self, st);
  Ref usage_dir = store::usage_path(module, st, st.usage_dir_const);
  Ref session_id = cpy::getattr(self, st.current_id);
  try {
    Ref hold = store::hold_run_live(usage_dir.get(), session_id.get());
    if (hold) cpy::setattr(self, st.run_lock, hold.get());
  } catch (const cpy::PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
    Ref error = cpy::take_ordinary_error();
    cpy::log_message(module, cpy::Level::debug, "Could not mark this run as running: %s", {error.get()});
  }
}

// Steps of initialize() inside its guard: record this run, then start the start-up flush.
void start_run(PyObject* module, PyObject* self, const ModuleState& st) {
  cpy::call_method(self, st.member.reload_flags);
  make_usage_dir(module, st);
  cpy::call_method(self, st.member.load_store);
  cpy::call_method(self, st.member.close_stale_sessions);
  store::sweep_ended_runs(store::usage_path(module, st, st.usage_dir_const).get());
  cpy::call_method(self, st.member.start_session);
  hold_run_lock(module, self, st);
  cpy::call_method(self, st.member.persist);
  if (cpy::truthy(cpy::getattr(self, st.enabled).get())) {
    Ref timeout = cpy::getattr(module, st.startup_timeout_const);
    cpy::call_method(self, st.member.spawn_flush, {timeout.get()});
  }
}

// Closes this run's row in place (end time, clean flag, duration, pending, panel log text).
void close_row(PyObject* module, PyObject* self, const ModuleState& st, PyObject* row, PyObject* ended_at) {
  cpy::set_item(row, st.ended_at, ended_at);
  cpy::set_item(row, st.ended_cleanly, Py_True);
  Ref started_at = cpy::lenient_get(row, st.started_at);
  PyObject* start = cpy::truthy(started_at.get()) ? started_at.get() : st.empty_text;
  cpy::set_item(row, st.duration_s, cpy::call_method(module, st.member.duration_s, {start, ended_at}).get());
  cpy::set_item(row, st.flushed, Py_False);
  cpy::set_item(row, st.log_text, cpy::call_method(self, st.member.capture_logs).get());
}

// Steps of cleanup() inside its guard. Without a row started in this run the store is left
// as it is: the list in memory may not hold what earlier runs stored.
void end_run(PyObject* module, PyObject* self, const ModuleState& st) {
  cpy::call_method(self, st.member.reload_flags);
  Ref flush_lock = cpy::getattr(self, st.flush_lock);
  cpy::LockHold::wait(flush_lock.get()).release();  // waits for a flush in progress
  if (cpy::truthy(cpy::getattr(self, st.current_id).get())) {
    Ref ended_at = cpy::call_method(module, st.member.utcnow_iso);
    Ref lock = cpy::getattr(self, st.lock);
    cpy::LockHold hold = cpy::LockHold::wait(lock.get());
    Ref row = cpy::call_method(self, st.member.current_session);
    if (row.get() != Py_None) close_row(module, self, st, row.get(), ended_at.get());
    cpy::call_method(self, st.member.persist_unlocked);
    release_run_lock(self, st);  // the row is closed in the store: the run is over
  }
  if (cpy::truthy(cpy::getattr(self, st.enabled).get())) {
    Ref timeout = cpy::getattr(module, st.shutdown_timeout_const);
    Ref names = check(Py_BuildValue("(ss)", "timeout", "wait"));
    Ref flush = cpy::getattr(self, st.member.flush);
    cpy::call_kw(flush.get(), {timeout.get(), Py_True}, names.get());
  }
}

}  // namespace

// initialize() -> True: records this run and starts the start-up flush; an ordinary error is
// logged with its traceback and start-up carries on. The state is set outside the guard.
PyObject* tracker_initialize(PyObject* module, const ModuleState& st, PyObject* self) {
  cpy::guard_ordinary([&] { start_run(module, self, st); },
                      [&](PyObject* error) {
                        cpy::log_message(module, cpy::Level::error,
                                         "UsageTracker initialize failed; continuing without telemetry", {}, error);
                      });
  Ref initialized = cpy::getattr(st.component_state, st.initialized);
  cpy::call_method(self, st.set_state, {initialized.get()});
  Py_RETURN_TRUE;
}

// cleanup(): closes this run's row, writes the store and runs the shutdown flush on this
// thread; an ordinary error is logged at debug level with its traceback.
PyObject* tracker_cleanup(PyObject* module, const ModuleState& st, PyObject* self) {
  cpy::guard_ordinary([&] { end_run(module, self, st); },
                      [&](PyObject* error) {
                        cpy::log_message(module, cpy::Level::debug, "UsageTracker cleanup flush failed", {}, error);
                      });
  Py_RETURN_NONE;
}

}  // namespace rg
