// JSON text of Python objects, byte for byte as the interpreter's json.dumps(value,
// separators=(",", ":")) writes it: ASCII only, members in insertion order.
#pragma once

#include <Python.h>

#include "store/json_text.hpp"

namespace rg::store {

// Appends the JSON text of `value` to `out`. A value with no JSON form, a cycle or too deep
// a nesting raises the interpreter's TypeError, ValueError or RecursionError with json's wording
// (thrown as PyError); `out` then holds a partial text.
void write_json(PyObject* value, JsonText& out);

}  // namespace rg::store
