/*
 * Pulls items from an iterator one at a time and turns a wrong count or a non-iterable into the
 * error Python's own unpacking raises.
 */
#include "upload/pair.hpp"

#include "cpy/error.hpp"

namespace rg::upload {
namespace {

// Next item of `iterator`, or null at its end; errors propagate.
cpy::Ref next_item(PyObject* iterator) {
  PyObject* item = PyIter_Next(iterator);
  if (item == nullptr) cpy::check_no_error();
  return cpy::Ref::steal(item);
}

}  // namespace

Pair unpack_pair(PyObject* value) {
  PyObject* raw_iterator = PyObject_GetIter(value);
  if (raw_iterator == nullptr) {
    // Only TypeError is reworded, so an int gives "cannot unpack non-iterable int object"; another
    // error from `__iter__` passes unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw cpy::PyError{};
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    throw cpy::PyError{};
  }
  cpy::Ref iterator = cpy::Ref::steal(raw_iterator);
  Pair pair;
  pair.first = next_item(iterator.get());
  if (pair.first) pair.second = next_item(iterator.get());
  if (!pair.second) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", pair.first ? 1 : 0);
    throw cpy::PyError{};
  }
  // Asks for one item past the pair and no more, so an endless iterator is refused too.
  if (next_item(iterator.get())) cpy::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return pair;
}

}  // namespace rg::upload
