#include "store/json_string.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "cpy/error.hpp"
#include "store/not_json.hpp"
#include "text/byte_scan.hpp"
#include "text/utf8_text.hpp"

namespace rg::store {
namespace {

using detail::NotJson;
using text::detail::find_first;
using text::detail::StringStop;

// Value of each byte as a hex digit, or -1.
constexpr std::array<int, 256> make_hex_values() {
  std::array<int, 256> table{};
  for (auto& value : table) value = -1;
  for (int c = '0'; c <= '9'; ++c) table[c] = c - '0';
  for (int c = 'a'; c <= 'f'; ++c) table[c] = c - 'a' + 10;
  for (int c = 'A'; c <= 'F'; ++c) table[c] = c - 'A' + 10;
  return table;
}
constexpr std::array<int, 256> kHexValues = make_hex_values();

// The code unit of the four hex digits at `p`; throws NotJson if any is not a hex digit.
inline Py_UCS4 hex_unit(const char* p) {
  const int a = kHexValues[static_cast<unsigned char>(p[0])];
  const int b = kHexValues[static_cast<unsigned char>(p[1])];
  const int c = kHexValues[static_cast<unsigned char>(p[2])];
  const int d = kHexValues[static_cast<unsigned char>(p[3])];
  if ((a | b | c | d) < 0) throw NotJson{};
  return static_cast<Py_UCS4>((a << 12) | (b << 8) | (c << 4) | d);
}

// One decoded character and where the text goes on.
struct Decoded {
  Py_UCS4 code_point;
  const char* next;
};

// The escape at the backslash `p`.
inline Decoded read_escape(const char* p, const char* end) {
  if (end - p < 2) throw NotJson{};
  if (p[1] == 'u') {
    if (end - p < 6) throw NotJson{};
    const Py_UCS4 unit = hex_unit(p + 2);
    p += 6;
    if (Py_UNICODE_IS_HIGH_SURROGATE(unit) && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const Py_UCS4 low = hex_unit(p + 2);
      if (Py_UNICODE_IS_LOW_SURROGATE(low)) return {Py_UNICODE_JOIN_SURROGATES(unit, low), p + 6};
    }
    return {unit, p};
  }
  switch (p[1]) {
    case '"':
      return {'"', p + 2};
    case '\\':
      return {'\\', p + 2};
    case '/':
      return {'/', p + 2};
    case 'b':
      return {'\b', p + 2};
    case 'f':
      return {'\f', p + 2};
    case 'n':
      return {'\n', p + 2};
    case 'r':
      return {'\r', p + 2};
    case 't':
      return {'\t', p + 2};
    default:
      throw NotJson{};
  }
}

// The end of the plain ASCII run that starts at `p`.
inline const char* skip_plain(const char* p, const char* end) {
  return reinterpret_cast<const char*>(
      find_first<StringStop>(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end)));
}

// How far decode_into got: past the closing quote (`done`), or to a character too wide for
// the unit, which it has not decoded.
struct Progress {
  const char* p;
  bool done;
};

// Decodes string text from `p` into `out` as units of `Unit`, raising `max_char` to the
// largest code point. State is kept in locals so that the stores cannot be taken to alias it.
template <class Unit>
Progress decode_into(const char* p, const char* end, Unit*& out, Py_UCS4& max_char) {
  Unit* o = out;
  Py_UCS4 largest = max_char;
  while (true) {
    if (p == end) throw NotJson{};  // unterminated
    const auto c = static_cast<unsigned char>(*p);
    if (!StringStop::is(c)) {
      const char* const run_end = skip_plain(p + 1, end);
      o = std::copy(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(run_end), o);
      p = run_end;
      continue;
    }
    if (c == '"') {
      out = o;
      max_char = largest;
      return {p + 1, true};
    }
    Decoded decoded{};
    if (c == '\\' && end - p >= 6 && p[1] == 'u' && !Py_UNICODE_IS_SURROGATE(hex_unit(p + 2))) {
      decoded = {hex_unit(p + 2), p + 6};  // the common \uXXXX, kept inline
    } else if (c == '\\') {
      decoded = read_escape(p, end);
    } else if (c < 0x20) {
      throw NotJson{};  // raw control characters are refused
    } else {
      int length = 0;
      decoded = {text::decode_utf8(reinterpret_cast<const unsigned char*>(p), length), p + length};
    }
    if constexpr (sizeof(Unit) == 1) {
      if (decoded.code_point > 0xFF) {
        out = o;
        max_char = largest;
        return {p, false};
      }
    }
    *o++ = static_cast<Unit>(decoded.code_point);
    largest = std::max(largest, decoded.code_point);
    p = decoded.next;
  }
}

// A new str of `length` code points taken from `units`.
template <class Unit>
cpy::Ref str_of(const Unit* units, std::size_t length, Py_UCS4 max_char) {
  cpy::Ref str = cpy::check(PyUnicode_New(static_cast<Py_ssize_t>(length), max_char));
  switch (PyUnicode_KIND(str.get())) {
    case PyUnicode_1BYTE_KIND:
      std::copy(units, units + length, PyUnicode_1BYTE_DATA(str.get()));
      break;
    case PyUnicode_2BYTE_KIND:
      std::copy(units, units + length, PyUnicode_2BYTE_DATA(str.get()));
      break;
    default:
      std::copy(units, units + length, PyUnicode_4BYTE_DATA(str.get()));
      break;
  }
  return str;
}

}  // namespace

cpy::Ref StringReader::read(const char*& p, const char* end) {
  // Plain ASCII up to the closing quote is copied in one step.
  const char* const plain_end = skip_plain(p, end);
  if (plain_end < end && *plain_end == '"') {
    cpy::Ref str = str_of(reinterpret_cast<const Py_UCS1*>(p), static_cast<std::size_t>(plain_end - p), 0);
    p = plain_end + 1;
    return str;
  }
  // Every code point takes at least one byte: the rest of the text bounds the length.
  const auto max_length = static_cast<std::size_t>(end - p);
  Py_UCS1* const narrow = narrow_room(max_length);
  Py_UCS1* narrow_end = narrow;
  Py_UCS4 max_char = 0;
  Progress progress = decode_into(p, end, narrow_end, max_char);
  if (progress.done) {
    p = progress.p;
    return str_of(narrow, static_cast<std::size_t>(narrow_end - narrow), max_char);
  }
  // A character beyond U+00FF: go on four bytes wide.
  Py_UCS4* const wide = wide_room(max_length);
  Py_UCS4* wide_end = std::copy(narrow, narrow_end, wide);
  progress = decode_into(progress.p, end, wide_end, max_char);
  p = progress.p;
  return str_of(wide, static_cast<std::size_t>(wide_end - wide), max_char);
}

Py_UCS1* StringReader::narrow_room(std::size_t count) {
  if (narrow_capacity_ < count) {
    narrow_.reset(new Py_UCS1[count]);
    narrow_capacity_ = count;
  }
  return narrow_.get();
}

Py_UCS4* StringReader::wide_room(std::size_t count) {
  if (wide_capacity_ < count) {
    wide_.reset(new Py_UCS4[count]);
    wide_capacity_ = count;
  }
  return wide_.get();
}

}  // namespace rg::store
