// The upload's HTTP exchange through the interpreter's urllib.request.
#pragma once

#include <Python.h>

#include "cpy/ref.hpp"

namespace rg::upload {

// POSTs `envelope` as UTF-8 JSON to `url` with `headers` (a dict, sent in its order) and
// returns the response's status code (new reference). Redirects are never followed: a 3xx
// comes back as its status. The whole exchange, from connecting (name resolution included)
// to the status, is bounded by `timeout` seconds; at the deadline it is abandoned with
// TimeoutError and a late answer is ignored. The interpreter stays free while it waits.
cpy::Ref post_envelope(PyObject* module, PyObject* urllib_request, PyObject* url, PyObject* headers, PyObject* envelope,
                       PyObject* timeout);

}  // namespace rg::upload
