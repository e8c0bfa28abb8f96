// UsageTracker construction and the telemetry switch.
#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/log.hpp"

namespace rg {

using host::check;
using host::Ref;

namespace {

// threading.Lock(), with Lock read from the threading module now (a host may patch it).
Ref new_lock() {
  Ref threading = host::import_module("threading");
  Ref lock_factory = host::getattr(threading.get(), "Lock");
  return host::call(lock_factory.get());
}

}  // namespace

// Runs the host base's constructor first and then sets the tracker's own attributes, so these
// replace any of the same name that the base has set.
RG_ENTRY(tracker_init) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self", "app_context"};
    auto bound = host::bind("UsageTracker.__init__", names, 2, args, nargs, kwnames);
    PyObject* self = bound[0];
    PyObject* app_context = bound[1];
    ModuleState& st = state_of(module);

    // super(UsageTracker, self).__init__("running_guard", app_context)
    Ref super = host::call(reinterpret_cast<PyObject*>(&PySuper_Type), {st.tracker_class, self});
    // Looking up from the stored UsageTracker class, not from the type of self, keeps a subclass
    // instance from calling this same constructor again without end.
    Ref base_init = host::getattr(super.get(), "__init__");
    Ref component_name = check(PyUnicode_FromString("running_guard"));
    host::call(base_init.get(), {component_name.get(), app_context});

    Ref dependencies = check(PyList_New(1));
    // PyList_SET_ITEM steals a reference, so an extra one is made for it and the state keeps its
    // own.
    PyList_SET_ITEM(dependencies.get(), 0, Ref::borrow(st.config_manager).release());
    host::setattr(self, st.dependencies, dependencies.get());
    host::setattr(self, st.enabled, Py_True);
    host::setattr(self, st.lock, new_lock().get());
    host::setattr(self, st.sessions, check(PyList_New(0)).get());
    host::setattr(self, st.current_id, st.empty_text);
    // Separate from _lock: cleanup() waits on this one for a running flush, lets it go, and only
    // then takes _lock to close the row. No _run_lock is set here; release_run_lock reads its
    // absence as no hold.
    host::setattr(self, st.flush_lock, new_lock().get());
    Py_RETURN_NONE;
  });
}

// initialize() and cleanup() call this first and read _enabled later to decide whether to flush.
// Without a context or a config manager the flag keeps its last value, which is True after
// construction.
RG_ENTRY(tracker_reload_flags) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self"};
    auto bound = host::bind("UsageTracker._reload_flags", names, 1, args, nargs, kwnames);
    PyObject* self = bound[0];
    ModuleState& st = state_of(module);

    Ref context = host::getattr(self, st.app_context);
    if (!host::truthy(context.get())) Py_RETURN_NONE;
    Ref config = host::call_method(context.get(), st.get_component, {st.config_manager});
    if (config.get() == Py_None) Py_RETURN_NONE;
    Ref value = host::call_method(config.get(), st.get_value, {st.telemetry, st.enabled_key, Py_True});
    // Reduced to a plain bool, so _enabled holds True or False whatever object the lookup gave.
    const bool enabled = host::truthy(value.get());
    host::setattr(self, st.enabled, enabled ? Py_True : Py_False);
    if (!enabled) host::log_message(module, host::Level::info, "Usage tracking disabled ([Telemetry] enabled=false)");
    Py_RETURN_NONE;
  });
}

}  // namespace rg
