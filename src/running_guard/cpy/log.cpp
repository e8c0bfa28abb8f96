/*
 * Looks the level's method up on the module's logger at each call and invokes it by vectorcall,
 * the text ahead of the arguments.
 */
#include "cpy/log.hpp"

#include <vector>

namespace rg::cpy {

void log_message(PyObject* module, Level level, const char* text, std::initializer_list<PyObject*> args,
                 PyObject* exc) {
  Ref logger = getattr(module, "log");
  const char* method_name = level == Level::debug ? "debug" : level == Level::info ? "info" : "error";
  Ref method = getattr(logger.get(), method_name);
  Ref message = check(PyUnicode_FromString(text));
  // Holds borrowed pointers only; `message` and the caller keep the objects alive through the
  // call.
  std::vector<PyObject*> call_args;
  call_args.reserve(args.size() + 2);
  call_args.push_back(message.get());
  call_args.insert(call_args.end(), args.begin(), args.end());
  if (exc == nullptr) {
    check(PyObject_Vectorcall(method.get(), call_args.data(), call_args.size(), nullptr));
    return;
  }
  Ref kwnames = check(Py_BuildValue("(s)", "exc_info"));
  // Counted before `exc` goes in, since vectorcall's count excludes keyword values: two args give
  // 3 here, with 4 in the array.
  const size_t nargs = call_args.size();
  call_args.push_back(exc);
  check(PyObject_Vectorcall(method.get(), call_args.data(), nargs, kwnames.get()));
}

}  // namespace rg::cpy
