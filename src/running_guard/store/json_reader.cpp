#include "store/json_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "host/error.hpp"
#include "store/byte_scan.hpp"
#include "store/nesting.hpp"
#include "store/utf8_text.hpp"

namespace rg::store {
namespace detail {
namespace {

// Thrown on text that json.loads refuses; caught by JsonReader::read.
struct NotJson {};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of a hex digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of four hex digits at `p`; throws NotJson if any is not a hex digit.
Py_UCS4 hex_unit(const char* p) {
  Py_UCS4 unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) throw NotJson{};
    unit = (unit << 4) | static_cast<Py_UCS4>(digit);
  }
  return unit;
}

// Whether the eight bytes of `word` are plain string content: printable ASCII or DEL, no
// quote, no backslash.
bool all_plain_string_bytes(std::uint64_t word) {
  return (any_byte_below(word, 0x20) | (word & kHighBits) | any_byte_equal(word, '"') |
          any_byte_equal(word, '\\')) == 0;
}

bool is_plain_string_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// New str holding `count` ASCII bytes.
host::Ref ascii_text(const char* bytes, std::size_t count) {
  host::Ref str = host::check(PyUnicode_New(static_cast<Py_ssize_t>(count), 127));
  std::memcpy(PyUnicode_1BYTE_DATA(str.get()), bytes, count);
  return str;
}

// New str of the code points, in the narrowest kind that holds `max_char`.
template <class Unit>
void narrow_into(PyObject* str, const std::vector<Py_UCS4>& code_points) {
  std::copy(code_points.begin(), code_points.end(), static_cast<Unit*>(PyUnicode_DATA(str)));
}
host::Ref text_of(const std::vector<Py_UCS4>& code_points, Py_UCS4 max_char) {
  host::Ref str = host::check(PyUnicode_New(static_cast<Py_ssize_t>(code_points.size()), max_char));
  switch (PyUnicode_KIND(str.get())) {
    case PyUnicode_1BYTE_KIND:
      narrow_into<Py_UCS1>(str.get(), code_points);
      break;
    case PyUnicode_2BYTE_KIND:
      narrow_into<Py_UCS2>(str.get(), code_points);
      break;
    default:
      narrow_into<Py_UCS4>(str.get(), code_points);
      break;
  }
  return str;
}

// An integer's text: small ones directly, long ones through the host (its digit limit applies).
host::Ref integer_of(const char* begin, const char* end) {
  const bool negative = *begin == '-';
  const char* digits = negative ? begin + 1 : begin;
  if (end - digits <= std::numeric_limits<long long>::digits10) {
    long long magnitude = 0;
    for (const char* p = digits; p < end; ++p) magnitude = magnitude * 10 + (*p - '0');
    return host::check(PyLong_FromLongLong(negative ? -magnitude : magnitude));
  }
  const std::string text(begin, end);
  return host::check(PyLong_FromString(text.c_str(), nullptr, 10));
}

// A real number's text, read by the host's own float() routine.
host::Ref real_of(const char* begin, const char* end) {
  const std::string text(begin, end);
  const double x = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
  if (x == -1.0 && PyErr_Occurred() != nullptr) throw host::HostError{};
  return host::check(PyFloat_FromDouble(x));
}

}  // namespace
}  // namespace detail

using detail::NotJson;
using host::check;
using host::Ref;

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
  } catch (const host::HostError&) {
    // json.loads raises these for its digit limit and for nesting too deep: not JSON here.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError)) throw;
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
    if (p_ == end_ || *p_ != '"') throw NotJson{};
    Ref key = text();
    skip_white_space();
    expect(':');
    skip_white_space();
    Ref member = value();
    host::check_status(PyDict_SetItem(dict.get(), key.get(), member.get()));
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
    Ref item = value();
    host::check_status(PyList_Append(list.get(), item.get()));
    skip_white_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return list;
    }
    expect(',');
    skip_white_space();
  }
}

// A string at the opening quote. Plain ASCII without escapes is copied in one step; anything
// else is decoded code point by code point.
Ref JsonReader::text() {
  const char* const start = ++p_;
  while (end_ - p_ >= 8 && detail::all_plain_string_bytes(detail::load_word(p_))) p_ += 8;
  while (p_ < end_ && detail::is_plain_string_byte(static_cast<unsigned char>(*p_))) ++p_;
  if (p_ < end_ && *p_ == '"') {
    Ref str = detail::ascii_text(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return str;
  }
  return escaped_text(start);
}

Ref JsonReader::escaped_text(const char* start) {
  decoded_.clear();
  Py_UCS4 max_char = 0;
  p_ = start;
  while (true) {
    // Copy the plain run before the next quote, backslash or non-ASCII byte.
    const char* run = p_;
    while (end_ - p_ >= 8 && detail::all_plain_string_bytes(detail::load_word(p_))) p_ += 8;
    while (p_ < end_ && detail::is_plain_string_byte(static_cast<unsigned char>(*p_))) ++p_;
    if (p_ > run) {
      decoded_.insert(decoded_.end(), reinterpret_cast<const unsigned char*>(run),
                      reinterpret_cast<const unsigned char*>(p_));
      max_char = std::max<Py_UCS4>(max_char, 0x7F);
    }
    if (p_ == end_) throw NotJson{};  // unterminated
    const auto c = static_cast<unsigned char>(*p_);
    Py_UCS4 code_point = 0;
    if (c == '"') {
      ++p_;
      return detail::text_of(decoded_, max_char);
    }
    if (c == '\\') {
      code_point = escape();
    } else if (c < 0x20) {
      throw NotJson{};  // raw control characters are refused
    } else {
      int length = 0;
      code_point = decode_utf8(reinterpret_cast<const unsigned char*>(p_), length);
      p_ += length;
    }
    decoded_.push_back(code_point);
    max_char = std::max(max_char, code_point);
  }
}

// One escape at the backslash. A high surrogate escape followed by a low one joins them into
// one code point; a lone surrogate stays as it is.
Py_UCS4 JsonReader::escape() {
  if (end_ - p_ < 2) throw NotJson{};
  const char kind = p_[1];
  p_ += 2;
  switch (kind) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: throw NotJson{};
  }
  if (end_ - p_ < 4) throw NotJson{};
  const Py_UCS4 unit = detail::hex_unit(p_);
  p_ += 4;
  if (Py_UNICODE_IS_HIGH_SURROGATE(unit) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
    const Py_UCS4 low = detail::hex_unit(p_ + 2);
    if (Py_UNICODE_IS_LOW_SURROGATE(low)) {
      p_ += 6;
      return Py_UNICODE_JOIN_SURROGATES(unit, low);
    }
  }
  return unit;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a fraction or exponent that does not
// complete is left unread (so the text after it then refuses the line).
Ref JsonReader::number() {
  const char* const start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_) throw NotJson{};
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && detail::is_digit(*p_)) ++p_;
  } else {
    throw NotJson{};
  }
  bool is_real = false;
  if (end_ - p_ > 1 && *p_ == '.' && detail::is_digit(p_[1])) {
    is_real = true;
    p_ += 2;
    while (p_ < end_ && detail::is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    const char* q = p_ + 1;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q < end_ && detail::is_digit(*q)) {
      while (q < end_ && detail::is_digit(*q)) ++q;
      is_real = true;
      p_ = q;
    }
  }
  return is_real ? detail::real_of(start, p_) : detail::integer_of(start, p_);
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
  if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) throw NotJson{};
  p_ += length;
}

}  // namespace rg::store
