// The usage report: the pending rows reduced to what the service receives, with the
// installation's identity fields.
#pragma once

#include <Python.h>

#include <cstddef>

#include "cpy/ref.hpp"

namespace rg::upload {

// The session entry of one pending row (a dict copy): session_id, started_at, ended_at,
// duration_s, ended_cleanly[, log_text]. Empty when the row cannot be reported: an entry
// that cannot be built (a duration that is no number, say; the ordinary error is dropped) or
// whose id or time stamps are not text, which the service would refuse.
cpy::Ref session_entry_or_none(PyObject* module, PyObject* row);

// The bytes of the compact JSON text of `value` (what it adds to the report's plaintext).
std::size_t json_size(PyObject* value);

// New report dict around `entries` (a list of session entries). The host calls go in this
// order: self._token_fields(), self._machine_id(), self._app_version(), the platform query
// and the module's _local_tz_offset().
cpy::Ref build_usage_report(PyObject* module, PyObject* self, PyObject* entries);

}  // namespace rg::upload
