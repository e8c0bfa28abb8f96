// The flush: sends the pending session rows to the usage service and marks what it accepted.
// Lock order: _flush_lock for the whole flush, _lock only for the snapshot and the marking.
#include <cmath>
#include <unordered_map>
#include <vector>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/finalize_hold.hpp"
#include "cpy/guard.hpp"
#include "cpy/lock.hpp"
#include "cpy/log.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "upload/pair.hpp"
#include "upload/report.hpp"
#include "upload/transport.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::check_status;
using cpy::Ref;

// One pending row: the stored row itself and the shallow copy that goes into the report.
struct SentRow {
  Ref stored;
  Ref copy;
};

// Shallow copies of the rows whose `flushed` is not true-valued, in list order; `_lock` held.
std::vector<SentRow> take_snapshot(PyObject* self, const ModuleState& st) {
  Ref lock = cpy::getattr(self, st.lock);
  cpy::LockHold hold = cpy::LockHold::wait(lock.get());
  Ref sessions = cpy::getattr(self, st.sessions);
  Ref iterator = check(PyObject_GetIter(sessions.get()));
  std::vector<SentRow> snapshot;
  while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
    if (cpy::truthy(cpy::lenient_get(row.get(), st.flushed).get())) continue;
    Ref copy = cpy::call(reinterpret_cast<PyObject*>(&PyDict_Type), {row.get()});
    snapshot.push_back({std::move(row), std::move(copy)});
  }
  cpy::check_no_error();
  return snapshot;
}

// Bytes of report per second of the flush's time-out. On a slow uplink of 2 Mbit/s
// (250 000 bytes/s) the envelope, base64 of the report's JSON (4/3 of it), of a report of
// 100 000 x timeout bytes takes 0.53 x timeout on the wire: about half the time-out, the
// other half left for connecting, latency, the link's slow start and the service's answer.
// That is 300 000 bytes for the start-up flush (3.0 s) and 200 000 for the shutdown flush
// (2.0 s): six or four full rows (a closed row with its 48 000-character log text is some
// 48 200 bytes), ten rows of a backlog per run.
constexpr double kReportBytesPerTimeoutSecond = 100'000.0;

// The report's byte budget for a flush with `timeout` (a Python number); no limit for a
// time-out that is not a finite number.
double report_budget(PyObject* timeout) {
  const double seconds = PyFloat_AsDouble(timeout);
  if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw cpy::PyError{};
    PyErr_Clear();
    return HUGE_VAL;
  }
  if (!std::isfinite(seconds)) return HUGE_VAL;
  return seconds > 0 ? seconds * kReportBytesPerTimeoutSecond : 0.0;
}

// The rows that go into this flush's report, oldest first, and their entries: rows that
// cannot be reported are left out (they stay pending, counted in `left_out`); the others are
// taken while their entries fit in `budget` bytes, one row at least, so a single row larger
// than the budget still goes alone. The rest waits for the next flush.
std::vector<SentRow> take_within_budget(PyObject* module, const std::vector<SentRow>& snapshot, double budget,
                                        PyObject* entries, std::size_t& left_out) {
  std::vector<SentRow> chosen;
  double used = 0;
  left_out = 0;
  for (const SentRow& row : snapshot) {
    Ref entry = upload::session_entry_or_none(module, row.copy.get());
    if (!entry) {
      ++left_out;
      continue;
    }
    const double size = static_cast<double>(upload::json_size(entry.get())) + 1;  // and its comma
    if (!chosen.empty() && used + size > budget) break;
    used += size;
    check_status(PyList_Append(entries, entry.get()));
    chosen.push_back({Ref::borrow(row.stored.get()), Ref::borrow(row.copy.get())});
  }
  return chosen;
}

// After a 200, with `_lock` held: marks flushed each stored row that was sent and still equals
// the copy sent (a row changed during the upload stays pending), then writes the store once.
void mark_sent(PyObject* self, const ModuleState& st, const std::vector<SentRow>& snapshot) {
  std::unordered_map<PyObject*, PyObject*> copy_of;
  for (const SentRow& row : snapshot) copy_of.emplace(row.stored.get(), row.copy.get());

  Ref lock = cpy::getattr(self, st.lock);
  cpy::LockHold hold = cpy::LockHold::wait(lock.get());
  Ref sessions = cpy::getattr(self, st.sessions);
  Ref iterator = check(PyObject_GetIter(sessions.get()));
  while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
    auto sent = copy_of.find(row.get());
    if (sent == copy_of.end()) continue;
    if (check_status(PyObject_RichCompareBool(row.get(), sent->second, Py_EQ)) == 1) {
      check_status(PyObject_SetItem(row.get(), st.flushed, Py_True));
    }
  }
  cpy::check_no_error();
  cpy::call_method(self, st.member.persist_unlocked);
}

// The host's envelope of `report`; empty when the host is exiting and this is a thread the
// interpreter will end (the rows stay pending for the next run). The encryption library, and
// importing it, run native frames that a thread ended at shutdown cannot be unwound through.
Ref encrypt(PyObject* module, PyObject* report, PyObject* api_key) {
  const cpy::FinalizeHold hold;
  if (!hold.held()) {
    cpy::log_message(module, cpy::Level::debug, "Usage flush left for the next run: the host is exiting", {});
    return Ref();
  }
  Ref encrypt_payload = cpy::import_from("velmor.core.payload_crypto", "encrypt_payload");
  return cpy::call(encrypt_payload.get(), {report, api_key});
}

// Steps after taking _flush_lock; every ordinary error reaches the caller's guard.
void flush_pending(PyObject* module, PyObject* self, PyObject* timeout) {
  const ModuleState& st = state_of(module);
  const std::vector<SentRow> snapshot = take_snapshot(self, st);
  if (snapshot.empty()) return;

  upload::Pair endpoint = upload::unpack_pair(cpy::call_method(self, st.member.endpoint).get());
  PyObject* url = endpoint.first.get();
  PyObject* api_key = endpoint.second.get();
  if (!cpy::truthy(url) || !cpy::truthy(api_key)) return;

  Ref entries = check(PyList_New(0));
  std::size_t left_out = 0;
  const std::vector<SentRow> sent =
      take_within_budget(module, snapshot, report_budget(timeout), entries.get(), left_out);
  if (left_out > 0) {
    Ref count = check(PyLong_FromSize_t(left_out));
    cpy::log_message(module, cpy::Level::debug, "Usage flush left out %s rows that cannot be reported", {count.get()});
  }
  if (sent.empty()) return;
  Ref report = upload::build_usage_report(module, self, entries.get());
  Ref urllib_request = cpy::import_module("urllib.request");
  Ref headers = check(PyDict_New());
  check_status(PyDict_SetItemString(headers.get(), "Content-Type", cpy::str("application/json").get()));
  check_status(PyDict_SetItemString(headers.get(), "X-Server-Api-Key", api_key));
  Ref envelope = encrypt(module, report.get(), api_key);
  if (!envelope) return;

  Ref status = upload::post_envelope(module, urllib_request.get(), url, headers.get(), envelope.get(), timeout);
  Ref ok = check(PyLong_FromLong(200));
  if (check_status(PyObject_RichCompareBool(status.get(), ok.get(), Py_EQ)) == 1) {
    mark_sent(self, st, sent);
    return;
  }
  cpy::log_message(module, cpy::Level::debug, "Usage flush HTTP %s", {status.get()});
}

}  // namespace

// _flush(timeout=3.0, wait=False): one upload of the pending rows. Takes _flush_lock (waiting
// for it only when `wait` is true; gives up silently otherwise) and releases it on every way out.
PyObject* tracker_flush(PyObject* module, const ModuleState& st, PyObject* self, PyObject* timeout, PyObject* wait) {
  const bool wait_for_lock = cpy::truthy(wait);
  Ref flush_lock = cpy::getattr(self, st.flush_lock);
  cpy::LockHold hold =
      wait_for_lock ? cpy::LockHold::wait(flush_lock.get()) : cpy::LockHold::try_once(flush_lock.get());
  if (!hold.held()) Py_RETURN_NONE;
  cpy::guard_ordinary(
      [&] { flush_pending(module, self, timeout); },
      [&](PyObject* error) { cpy::log_message(module, cpy::Level::debug, "Usage flush failed", {}, error); });
  Py_RETURN_NONE;
}

// _spawn_flush(timeout): starts the flush worker, a daemon thread running
// self._flush(timeout=timeout, wait=False); it is not kept and never joined.
PyObject* tracker_spawn_flush(PyObject* /*module*/, const ModuleState& st, PyObject* self, PyObject* timeout) {
  Ref threading = cpy::import_module("threading");
  Ref thread_class = cpy::getattr(threading.get(), "Thread");  // read now: a host may patch it
  Ref target = cpy::getattr(self, st.member.flush);
  Ref kwargs = check(PyDict_New());
  check_status(PyDict_SetItemString(kwargs.get(), "timeout", timeout));
  check_status(PyDict_SetItemString(kwargs.get(), "wait", Py_False));
  Ref name = cpy::str("velmor-usage-flush");
  Ref thread_kwnames = check(Py_BuildValue("(ssss)", "target", "kwargs", "name", "daemon"));
  Ref thread =
      cpy::call_kw(thread_class.get(), {target.get(), kwargs.get(), name.get(), Py_True}, thread_kwnames.get());
  cpy::call_method(thread.get(), cpy::intern("start").get());
  Py_RETURN_NONE;
}

}  // namespace rg
