// Container nesting in the JSON codec: each level goes through the interpreter's own recursion
// check (its limit, its RecursionError and wording), and a fixed cap keeps the C stack safe
// when the interpreter's limit has been raised far beyond its default.
#pragma once

#include <Python.h>

#include "cpy/error.hpp"
#include "cpy/thread_state.hpp"

namespace rg::store::detail {

// Deepest nesting the codec follows whatever the interpreter's recursion limit says.
constexpr int kMaxNesting = 5000;

// Holds one level of nesting for its lifetime; construction throws PyError (RecursionError
// set) past either limit. `where` completes the message, as in " while encoding a JSON object".
class NestingLevel {
 public:
  NestingLevel(int& depth, const char* where) : depth_(depth) {
    if (depth_ >= kMaxNesting) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      throw cpy::PyError{};
    }
    if (Py_EnterRecursiveCall(where) != 0) throw cpy::PyError{};
    ++depth_;
  }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  ~NestingLevel() {
    --depth_;
    if (cpy::may_call_interpreter()) Py_LeaveRecursiveCall();
  }

 private:
  int& depth_;
};

}  // namespace rg::store::detail
