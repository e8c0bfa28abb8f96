// The usage service's address, derived from the validation service's address.
#include <string>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "frame/members.gen.hpp"
#include "text/code_points.hpp"

namespace rg {
namespace {

// Every occurrence of `from` in `text` replaced by `to`, scanning left to right (str.replace).
std::u32string replace_all(const std::u32string& text, const std::u32string& from, const std::u32string& to) {
  std::u32string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::u32string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  return out.append(text, start, std::u32string::npos);
}

// An address of scheme and host alone: "://" present and no "/" after it.
bool is_scheme_and_host_only(const std::u32string& url) {
  const std::size_t separator = url.find(U"://");
  return separator != std::u32string::npos && url.find(U'/', separator + 3) == std::u32string::npos;
}

// The usage URL for a stripped validation URL.
std::u32string derive_usage_url(const std::u32string& url) {
  if (url.find(U"/api/validate") != std::u32string::npos) return replace_all(url, U"/api/validate", U"/api/usage");
  if (!url.empty() && url.back() == U'/') return url + U"api/usage";
  if (url.empty()) return url;
  if (is_scheme_and_host_only(url)) return url + U"/api/usage";
  const std::size_t last_slash = url.rfind(U'/');
  const std::u32string base = last_slash == std::u32string::npos ? url : url.substr(0, last_slash);
  return base + U"/api/usage";
}

}  // namespace

// _usage_url(validate_url) -> str. A false value reads as ""; other non-text refuses as the
// interpreter's `.strip()` would.
PyObject* usage_url(PyObject* /*module*/, const ModuleState& /*st*/, PyObject* validate_url) {
  if (!cpy::truthy(validate_url)) return PyUnicode_FromString("");
  if (!PyUnicode_Check(validate_url)) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'strip'", Py_TYPE(validate_url)->tp_name);
    throw cpy::PyError{};
  }
  const std::u32string url = text::strip(text::code_points(validate_url));
  return text::to_text(derive_usage_url(url)).release();
}

}  // namespace rg
