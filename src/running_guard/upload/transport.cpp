#include "upload/transport.hpp"

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/exit_hold.hpp"
#include "cpy/guard.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "text/code_points.hpp"

namespace rg::upload {
namespace {

using cpy::check;
using cpy::check_status;
using cpy::Ref;

// response.close(); an error already pending (reading the status) stays the one reported.
void close_keeping_error(PyObject* response) {
  Ref pending = cpy::take_pending_error();
  Ref closed = Ref::steal(PyObject_CallMethod(response, "close", nullptr));
  if (pending) {
    PyErr_Clear();
    cpy::restore_pending_error(std::move(pending));
    return;
  }
  if (!closed) throw cpy::PyError{};
}

Ref names_tuple(const char* name) { return check(Py_BuildValue("(s)", name)); }

// Whether http.client would refuse `value` as a header value: not Latin-1, or a line break
// not followed by the folding white space it allows.
bool is_illegal_header_value(PyObject* value) {
  const std::u32string points = text::code_points(value);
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
      throw cpy::PyError{};
    }
  }
}

// An opener whose status processor lets every response through as it came.
Ref build_opener(PyObject* module, PyObject* urllib_request) {
  Ref base = cpy::getattr(urllib_request, "HTTPErrorProcessor");
  Ref pass = check(PyCFunction_NewEx(&frame::helpers::pass_response_through, module, nullptr));
  Ref method = check(PyInstanceMethod_New(pass.get()));
  Ref ns = check(PyDict_New());
  check_status(PyDict_SetItemString(ns.get(), "http_response", method.get()));
  check_status(PyDict_SetItemString(ns.get(), "https_response", method.get()));
  Ref name = check(PyUnicode_FromString("UsageStatusProcessor"));
  Ref bases = check(PyTuple_Pack(1, base.get()));
  Ref processor_class = cpy::call(reinterpret_cast<PyObject*>(&PyType_Type), {name.get(), bases.get(), ns.get()});
  Ref processor = cpy::call(processor_class.get());
  Ref build = cpy::getattr(urllib_request, "build_opener");
  // Its HTTPS handler makes a TLS context, which loads CA certificates in OpenSSL with the
  // interpreter lock released; on the flush worker the process may end meanwhile.
  const cpy::ExitHold tls_setup;
  return cpy::call(build.get(), {processor.get()});
}

Ref build_request(PyObject* urllib_request, PyObject* url, PyObject* headers, PyObject* envelope) {
  Ref json = cpy::import_module("json");
  Ref dumps = cpy::getattr(json.get(), "dumps");
  Ref body_text = cpy::call(dumps.get(), {envelope});
  Ref body = check(PyUnicode_AsUTF8String(body_text.get()));
  Ref request_class = cpy::getattr(urllib_request, "Request");
  Ref post = check(PyUnicode_FromString("POST"));
  Ref names = check(Py_BuildValue("(sss)", "data", "headers", "method"));
  return cpy::call_kw(request_class.get(), {url, body.get(), headers, post.get()}, names.get());
}

// Raises the error the upload thread put into `box` in this thread, traceback kept.
[[noreturn]] void raise_from_box(PyObject* error) {
  cpy::restore_pending_error(Ref::borrow(error));
  throw cpy::PyError{};
}

// Starts the exchange on its own daemon thread, "velmor-usage-upload", so that this thread can
// stop waiting at the deadline whatever the network does. The thread is never joined.
void start_exchange(PyObject* module, PyObject* opener, PyObject* request, PyObject* timeout, PyObject* box,
                    PyObject* done) {
  Ref thread_class = cpy::getattr(cpy::import_module("threading").get(), "Thread");  // read now: may be patched
  Ref target = check(PyCFunction_NewEx(&frame::helpers::run_exchange, module, nullptr));
  Ref thread_args = check(PyTuple_Pack(5, opener, request, timeout, box, done));
  Ref thread_name = check(PyUnicode_FromString("velmor-usage-upload"));
  Ref thread_kwnames = check(Py_BuildValue("(ssss)", "target", "args", "name", "daemon"));
  Ref thread = cpy::call_kw(thread_class.get(), {target.get(), thread_args.get(), thread_name.get(), Py_True},
                            thread_kwnames.get());
  cpy::call_method(thread.get(), cpy::intern("start").get());
}

}  // namespace

Ref post_envelope(PyObject* module, PyObject* urllib_request, PyObject* url, PyObject* headers, PyObject* envelope,
                  PyObject* timeout) {
  check_header_values(headers);
  Ref opener = build_opener(module, urllib_request);
  Ref request = build_request(urllib_request, url, headers, envelope);
  Ref threading = cpy::import_module("threading");
  Ref done = cpy::call(cpy::getattr(threading.get(), "Event").get());
  Ref box = check(PyDict_New());
  start_exchange(module, opener.get(), request.get(), timeout, box.get(), done.get());

  // Event.wait releases the interpreter while it waits.
  Ref finished = cpy::call_method(done.get(), cpy::intern("wait").get(), {timeout});
  if (!cpy::truthy(finished.get())) {
    PyErr_Format(PyExc_TimeoutError, "usage upload gave no status within %R s", timeout);
    throw cpy::PyError{};
  }
  if (PyObject* error = PyDict_GetItemString(box.get(), "error")) raise_from_box(error);
  PyObject* status = PyDict_GetItemString(box.get(), "status");
  if (status == nullptr) cpy::raise(PyExc_RuntimeError, "usage upload ended without a status");
  return Ref::borrow(status);
}

}  // namespace rg::upload

namespace rg {

// http_response/https_response of the status processor: every response passes unchanged,
// so no status becomes an error and no redirect is followed.
PyObject* pass_response_through(PyObject* /*module*/, const ModuleState& /*st*/, PyObject* /*self*/,
                                PyObject* /*request*/, PyObject* response) {
  return cpy::Ref::borrow(response).release();
}

// The upload thread's work: opener.open(request, timeout=timeout), the status into
// box["status"] or the ordinary error into box["error"], then done.set().
//
// Every call that may block with the interpreter lock released is made from this body, none
// from a destructor: at shutdown the interpreter ends a daemon thread blocked in such a call
// with a forced unwind, which passes through a function body but ends the whole process when
// it starts inside a destructor.
PyObject* run_exchange(PyObject* /*module*/, const ModuleState& /*st*/, PyObject* opener, PyObject* request,
                       PyObject* timeout, PyObject* box, PyObject* done) {
  cpy::guard_ordinary(
      [&] {
        cpy::Ref open = cpy::getattr(opener, "open");
        cpy::Ref response = cpy::call_kw(open.get(), {request, timeout}, upload::names_tuple("timeout").get());
        cpy::Ref status = cpy::Ref::steal(PyObject_GetAttrString(response.get(), "status"));
        upload::close_keeping_error(response.get());
        if (!status) throw cpy::PyError{};
        cpy::check_status(PyDict_SetItemString(box, "status", status.get()));
      },
      [&](PyObject* error) { cpy::check_status(PyDict_SetItemString(box, "error", error)); });
  cpy::call_method(done, cpy::intern("set").get());
  Py_RETURN_NONE;
}

}  // namespace rg
