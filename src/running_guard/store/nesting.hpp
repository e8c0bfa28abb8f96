// Container nesting in the JSON codec: each level goes through the host's own recursion
// check (its limit, its RecursionError and wording), and a fixed cap keeps the C stack safe
// when the host's limit has been raised far beyond its default.
#pragma once

#include <Python.h>

#include "host/error.hpp"
#include "host/thread_state.hpp"

namespace rg::store::detail {

// Deepest nesting the codec follows whatever the host's recursion limit says.
constexpr int kMaxNesting = 5000;

// Holds one level of nesting for its lifetime; construction throws HostError (RecursionError
// set) past either limit. `where` completes the message, as in " while encoding a JSON object".
class NestingLevel {
 public:
  NestingLevel(int& depth, const char* where) : depth_(depth) {
    if (depth_ >= kMaxNesting) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      throw host::HostError{};
    }
    if (Py_EnterRecursiveCall(where) != 0) throw host::HostError{};
    ++depth_;
  }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  ~NestingLevel() {
    --depth_;
    if (host::may_call_interpreter()) Py_LeaveRecursiveCall();
  }

 private:
  int& depth_;
};

}  // namespace rg::store::detail
