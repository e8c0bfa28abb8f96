#include "store/json_string.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cpy/error.hpp"
#include "simd/simd.hpp"
#include "store/not_json.hpp"
#include "text/byte_scan.hpp"
#include "text/utf8_text.hpp"

namespace rg::store {
namespace detail {
namespace {

using text::detail::find_first;
using text::detail::StringStop;

// Value of each byte as a hex digit, or -1.
constexpr std::array<std::int8_t, 256> make_hex_values() {
  std::array<std::int8_t, 256> table{};
  for (auto& value : table) value = -1;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}
constexpr std::array<std::int8_t, 256> kHexValues = make_hex_values();

// One more than the value of each pair of bytes (the first in the low byte of the index) as
// two hex digits, or 0: one lookup per byte of a code unit instead of one per digit. Only the
// 22 x 22 pairs of hex digits are set, which keeps the table's constant evaluation short.
constexpr std::array<std::uint16_t, 0x10000> make_hex_pairs() {
  std::array<std::uint16_t, 0x10000> table{};
  constexpr char kDigits[] = "0123456789abcdefABCDEF";
  for (const char first : std::string_view(kDigits)) {
    for (const char second : std::string_view(kDigits)) {
      const int value =
          kHexValues[static_cast<unsigned char>(first)] << 4 | kHexValues[static_cast<unsigned char>(second)];
      table[static_cast<unsigned char>(first) | static_cast<unsigned char>(second) << 8] =
          static_cast<std::uint16_t>(value + 1);
    }
  }
  return table;
}
constinit const std::array<std::uint16_t, 0x10000> kHexPairs = make_hex_pairs();

// The end of the plain ASCII run that starts at `p`.
inline const char* skip_plain(const char* p, const char* end) {
  return reinterpret_cast<const char*>(
      find_first<StringStop>(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end)));
}

// The value of a two-character escape by the character after the backslash, or 0 where
// json.loads refuses it ("u" is handled apart).
constexpr std::array<char, 256> make_simple_escapes() {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}
constexpr std::array<char, 256> kSimpleEscapes = make_simple_escapes();

// The code unit of the four hex digits at `p`, or a negative value if any is not a hex digit.
inline std::int32_t hex_unit_or_negative(const char* p) {
  std::uint16_t first = 0, second = 0;
  std::memcpy(&first, p, 2);
  std::memcpy(&second, p + 2, 2);
  const std::int32_t high = kHexPairs[first] - 1, low = kHexPairs[second] - 1;
  return high << 8 | low | ((high | low) & ~0xFF) << 16;  // negative when either is -1
}

// How far decode_into got: past the closing quote (`done`), or to a character too wide for
// the unit, which it has not decoded.
struct Progress {
  const char* p;
  bool done;
};

// Decodes string text from `p` into `out` as units of `Unit`, or-ing every code point into
// `units_or`. The common cases (a plain ASCII character, a \uXXXX escape outside the
// surrogates) take one test each; state is kept in locals so that the stores cannot be taken
// to alias it.
template <class Unit>
Progress decode_into(const char* p, const char* end, Unit*& out, std::uint32_t& units_or, simd::Path path) {
  (void)path;
  Unit* o = out;
  std::uint32_t seen = units_or;
  auto stop = [&](const char* at, bool done) {
    out = o;
    units_or = seen;
    return Progress{at, done};
  };
  while (true) {
    if (p == end) throw NotJson{};  // unterminated
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // A plain run: short ones (a space between words) are copied here, long ones in blocks.
      const char* run_end = p + 1;
      if (end - p >= 8) {
        while (run_end < p + 8 && !StringStop::is(static_cast<unsigned char>(*run_end))) ++run_end;
        if (run_end == p + 8) run_end = skip_plain(run_end, end);
      } else {
        run_end = skip_plain(run_end, end);
      }
      o = std::copy(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(run_end), o);
      p = run_end;
      continue;
    }
    if (c == '\\') {
      if (end - p >= 12 && p[1] == 'u' && p[6] == '\\' && p[7] == 'u') {
        // Two \uXXXX escapes in a row (text beyond ASCII), decoded side by side.
        const std::int32_t first = hex_unit_or_negative(p + 2);
        const std::int32_t second = hex_unit_or_negative(p + 8);
        const bool plain = (first | second) >= 0 && (first & 0xF800) != 0xD800 && (second & 0xF800) != 0xD800 &&
                           (sizeof(Unit) > 1 || (first | second) <= 0xFF);
        if (plain) {
          o[0] = static_cast<Unit>(first);
          o[1] = static_cast<Unit>(second);
          o += 2;
          seen |= static_cast<std::uint32_t>(first | second);
          p += 12;
          continue;
        }
      }
      if (end - p < 2) throw NotJson{};
      if (p[1] != 'u') {
        const char value = kSimpleEscapes[static_cast<unsigned char>(p[1])];
        if (value == 0) throw NotJson{};
        *o++ = static_cast<Unit>(static_cast<unsigned char>(value));
        p += 2;
        continue;
      }
      if (end - p < 6) throw NotJson{};
      const std::int32_t unit = hex_unit_or_negative(p + 2);
      if (unit < 0) throw NotJson{};
      Py_UCS4 code_point = static_cast<Py_UCS4>(unit);
      const char* next = p + 6;
      if (Py_UNICODE_IS_SURROGATE(code_point)) {
        // A high surrogate escape joins a low one right after it; a lone one stays.
        if (Py_UNICODE_IS_HIGH_SURROGATE(code_point) && end - next >= 6 && next[0] == '\\' && next[1] == 'u') {
          const std::int32_t low = hex_unit_or_negative(next + 2);
          if (low < 0) throw NotJson{};
          if (Py_UNICODE_IS_LOW_SURROGATE(static_cast<Py_UCS4>(low))) {
            code_point = Py_UNICODE_JOIN_SURROGATES(code_point, static_cast<Py_UCS4>(low));
            next += 6;
          }
        }
      }
      if constexpr (sizeof(Unit) == 1) {
        if (code_point > 0xFF) return stop(p, false);
      }
      *o++ = static_cast<Unit>(code_point);
      seen |= code_point;
      p = next;
      continue;
    }
    if (c == '"') return stop(p + 1, true);
    if (c < 0x20) throw NotJson{};  // raw control characters are refused
    int length = 0;
    const Py_UCS4 code_point = text::decode_utf8(reinterpret_cast<const unsigned char*>(p), length);
    if constexpr (sizeof(Unit) == 1) {
      if (code_point > 0xFF) return stop(p, false);
    }
    *o++ = static_cast<Unit>(code_point);
    seen |= code_point;
    p += length;
  }
}

// The largest code point a canonical string may be created with, given the or of its code
// points: its highest bit tells which of the interpreter's storage widths the widest one needs.
Py_UCS4 storage_max_char(std::uint32_t units_or) {
  if (units_or >= 0x10000) return 0x10FFFF;
  if (units_or >= 0x100) return 0xFFFF;
  if (units_or >= 0x80) return 0xFF;
  return 0x7F;
}

// A new str of `length` code points taken from `units`, whose or is `units_or`.
template <class Unit>
cpy::Ref str_of(const Unit* units, std::size_t length, std::uint32_t units_or) {
  cpy::Ref str = cpy::check(PyUnicode_New(static_cast<Py_ssize_t>(length), storage_max_char(units_or)));
  switch (PyUnicode_KIND(str.get())) {
    case PyUnicode_1BYTE_KIND:
      simd::convert_copy(units, length, PyUnicode_1BYTE_DATA(str.get()));
      break;
    case PyUnicode_2BYTE_KIND:
      simd::convert_copy(units, length, PyUnicode_2BYTE_DATA(str.get()));
      break;
    default:
      simd::convert_copy(units, length, PyUnicode_4BYTE_DATA(str.get()));
      break;
  }
  return str;
}

}  // namespace
}  // namespace detail

using detail::NotJson;

cpy::Ref StringReader::read(const char*& p, const char* end) {
  // Plain ASCII up to the closing quote is copied in one step.
  const char* const plain_end = detail::skip_plain(p, end);
  if (plain_end < end && *plain_end == '"') {
    cpy::Ref str = detail::str_of(reinterpret_cast<const Py_UCS1*>(p), static_cast<std::size_t>(plain_end - p), 0);
    p = plain_end + 1;
    return str;
  }
  // Every code point takes at least one byte: the rest of the text bounds the length.
  const auto max_length = static_cast<std::size_t>(end - p);
  Py_UCS1* const narrow = narrow_room(max_length);
  Py_UCS1* narrow_end = narrow;
  std::uint32_t units_or = 0;
  detail::Progress progress = detail::decode_into(p, end, narrow_end, units_or, path_);
  if (progress.done) {
    p = progress.p;
    return detail::str_of(narrow, static_cast<std::size_t>(narrow_end - narrow), units_or);
  }
  // A character beyond U+00FF: go on four bytes wide.
  Py_UCS4* const wide = wide_room(max_length);
  Py_UCS4* wide_end = std::copy(narrow, narrow_end, wide);
  progress = detail::decode_into(progress.p, end, wide_end, units_or, path_);
  p = progress.p;
  return detail::str_of(wide, static_cast<std::size_t>(wide_end - wide), units_or);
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
