// UsageTracker construction and the telemetry switch.
#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/log.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"

namespace rg {

using cpy::check;
using cpy::Ref;

namespace {

// threading.Lock(), with Lock read from the threading module now (a host may patch it).
Ref new_lock() {
  Ref threading = cpy::import_module("threading");
  Ref lock_factory = cpy::getattr(threading.get(), "Lock");
  return cpy::call(lock_factory.get());
}

}  // namespace

// The base initializer runs first, so the attributes set afterwards replace any it gave the same
// names, and if it raises none of them is set here.
PyObject* tracker_init(PyObject* /*module*/, const ModuleState& st, PyObject* self, PyObject* app_context) {
  // super(UsageTracker, self).__init__("running_guard", app_context)
  Ref super = cpy::call(reinterpret_cast<PyObject*>(&PySuper_Type), {st.tracker_class, self});
  Ref base_init = cpy::getattr(super.get(), "__init__");
  Ref component_name = check(PyUnicode_FromString("running_guard"));
  cpy::call(base_init.get(), {component_name.get(), app_context});

  Ref dependencies = check(PyList_New(1));
  // PyList_SET_ITEM steals a reference, so the list is handed one of its own and the module state
  // keeps its own.
  PyList_SET_ITEM(dependencies.get(), 0, Ref::borrow(st.config_manager).release());
  cpy::setattr(self, st.dependencies, dependencies.get());
  cpy::setattr(self, st.enabled, Py_True);
  cpy::setattr(self, st.lock, new_lock().get());
  cpy::setattr(self, st.sessions, check(PyList_New(0)).get());
  cpy::setattr(self, st.current_id, st.empty_text);
  // A second new_lock() call, so flushing has a lock object separate from the one stored above.
  cpy::setattr(self, st.flush_lock, new_lock().get());
  Py_RETURN_NONE;
}

// With a false context or a config component of None it returns early, leaving the enabled flag as
// it was; tracker_init starts it as True.
PyObject* tracker_reload_flags(PyObject* module, const ModuleState& st, PyObject* self) {
  Ref context = cpy::getattr(self, st.app_context);
  if (!cpy::truthy(context.get())) Py_RETURN_NONE;
  Ref config = cpy::call_method(context.get(), st.get_component, {st.config_manager});
  if (config.get() == Py_None) Py_RETURN_NONE;
  Ref value = cpy::call_method(config.get(), st.get_value, {st.telemetry, st.enabled_key, Py_True});
  const bool enabled = cpy::truthy(value.get());
  // Stores a real bool whatever type the setting had: 0 or None becomes False.
  cpy::setattr(self, st.enabled, enabled ? Py_True : Py_False);
  // Logged on every reload that reads a false value, not only when the flag changes.
  if (!enabled) cpy::log_message(module, cpy::Level::info, "Usage tracking disabled ([Telemetry] enabled=false)");
  Py_RETURN_NONE;
}

}  // namespace rg
