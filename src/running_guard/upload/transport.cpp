#include "upload/transport.hpp"

#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/guard.hpp"
#include "host/thread_state.hpp"
#include "upload/text.hpp"

namespace rg::upload {
namespace {

using host::check;
using host::check_status;
using host::Ref;

// Calls obj.<method>() when the scope ends, keeping any pending error as it was; not on a
// daemon thread ended at interpreter shutdown, which may not call the host.
class CallsOnExit {
 public:
  CallsOnExit(PyObject* obj, const char* method) : obj_(Ref::borrow(obj)), method_(method) {}
  CallsOnExit(const CallsOnExit&) = delete;
  CallsOnExit& operator=(const CallsOnExit&) = delete;
  ~CallsOnExit() {
    if (!host::may_call_interpreter()) return;
    host::PendingErrorSaved saved;
    PyObject* result = PyObject_CallMethod(obj_.get(), method_, nullptr);
    Py_XDECREF(result);
  }

 private:
  Ref obj_;
  const char* method_;
};

Ref names_tuple(const char* name) { return check(Py_BuildValue("(s)", name)); }

// Whether http.client would refuse `value` as a header value: not Latin-1, or a line break
// not followed by the folding white space it allows.
bool is_illegal_header_value(PyObject* value) {
  const std::u32string points = code_points(value);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    const char32_t next = i + 1 < points.size() ? points[i + 1] : U'\0';
    if (c > 0xFF) return true;
    if (c == U'\n' && next != U' ' && next != U'\t') return true;
    if (c == U'\r' && next != U' ' && next != U'\t' && next != U'\n') return true;
  }
  return false;
}

// Refuses a header whose value http.client would refuse, without quoting the value: the
// client's own error would carry it (the API key) into the log.
void check_header_values(PyObject* headers) {
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(headers, &pos, &name, &value)) {
    if (PyUnicode_Check(value) && is_illegal_header_value(value)) {
      PyErr_Format(PyExc_ValueError, "value of header %R is not a valid HTTP header value (not shown)", name);
      throw host::HostError{};
    }
  }
}

// http_response/https_response of the status processor: every response passes unchanged,
// so no status becomes an error and no redirect is followed.
RG_ENTRY(pass_response_through) {
  (void)module;
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"self", "request", "response"};
    auto bound = host::bind("UsageStatusProcessor.http_response", names, 3, args, nargs, kwnames);
    return Ref::borrow(bound[2]).release();
  });
}

// The upload thread's work: opener.open(request, timeout=timeout), the status into
// box["status"] or the ordinary error into box["error"], then done.set() on every way out.
RG_ENTRY(run_exchange) {
  (void)module;
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"opener", "request", "timeout", "box", "done"};
    auto bound = host::bind("_run_exchange", names, 5, args, nargs, kwnames);
    PyObject* box = bound[3];
    CallsOnExit signal_done(bound[4], "set");
    host::guard_ordinary(
        [&] {
          Ref open = host::getattr(bound[0], "open");
          Ref response = host::call_kw(open.get(), {bound[1], bound[2]}, names_tuple("timeout").get());
          CallsOnExit close_response(response.get(), "close");
          Ref status = host::getattr(response.get(), "status");
          check_status(PyDict_SetItemString(box, "status", status.get()));
        },
        [&](PyObject* error) { check_status(PyDict_SetItemString(box, "error", error)); });
    Py_RETURN_NONE;
  });
}

#define RG_FASTCALL_DEF(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

PyMethodDef pass_response_through_def = {"http_response", RG_FASTCALL_DEF(pass_response_through),
                                         METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef run_exchange_def = {"_run_exchange", RG_FASTCALL_DEF(run_exchange), METH_FASTCALL | METH_KEYWORDS,
                                nullptr};

// An opener whose status processor lets every response through as it came.
Ref build_opener(PyObject* module, PyObject* urllib_request) {
  Ref base = host::getattr(urllib_request, "HTTPErrorProcessor");
  Ref pass = check(PyCFunction_NewEx(&pass_response_through_def, module, nullptr));
  Ref method = check(PyInstanceMethod_New(pass.get()));
  Ref ns = check(PyDict_New());
  check_status(PyDict_SetItemString(ns.get(), "http_response", method.get()));
  check_status(PyDict_SetItemString(ns.get(), "https_response", method.get()));
  Ref name = check(PyUnicode_FromString("UsageStatusProcessor"));
  Ref bases = check(PyTuple_Pack(1, base.get()));
  Ref processor_class = host::call(reinterpret_cast<PyObject*>(&PyType_Type), {name.get(), bases.get(), ns.get()});
  Ref processor = host::call(processor_class.get());
  Ref build = host::getattr(urllib_request, "build_opener");
  return host::call(build.get(), {processor.get()});
}

Ref build_request(PyObject* urllib_request, PyObject* url, PyObject* headers, PyObject* envelope) {
  Ref json = host::import_module("json");
  Ref dumps = host::getattr(json.get(), "dumps");
  Ref body_text = host::call(dumps.get(), {envelope});
  Ref body = check(PyUnicode_AsUTF8String(body_text.get()));
  Ref request_class = host::getattr(urllib_request, "Request");
  Ref post = check(PyUnicode_FromString("POST"));
  Ref names = check(Py_BuildValue("(sss)", "data", "headers", "method"));
  return host::call_kw(request_class.get(), {url, body.get(), headers, post.get()}, names.get());
}

// Raises the error the upload thread put into `box` in this thread, traceback kept.
[[noreturn]] void raise_from_box(PyObject* error) {
  host::restore_pending_error(Ref::borrow(error));
  throw host::HostError{};
}

// Starts the exchange on its own daemon thread, "velmor-usage-upload", so that this thread can
// stop waiting at the deadline whatever the network does. The thread is never joined.
void start_exchange(PyObject* module, PyObject* opener, PyObject* request, PyObject* timeout, PyObject* box,
                    PyObject* done) {
  Ref thread_class = host::getattr(host::import_module("threading").get(), "Thread");  // read now: may be patched
  Ref target = check(PyCFunction_NewEx(&run_exchange_def, module, nullptr));
  Ref thread_args = check(PyTuple_Pack(5, opener, request, timeout, box, done));
  Ref thread_name = check(PyUnicode_FromString("velmor-usage-upload"));
  Ref thread_kwnames = check(Py_BuildValue("(ssss)", "target", "args", "name", "daemon"));
  Ref thread = host::call_kw(thread_class.get(), {target.get(), thread_args.get(), thread_name.get(), Py_True},
                             thread_kwnames.get());
  host::call_method(thread.get(), host::intern("start").get());
}

}  // namespace

Ref post_envelope(PyObject* module, PyObject* urllib_request, PyObject* url, PyObject* headers, PyObject* envelope,
                  PyObject* timeout) {
  check_header_values(headers);
  Ref opener = build_opener(module, urllib_request);
  Ref request = build_request(urllib_request, url, headers, envelope);
  Ref threading = host::import_module("threading");
  Ref done = host::call(host::getattr(threading.get(), "Event").get());
  Ref box = check(PyDict_New());
  start_exchange(module, opener.get(), request.get(), timeout, box.get(), done.get());

  // Event.wait releases the interpreter while it waits.
  Ref finished = host::call_method(done.get(), host::intern("wait").get(), {timeout});
  if (!host::truthy(finished.get())) {
    PyErr_Format(PyExc_TimeoutError, "usage upload gave no status within %R s", timeout);
    throw host::HostError{};
  }
  if (PyObject* error = PyDict_GetItemString(box.get(), "error")) raise_from_box(error);
  PyObject* status = PyDict_GetItemString(box.get(), "status");
  if (status == nullptr) host::raise(PyExc_RuntimeError, "usage upload ended without a status");
  return Ref::borrow(status);
}

}  // namespace rg::upload
