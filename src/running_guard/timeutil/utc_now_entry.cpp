// _utcnow_iso(): the current UTC time as a 25-character time stamp text.
#include <cstdint>
#include <cstdio>

#include "cpy/error.hpp"
#include "frame/members.gen.hpp"
#include "platform/py_os.hpp"

namespace rg {

PyObject* utcnow_iso(PyObject* /*module*/, const ModuleState& /*st*/) {
  std::int64_t now = 0;
  if (const platform::OsError error = platform::current_time(now)) platform::raise_os_error(error);
  platform::CivilTime utc{};
  if (!platform::utc_time(now, utc)) cpy::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
  // The fraction of the second is dropped, never rounded.
  char text[80];
  const int length = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", utc.year, utc.month,
                                   utc.day, utc.hour, utc.minute, utc.second);
  if (length != 25) cpy::raise(PyExc_OverflowError, "year is out of range");
  return PyUnicode_FromStringAndSize(text, length);
}

}  // namespace rg
