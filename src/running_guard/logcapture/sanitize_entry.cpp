// sanitize_log_text: redaction on the Python string's own storage, then the cap to the newest
// _MAX_LOG_CHARS code points.
#include <Python.h>

#include <algorithm>
#include <span>
#include <vector>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "logcapture/redaction.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::Ref;

// _MAX_LOG_CHARS as the module holds it now, as a count (negative counts as 0).
std::size_t max_log_chars(PyObject* module) {
  const Py_ssize_t limit = cpy::getattr_ssize(module, state_of(module).max_log_chars_const);
  return static_cast<std::size_t>(std::max<Py_ssize_t>(limit, 0));
}

// Redacts the `length` code units at `data` and returns the capped result as a new string.
template <class Char>
Ref sanitize_units(PyObject* module, const void* data, Py_ssize_t length) {
  std::vector<Char> storage;
  const std::span<const Char> redacted = logcapture::redact(
      std::span<const Char>(static_cast<const Char*>(data), static_cast<std::size_t>(length)), storage);
  const std::size_t keep = std::min(redacted.size(), max_log_chars(module));
  const Char* tail = redacted.data() + (redacted.size() - keep);
  // Finds the widest character kept, so the result is an ordinary (canonical) string.
  constexpr int kind = sizeof(Char) == 1   ? PyUnicode_1BYTE_KIND
                       : sizeof(Char) == 2 ? PyUnicode_2BYTE_KIND
                                           : PyUnicode_4BYTE_KIND;
  return check(PyUnicode_FromKindAndData(kind, tail, static_cast<Py_ssize_t>(keep)));
}

// The interpreter's wording for a non-text argument to a text pattern.
[[noreturn]] void not_text(PyObject* value) {
  if (PyObject_CheckBuffer(value)) cpy::raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
  PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(value)->tp_name);
  throw cpy::PyError{};
}

}  // namespace

PyObject* sanitize_log_text(PyObject* module, const ModuleState& st, PyObject* text) {
  // Absent or empty (any false value) reads as no text.
  if (!PyUnicode_Check(text)) {
    if (!cpy::truthy(text)) return Ref::borrow(st.empty_text).release();
    not_text(text);
  }
  cpy::check_status(PyUnicode_READY(text));
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length == 0) return Ref::borrow(st.empty_text).release();
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return sanitize_units<Py_UCS1>(module, data, length).release();
    case PyUnicode_2BYTE_KIND:
      return sanitize_units<Py_UCS2>(module, data, length).release();
    default:
      return sanitize_units<Py_UCS4>(module, data, length).release();
  }
}

}  // namespace rg
