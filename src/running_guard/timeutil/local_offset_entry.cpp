// _local_tz_offset(): the UTC offset the local time-zone rules give for the current instant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cpy/error.hpp"
#include "frame/members.gen.hpp"
#include "platform/py_os.hpp"

namespace rg {
namespace {

// The interpreter refuses a UTC offset of a day or more: ValueError, worded as its timezone() does.
[[noreturn]] void raise_offset_out_of_range(long offset) {
  const long days = offset >= 0 ? offset / 86400 : -((-offset + 86399) / 86400);
  const long seconds = offset - days * 86400;
  char delta[96];
  if (seconds == 0) {
    std::snprintf(delta, sizeof delta, "datetime.timedelta(days=%ld)", days);
  } else {
    std::snprintf(delta, sizeof delta, "datetime.timedelta(days=%ld, seconds=%ld)", days, seconds);
  }
  PyErr_Format(PyExc_ValueError,
               "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not %s.",
               delta);
  throw cpy::PyError{};
}

}  // namespace

PyObject* local_tz_offset(PyObject* /*module*/, const ModuleState& /*st*/) {
  std::int64_t now = 0;
  if (const platform::OsError error = platform::current_time(now)) platform::raise_os_error(error);
  long offset = 0;
  if (const platform::OsError error = platform::local_utc_offset(now, offset)) platform::raise_os_error(error);
  if (offset <= -86400 || offset >= 86400) raise_offset_out_of_range(offset);
  // "%z" writes an offset with a seconds part as +HHMMSS; only +HHMM is given as +HH:MM.
  if (offset % 60 != 0) return PyUnicode_FromString("UTC");
  const long minutes = std::labs(offset) / 60;
  char text[32];
  const int length =
      std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return PyUnicode_FromStringAndSize(text, length);
}

}  // namespace rg
