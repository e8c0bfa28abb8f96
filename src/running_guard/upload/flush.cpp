// The flush: sends the pending session rows to the usage service and marks what it accepted.
// Lock order: _flush_lock for the whole flush, _lock only for the snapshot and the marking.
#include <unordered_map>
#include <vector>

#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/guard.hpp"
#include "host/lock.hpp"
#include "host/log.hpp"
#include "upload/pair.hpp"
#include "upload/report.hpp"
#include "upload/transport.hpp"

namespace rg {
namespace {

using host::check;
using host::check_status;
using host::Ref;

// One pending row: the stored row itself and the shallow copy that goes into the report.
struct SentRow {
  Ref stored;
  Ref copy;
};

// Shallow copies of the rows whose `flushed` is not true-valued, in list order; `_lock` held.
std::vector<SentRow> take_snapshot(PyObject* self, const ModuleState& st) {
  Ref lock = host::getattr(self, st.lock);
  host::LockHold hold = host::LockHold::wait(lock.get());
  Ref sessions = host::getattr(self, st.sessions);
  Ref iterator = check(PyObject_GetIter(sessions.get()));
  std::vector<SentRow> snapshot;
  while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
    if (host::truthy(host::lenient_get(row.get(), st.flushed).get())) continue;
    Ref copy = host::call(reinterpret_cast<PyObject*>(&PyDict_Type), {row.get()});
    snapshot.push_back({std::move(row), std::move(copy)});
  }
  host::check_no_error();
  return snapshot;
}

Ref copies_of(const std::vector<SentRow>& snapshot) {
  Ref copies = check(PyList_New(0));
  for (const SentRow& row : snapshot) check_status(PyList_Append(copies.get(), row.copy.get()));
  return copies;
}

// After a 200, with `_lock` held: marks flushed each stored row that was sent and still equals
// the copy sent (a row changed during the upload stays pending), then writes the store once.
void mark_sent(PyObject* self, const ModuleState& st, const std::vector<SentRow>& snapshot) {
  std::unordered_map<PyObject*, PyObject*> copy_of;
  for (const SentRow& row : snapshot) copy_of.emplace(row.stored.get(), row.copy.get());

  Ref lock = host::getattr(self, st.lock);
  host::LockHold hold = host::LockHold::wait(lock.get());
  Ref sessions = host::getattr(self, st.sessions);
  Ref iterator = check(PyObject_GetIter(sessions.get()));
  while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
    auto sent = copy_of.find(row.get());
    if (sent == copy_of.end()) continue;
    if (check_status(PyObject_RichCompareBool(row.get(), sent->second, Py_EQ)) == 1) {
      check_status(PyObject_SetItem(row.get(), st.flushed, Py_True));
    }
  }
  host::check_no_error();
  host::call_method(self, st.persist_unlocked);
}

Ref text(const char* value) { return check(PyUnicode_FromString(value)); }

// Steps after taking _flush_lock; every ordinary error reaches the caller's guard.
void flush_pending(PyObject* module, PyObject* self, PyObject* timeout) {
  const ModuleState& st = state_of(module);
  const std::vector<SentRow> snapshot = take_snapshot(self, st);
  if (snapshot.empty()) return;

  upload::Pair endpoint = upload::unpack_pair(host::call_method(self, st.endpoint).get());
  PyObject* url = endpoint.first.get();
  PyObject* api_key = endpoint.second.get();
  if (!host::truthy(url) || !host::truthy(api_key)) return;

  Ref copies = copies_of(snapshot);
  Ref report = upload::build_usage_report(module, self, copies.get());
  Ref urllib_request = host::import_module("urllib.request");
  Ref encrypt_payload = host::import_from("velmor.core.payload_crypto", "encrypt_payload");
  Ref headers = check(PyDict_New());
  check_status(PyDict_SetItemString(headers.get(), "Content-Type", text("application/json").get()));
  check_status(PyDict_SetItemString(headers.get(), "X-Server-Api-Key", api_key));
  Ref envelope = host::call(encrypt_payload.get(), {report.get(), api_key});

  Ref status = upload::post_envelope(module, urllib_request.get(), url, headers.get(), envelope.get(), timeout);
  Ref ok = check(PyLong_FromLong(200));
  if (check_status(PyObject_RichCompareBool(status.get(), ok.get(), Py_EQ)) == 1) {
    mark_sent(self, st, snapshot);
    return;
  }
  host::log_message(module, host::Level::debug, "Usage flush HTTP %s", {status.get()});
}

}  // namespace

// _flush(timeout=3.0, wait=False): one upload of the pending rows. Takes _flush_lock (waiting
// for it only when `wait` is true; gives up silently otherwise) and releases it on every way out.
RG_ENTRY(tracker_flush) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self", "timeout", "wait"};
    auto bound = host::bind("UsageTracker._flush", names, 1, args, nargs, kwnames);
    PyObject* self = bound[0];
    const ModuleState& st = state_of(module);
    PyObject* timeout = bound[1] != nullptr ? bound[1] : st.flush_default_timeout;
    const bool wait = bound[2] != nullptr && host::truthy(bound[2]);

    Ref flush_lock = host::getattr(self, st.flush_lock);
    host::LockHold hold = wait ? host::LockHold::wait(flush_lock.get()) : host::LockHold::try_once(flush_lock.get());
    if (!hold.held()) Py_RETURN_NONE;
    host::guard_ordinary([&] { flush_pending(module, self, timeout); },
                         [&](PyObject* error) {
                           host::log_message(module, host::Level::debug, "Usage flush failed", {}, error);
                         });
    Py_RETURN_NONE;
  });
}

// _spawn_flush(timeout): starts the flush worker, a daemon thread running
// self._flush(timeout=timeout, wait=False); it is not kept and never joined.
RG_ENTRY(tracker_spawn_flush) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self", "timeout"};
    auto bound = host::bind("UsageTracker._spawn_flush", names, 2, args, nargs, kwnames);
    const ModuleState& st = state_of(module);
    Ref threading = host::import_module("threading");
    Ref thread_class = host::getattr(threading.get(), "Thread");  // read now: a host may patch it
    Ref target = host::getattr(bound[0], st.flush);
    Ref kwargs = check(PyDict_New());
    check_status(PyDict_SetItemString(kwargs.get(), "timeout", bound[1]));
    check_status(PyDict_SetItemString(kwargs.get(), "wait", Py_False));
    Ref name = text("velmor-usage-flush");
    Ref thread_kwnames = check(Py_BuildValue("(ssss)", "target", "kwargs", "name", "daemon"));
    Ref thread = host::call_kw(thread_class.get(), {target.get(), kwargs.get(), name.get(), Py_True}, thread_kwnames.get());
    host::call_method(thread.get(), host::intern("start").get());
    Py_RETURN_NONE;
  });
}

}  // namespace rg
