// _utcnow_iso(): the current UTC time as a 25-character time stamp text.
#include <cstdint>
#include <cstdio>

#include "core/entry_points.hpp"
#include "host/args.hpp"
#include "host/error.hpp"
#include "platform/host_os.hpp"

namespace rg {

RG_ENTRY(utcnow_iso) {
  (void)module;
  (void)args;
  return host::entry([&]() -> PyObject* {
    host::bind_none("_utcnow_iso", nargs, kwnames);
    std::int64_t now = 0;
    if (const platform::OsError error = platform::current_time(now)) platform::raise_os_error(error);
    platform::CivilTime utc{};
    if (!platform::utc_time(now, utc)) host::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
    // The fraction of the second is dropped, never rounded.
    char text[80];
    const int length = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", utc.year, utc.month,
                                     utc.day, utc.hour, utc.minute, utc.second);
    if (length != 25) host::raise(PyExc_OverflowError, "year is out of range");
    return PyUnicode_FromStringAndSize(text, length);
  });
}

}  // namespace rg
