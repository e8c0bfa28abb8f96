/*
 * Parses one JSON text into Python objects by recursive descent, with a single cursor that every
 * method moves forward. The first character of a value picks its method, and containers call back
 * into the same dispatch for their members, so Python objects are built as the text is read.
 * Syntax errors travel up as a C++ exception and Python failures as another; the entry point turns
 * the first kind, and some of the second, into an empty handle. Methods that read a quoted string,
 * a container or a number expect the cursor on its first character, and leave it just past what
 * they took.
 */
#include "store/json_reader.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "cpy/error.hpp"
#include "store/nesting.hpp"
#include "store/not_json.hpp"

namespace rg::store {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An integer's text: small ones directly, long ones through the interpreter (its digit limit applies).
cpy::Ref integer_of(const char* begin, const char* end) {
  const bool negative = *begin == '-';
  const char* digits = negative ? begin + 1 : begin;
  // digits10 is 18 for a 64-bit long long: eighteen nines stay below its maximum of about 9.22e18,
  // so neither the sum nor the negation can overflow. A 19-digit number takes the slower way even
  // if it would fit.
  if (end - digits <= std::numeric_limits<long long>::digits10) {
    long long magnitude = 0;
    for (const char* p = digits; p < end; ++p) magnitude = magnitude * 10 + (*p - '0');
    return cpy::check(PyLong_FromLongLong(negative ? -magnitude : magnitude));
  }
  const std::string text(begin, end);
  return cpy::check(PyLong_FromString(text.c_str(), nullptr, 10));
}

// A real number's text, read by the interpreter's own float() routine.
cpy::Ref real_of(const char* begin, const char* end) {
  const std::string text(begin, end);
  const double x = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
  // -1.0 is also a valid result, so only the pending exception tells a failure. With no overflow
  // exception passed, 1e999 becomes infinity instead of an error.
  if (x == -1.0 && PyErr_Occurred() != nullptr) throw cpy::PyError{};
  return cpy::check(PyFloat_FromDouble(x));
}

}  // namespace

using cpy::check;
using cpy::Ref;
using detail::NotJson;

Ref JsonReader::read(const char* begin, const char* end) {
  p_ = begin;
  end_ = end;
  depth_ = 0;
  try {
    skip_white_space();
    Ref result = value();
    skip_white_space();
    if (p_ != end_) return {};
    return result;
  } catch (const NotJson&) {
    return {};
  } catch (const cpy::PyError&) {
    // json.loads raises these for its digit limit and for nesting too deep: not JSON here.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError)) throw;
    // An empty handle must not leave a Python exception pending for the caller.
    PyErr_Clear();
    return {};
  }
}

Ref JsonReader::value() {
  if (p_ == end_) throw NotJson{};
  switch (*p_) {
    case '"':
      return text();
    case '{':
      return object();
    case '[':
      return array();
    case 'n':
      expect_word("null", 4);
      return Ref::borrow(Py_None);
    case 't':
      expect_word("true", 4);
      return Ref::borrow(Py_True);
    case 'f':
      expect_word("false", 5);
      return Ref::borrow(Py_False);
    case 'N':
      expect_word("NaN", 3);
      return check(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
    case 'I':
      expect_word("Infinity", 8);
      return check(PyFloat_FromDouble(std::numeric_limits<double>::infinity()));
    case '-':
      if (end_ - p_ > 1 && p_[1] == 'I') {
        expect_word("-Infinity", 9);
        return check(PyFloat_FromDouble(-std::numeric_limits<double>::infinity()));
      }
      return number();
    default:
      // Also takes characters that start no value, which number() refuses.
      return number();
  }
}

Ref JsonReader::object() {
  detail::NestingLevel level(depth_, " while decoding a JSON object from a unicode string");
  ++p_;
  Ref dict = check(PyDict_New());
  skip_white_space();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return dict;
  }
  while (true) {
    // Checked again after each comma, so {"a":1,} is refused at the closing brace.
    if (p_ == end_ || *p_ != '"') throw NotJson{};
    Ref key = text();
    skip_white_space();
    expect(':');
    skip_white_space();
    Ref member = value();
    cpy::check_status(PyDict_SetItem(dict.get(), key.get(), member.get()));
    skip_white_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return dict;
    }
    expect(',');
    skip_white_space();
  }
}

Ref JsonReader::array() {
  detail::NestingLevel level(depth_, " while decoding a JSON array from a unicode string");
  ++p_;
  Ref list = check(PyList_New(0));
  skip_white_space();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    return list;
  }
  while (true) {
    // In [1,] this call meets the bracket after the comma, and number() throws.
    Ref item = value();
    cpy::check_status(PyList_Append(list.get(), item.get()));
    skip_white_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return list;
    }
    expect(',');
    skip_white_space();
  }
}

// A string at the opening quote.
Ref JsonReader::text() {
  ++p_;
  return strings_.read(p_, end_);
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a fraction or exponent that does not
// complete is left unread (so the text after it then refuses the line).
Ref JsonReader::number() {
  const char* const start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_) throw NotJson{};
  // A leading zero ends the integer part: 01 yields 0 and leaves the 1, which the caller refuses.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    throw NotJson{};
  }
  bool is_real = false;
  if (end_ - p_ > 1 && *p_ == '.' && is_digit(p_[1])) {
    is_real = true;
    p_ += 2;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    // Looks ahead with a second pointer, so 1e+ leaves the cursor on the e.
    const char* q = p_ + 1;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q < end_ && is_digit(*q)) {
      while (q < end_ && is_digit(*q)) ++q;
      is_real = true;
      p_ = q;
    }
  }
  return is_real ? real_of(start, p_) : integer_of(start, p_);
}

// JSON white space only: space, tab, line feed, carriage return.
void JsonReader::skip_white_space() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

void JsonReader::expect(char c) {
  if (p_ == end_ || *p_ != c) throw NotJson{};
  ++p_;
}

void JsonReader::expect_word(const char* word, std::size_t length) {
  // The length is compared first, so memcmp stays inside the text.
  if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) throw NotJson{};
  p_ += length;
}

}  // namespace rg::store
