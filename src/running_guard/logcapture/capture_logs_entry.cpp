// UsageTracker._capture_logs: reads the logging panel's recent records through the host's
// logger component and renders them with the module's format_panel_logs.
#include <Python.h>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/guard.hpp"
#include "cpy/log.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::Ref;

// logger.get_recent_logs(count=1000) -> new reference.
Ref read_recent_logs(PyObject* logger, const ModuleState& st) {
  Ref method = cpy::getattr(logger, st.get_recent_logs);
  Ref count = check(PyLong_FromLong(1000));
  Ref kwnames = check(PyTuple_Pack(1, st.count));
  return cpy::call_kw(method.get(), {count.get()}, kwnames.get());
}

}  // namespace

PyObject* tracker_capture_logs(PyObject* module, const ModuleState& st, PyObject* self) {
  Ref context = cpy::getattr(self, st.app_context);
  if (!cpy::truthy(context.get())) return Ref::borrow(st.empty_text).release();
  // No component (None) has no get_recent_logs either.
  Ref logger = cpy::call_method(context.get(), st.get_component, {st.logger});
  if (!cpy::hasattr(logger.get(), st.get_recent_logs)) return Ref::borrow(st.empty_text).release();

  Ref result;
  const bool read = cpy::guard_ordinary([&] { result = read_recent_logs(logger.get(), st); },
                                        [&](PyObject* error) {
                                          cpy::log_message(module, cpy::Level::debug,
                                                           "Could not read logging panel records", {}, error);
                                        });
  if (!read) return Ref::borrow(st.empty_text).release();

  // Any iterable of records will do; a false result means none.
  Ref records = cpy::truthy(result.get()) ? check(PySequence_List(result.get())) : check(PyList_New(0));
  Ref format = cpy::getattr(module, st.member.format_panel_logs);
  return cpy::call(format.get(), {records.get()}).release();
}

}  // namespace rg
