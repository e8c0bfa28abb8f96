#include "store/json_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/ref.hpp"
#include "store/nesting.hpp"

namespace rg::store {
namespace {

using cpy::check;
using cpy::PyError;
using cpy::Ref;
using detail::NestingLevel;

struct HostMemFree {
  void operator()(char* text) const {
    if (cpy::may_call_interpreter()) PyMem_Free(text);
  }
};

constexpr const char kEncodingWhere[] = " while encoding a JSON object";

// Walks one value depth first, as json's C encoder does, writing into the buffer.
class JsonWriter {
 public:
  explicit JsonWriter(JsonText& text) : text_(text), out_(text.bytes()) {}

  void value(PyObject* obj);

 private:
  void text(PyObject* str);
  void integer(PyObject* obj);
  void real(double x);
  void array(PyObject* seq);
  void object(PyObject* dict);
  void key(PyObject* obj);
  [[noreturn]] void not_serializable(PyObject* obj);

  // Marks a non-empty container as open for its lifetime; one already open is a cycle.
  class OpenContainer {
   public:
    OpenContainer(std::vector<PyObject*>& open, PyObject* container) : open_(open) {
      if (std::find(open.begin(), open.end(), container) != open.end()) {
        cpy::raise(PyExc_ValueError, "Circular reference detected");
      }
      open.push_back(container);
    }
    OpenContainer(const OpenContainer&) = delete;
    OpenContainer& operator=(const OpenContainer&) = delete;
    ~OpenContainer() { open_.pop_back(); }

   private:
    std::vector<PyObject*>& open_;
  };

  JsonText& text_;
  OutputBuffer& out_;            // the bytes of `text_`
  std::vector<PyObject*> open_;  // the containers being written, outermost first
  int depth_ = 0;
};

// The order of the tests is json's: exact singletons, then str, int, float, list or tuple,
// dict (subclasses included), and anything else has no JSON form.
void JsonWriter::value(PyObject* obj) {
  if (obj == Py_None) return out_.append("null", 4);
  if (obj == Py_True) return out_.append("true", 4);
  if (obj == Py_False) return out_.append("false", 5);
  if (PyUnicode_Check(obj)) return text(obj);
  if (PyLong_Check(obj)) return integer(obj);
  if (PyFloat_Check(obj)) return real(PyFloat_AS_DOUBLE(obj));
  if (PyList_Check(obj) || PyTuple_Check(obj)) return array(obj);
  if (PyDict_Check(obj)) return object(obj);
  not_serializable(obj);
}

void JsonWriter::text(PyObject* str) {
  if (PyUnicode_READY(str) < 0) throw PyError{};
  text_.append_text(str);
}

// int.__repr__: plain decimal; values beyond 64 bits go through the interpreter, whose digit
// limit then raises its ValueError.
void JsonWriter::integer(PyObject* obj) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (small == -1 && PyErr_Occurred() != nullptr) throw PyError{};
    constexpr std::size_t kMaxDigits = 20;  // "-9223372036854775808"
    char* out = out_.reserve(kMaxDigits);
    out_.advance_to(std::to_chars(out, out + kMaxDigits, small).ptr);
    return;
  }
  Ref repr = check(PyLong_Type.tp_repr(obj));
  Py_ssize_t length = 0;
  const char* digits = PyUnicode_AsUTF8AndSize(repr.get(), &length);
  if (digits == nullptr) throw PyError{};
  out_.append(digits, static_cast<std::size_t>(length));
}

// float.__repr__ for finite values (the interpreter's own routine), json's words for the others.
void JsonWriter::real(double x) {
  if (std::isnan(x)) return out_.append("NaN", 3);
  if (std::isinf(x)) return x > 0 ? out_.append("Infinity", 8) : out_.append("-Infinity", 9);
  std::unique_ptr<char, HostMemFree> repr(PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr));
  if (!repr) throw PyError{};
  out_.append(repr.get(), std::strlen(repr.get()));
}

// Lists and tuples, subclasses through their own iteration (as PySequence_Fast gives them).
void JsonWriter::array(PyObject* seq) {
  NestingLevel level(depth_, kEncodingWhere);
  Ref items = check(PySequence_Fast(seq, "_iterencode_list needs a sequence"));
  if (PySequence_Fast_GET_SIZE(items.get()) == 0) return out_.append("[]", 2);
  OpenContainer open(open_, seq);
  out_.push('[');
  // The size is read again each step: a list can change while its items are written.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    if (i > 0) out_.push(',');
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    value(item.get());
  }
  out_.push(']');
}

// Dicts through their items() (the dict's own storage decides emptiness, as in json).
void JsonWriter::object(PyObject* dict) {
  NestingLevel level(depth_, kEncodingWhere);
  if (PyDict_GET_SIZE(dict) == 0) return out_.append("{}", 2);
  OpenContainer open(open_, dict);
  Ref items = check(PyMapping_Items(dict));
  assert(PyList_Check(items.get()) && "PyMapping_Items gives a list");
  out_.push('{');
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    // Held while written: a member's own items() is host code, which can reach `items`
    // (gc.get_referrers) and empty it.
    Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
      cpy::raise(PyExc_ValueError, "items must return 2-tuples");
    }
    if (i > 0) out_.push(',');
    key(PyTuple_GET_ITEM(item.get(), 0));
    out_.push(':');
    value(PyTuple_GET_ITEM(item.get(), 1));
  }
  out_.push('}');
}

// Member names: text as is; float, bool, None and int keys as json converts them.
void JsonWriter::key(PyObject* obj) {
  if (PyUnicode_Check(obj)) return text(obj);
  if (PyFloat_Check(obj)) {
    out_.push('"');
    real(PyFloat_AS_DOUBLE(obj));
    return out_.push('"');
  }
  if (obj == Py_True) return out_.append("\"true\"", 6);
  if (obj == Py_False) return out_.append("\"false\"", 7);
  if (obj == Py_None) return out_.append("\"null\"", 6);
  if (PyLong_Check(obj)) {
    out_.push('"');
    integer(obj);
    return out_.push('"');
  }
  PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(obj)->tp_name);
  throw PyError{};
}

// JSONEncoder.default's refusal, naming o.__class__.__name__.
void JsonWriter::not_serializable(PyObject* obj) {
  Ref cls = cpy::getattr(obj, "__class__");
  Ref name = cpy::getattr(cls.get(), "__name__");
  PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name.get());
  throw PyError{};
}

}  // namespace

void write_json(PyObject* value, JsonText& out) { JsonWriter(out).value(value); }

}  // namespace rg::store
