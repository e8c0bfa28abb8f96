/*
 * Copies a str into 32-bit code points, trims them by index and builds a new str from the rest.
 */
#include "text/code_points.hpp"

#include "text/char_classes.hpp"

namespace rg::text {

std::u32string code_points(PyObject* text) {
  // Kind and data may be read only once the str is ready.
  cpy::check_status(PyUnicode_READY(text));
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  std::u32string points(static_cast<std::size_t>(length), U'\0');
  for (Py_ssize_t i = 0; i < length; ++i) points[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
  return points;
}

cpy::Ref to_text(const std::u32string& points) {
  // Python narrows the new str's storage to fit its largest code point.
  return cpy::check(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(), static_cast<Py_ssize_t>(points.size())));
}

std::u32string strip(const std::u32string& points) {
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && is_space(points[begin])) ++begin;
  while (end > begin && is_space(points[end - 1])) --end;
  // For all-space input begin equals size, which substr accepts, giving an empty string.
  return points.substr(begin, end - begin);
}

cpy::Ref strip_text(PyObject* text) { return to_text(strip(code_points(text))); }

}  // namespace rg::text
