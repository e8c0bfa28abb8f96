// Logger bridge: messages go through the module's `log` (a Python logger), read from the
// module at the time of use, with fixed texts and %-style arguments.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/ref.hpp"

namespace rg::cpy {

enum class Level { debug, info, error };

// module.log.<level>(text, *args[, exc_info=exc]); a null `exc` attaches no traceback.
void log_message(PyObject* module, Level level, const char* text, std::initializer_list<PyObject*> args = {},
                 PyObject* exc = nullptr);

}  // namespace rg::cpy
