// _duration_s(started_at, ended_at): whole seconds from a row's start to its end.
#include <cstdint>
#include <optional>
#include <string>

#include "core/entry_points.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/ref.hpp"
#include "timeutil/time_stamp.hpp"

namespace rg {
namespace detail {
namespace {

using host::check;
using host::Ref;

// The code points of host text `text`.
std::u32string code_points(PyObject* text) {
  host::check_status(PyUnicode_READY(text));
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  std::u32string out(static_cast<std::size_t>(length), U'\0');
  for (Py_ssize_t i = 0; i < length; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
  return out;
}

// The instant of one argument: none for a false value or a text the reader rejects; a true
// value that is not text is the caller's error.
std::optional<std::int64_t> read_argument(PyObject* value, const char* name) {
  if (!host::truthy(value)) return std::nullopt;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "_duration_s() argument '%s' must be str or None, not %.200s", name,
                 Py_TYPE(value)->tp_name);
    throw host::HostError{};
  }
  return timeutil::read_time_stamp_us(code_points(value));
}

// int(interval / 10**6) with the host's own int division, so the rounding to a float (which
// decides the last second of intervals longer than about 540 years) is the host's.
long long whole_seconds(std::int64_t interval_us) {
  Ref interval = check(PyLong_FromLongLong(interval_us));
  Ref million = check(PyLong_FromLong(1'000'000));
  Ref seconds = check(PyNumber_TrueDivide(interval.get(), million.get()));
  const double value = PyFloat_AsDouble(seconds.get());
  host::check_no_error();
  return static_cast<long long>(value);  // toward zero; |value| < 1e12 fits
}

}  // namespace
}  // namespace detail

RG_ENTRY(duration_s) {
  (void)module;
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"started_at", "ended_at"};
    auto bound = host::bind("_duration_s", names, 2, args, nargs, kwnames);
    const std::optional<std::int64_t> start = detail::read_argument(bound[0], "started_at");
    const std::optional<std::int64_t> end = detail::read_argument(bound[1], "ended_at");
    if (!start || !end) return PyLong_FromLong(0);
    const long long seconds = detail::whole_seconds(*end - *start);
    return PyLong_FromLongLong(seconds > 0 ? seconds : 0);
  });
}

}  // namespace rg
