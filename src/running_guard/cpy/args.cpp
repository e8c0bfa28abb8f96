/*
 * Sorts the arguments of a vectorcall into one slot per parameter name and reports bad calls as
 * TypeError, worded like the interpreter's own. Positional values fill the slots first, keywords
 * follow, and required slots are checked last. Each failure sets the Python error and then throws
 * PyError, so callers must catch it before returning to the interpreter. The slots hold borrowed
 * references, and an optional argument that was not given stays null.
 */
#include "cpy/args.hpp"

#include <string>

namespace rg::cpy {
namespace {

[[noreturn]] void type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PyError{};
}

std::string plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// With two required of three parameters and four values given, the text reads "f() takes from 2 to
// 3 positional arguments but 4 were given".
[[noreturn]] void too_many_positional(const char* qualname, std::size_t count, std::size_t required, Py_ssize_t given) {
  std::string message = std::string(qualname) + "() takes ";
  if (required == count) {
    message += std::to_string(count) + " positional " + plural(count, "argument", "arguments");
  } else {
    message += "from " + std::to_string(required) + " to " + std::to_string(count) + " positional arguments";
  }
  message += " but " + std::to_string(given) + " " + (given == 1 ? "was" : "were") + " given";
  type_error(message);
}

[[noreturn]] void missing(const char* qualname, const char* const* names, std::size_t required, PyObject** out) {
  std::size_t n_missing = 0;
  for (std::size_t i = 0; i < required; ++i) n_missing += out[i] == nullptr;
  std::string list;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] != nullptr) continue;
    ++seen;
    // Gives "'a' and 'b'" for two names and "'a', 'b', and 'c'" for three.
    if (seen > 1) list += (seen == n_missing) ? (n_missing > 2 ? ", and " : " and ") : ", ";
    list += std::string("'") + names[i] + "'";
  }
  type_error(std::string(qualname) + "() missing " + std::to_string(n_missing) + " required positional " +
             plural(n_missing, "argument", "arguments") + ": " + list);
}

}  // namespace

void bind_args(const char* qualname, const char* const* names, std::size_t count, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (static_cast<std::size_t>(nargs) > count) too_many_positional(qualname, count, required, nargs);
  // Writes every slot, so `out` may start uninitialised and null reliably means not given.
  for (std::size_t i = 0; i < count; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) type_error(std::string(qualname) + "() keywords must be strings");
    // Whole names, as the interpreter compares them: "text\0junk" is not "text".
    std::size_t slot = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname, key);
      throw PyError{};
    }
    // Already filled, either by position or by an earlier keyword.
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname, key);
      throw PyError{};
    }
    // Keyword values follow the positional ones: with nargs = 1, the first keyword's value is
    // args[1].
    out[slot] = args[nargs + k];
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) missing(qualname, names, required, out);
  }
}

}  // namespace rg::cpy
