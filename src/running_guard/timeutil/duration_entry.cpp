// _duration_s(started_at, ended_at): whole seconds from a row's start to its end.
#include <cstdint>
#include <optional>
#include <string>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/ref.hpp"
#include "frame/members.gen.hpp"
#include "text/code_points.hpp"
#include "timeutil/time_stamp.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::Ref;

// The instant of one argument: none for a false value or a text the reader rejects; a true
// value that is not text is the caller's error.
std::optional<std::int64_t> read_argument(PyObject* value, const char* name) {
  if (!cpy::truthy(value)) return std::nullopt;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "_duration_s() argument '%s' must be str or None, not %.200s", name,
                 Py_TYPE(value)->tp_name);
    throw cpy::PyError{};
  }
  return timeutil::read_time_stamp_us(text::code_points(value));
}

// int(interval / 10**6) with the interpreter's own int division, so the rounding to a float (which
// decides the last second of intervals longer than about 540 years) is the interpreter's.
long long whole_seconds(std::int64_t interval_us) {
  Ref interval = check(PyLong_FromLongLong(interval_us));
  Ref million = check(PyLong_FromLong(1'000'000));
  Ref seconds = check(PyNumber_TrueDivide(interval.get(), million.get()));
  const double value = PyFloat_AsDouble(seconds.get());
  cpy::check_no_error();
  return static_cast<long long>(value);  // toward zero; |value| < 1e12 fits
}

}  // namespace

PyObject* duration_s(PyObject* /*module*/, const ModuleState& /*st*/, PyObject* started_at, PyObject* ended_at) {
  const std::optional<std::int64_t> start = read_argument(started_at, "started_at");
  const std::optional<std::int64_t> end = read_argument(ended_at, "ended_at");
  if (!start || !end) return PyLong_FromLong(0);
  const long long seconds = whole_seconds(*end - *start);
  return PyLong_FromLongLong(seconds > 0 ? seconds : 0);
}

}  // namespace rg
