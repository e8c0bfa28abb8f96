// The usage report: the pending rows reduced to what the service receives, with the
// installation's identity fields.
#pragma once

#include <Python.h>

#include "cpy/ref.hpp"

namespace rg::upload {

// New report dict built from `copies` (a list of dict copies of the pending rows). The host
// calls go in this order: self._token_fields(), then after the entries self._machine_id(),
// self._app_version(), the platform query and the module's _local_tz_offset().
cpy::Ref build_usage_report(PyObject* module, PyObject* self, PyObject* copies);

}  // namespace rg::upload
