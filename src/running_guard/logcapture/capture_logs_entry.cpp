// UsageTracker._capture_logs: reads the logging panel's recent records through the host's
// logger component and renders them with the module's format_panel_logs.
#include <Python.h>

#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/guard.hpp"
#include "host/log.hpp"

namespace rg {
namespace {

using host::check;
using host::Ref;

// logger.get_recent_logs(count=1000) -> new reference.
Ref read_recent_logs(PyObject* logger, const ModuleState& st) {
  Ref method = host::getattr(logger, st.get_recent_logs);
  Ref count = check(PyLong_FromLong(1000));
  Ref kwnames = check(PyTuple_Pack(1, st.count));
  return host::call_kw(method.get(), {count.get()}, kwnames.get());
}

}  // namespace

RG_ENTRY(tracker_capture_logs) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self"};
    auto bound = host::bind("UsageTracker._capture_logs", names, 1, args, nargs, kwnames);
    const ModuleState& st = state_of(module);

    Ref context = host::getattr(bound[0], st.app_context);
    if (!host::truthy(context.get())) return Ref::borrow(st.empty_text).release();
    // No component (None) has no get_recent_logs either.
    Ref logger = host::call_method(context.get(), st.get_component, {st.logger});
    if (!host::hasattr(logger.get(), st.get_recent_logs)) return Ref::borrow(st.empty_text).release();

    Ref result;
    const bool read = host::guard_ordinary([&] { result = read_recent_logs(logger.get(), st); },
                                           [&](PyObject* error) {
                                             host::log_message(module, host::Level::debug,
                                                               "Could not read logging panel records", {}, error);
                                           });
    if (!read) return Ref::borrow(st.empty_text).release();

    // Any iterable of records will do; a false result means none.
    Ref records = host::truthy(result.get()) ? check(PySequence_List(result.get())) : check(PyList_New(0));
    Ref format = host::getattr(module, st.format_panel_logs_fn);
    return host::call(format.get(), {records.get()}).release();
  });
}

}  // namespace rg
