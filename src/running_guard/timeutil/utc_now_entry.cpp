// _utcnow_iso(): the current UTC time as a 25-character time stamp text.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cpy/error.hpp"
#include "frame/members.gen.hpp"

namespace rg {

PyObject* utcnow_iso(PyObject* /*module*/, const ModuleState& /*st*/) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw cpy::PyError{};
  }
  std::tm utc{};
  if (gmtime_r(&now.tv_sec, &utc) == nullptr)
    cpy::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
  // The fraction of the second is dropped, never rounded: tv_nsec is not looked at.
  char text[80];
  const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", utc.tm_year + 1900,
                                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (length != 25) cpy::raise(PyExc_OverflowError, "year is out of range");
  return PyUnicode_FromStringAndSize(text, length);
}

}  // namespace rg
