// Escaping of text code units for JSON output with ASCII-only output, as the host's json
// writes it: \" \\ \b \f \n \r \t, every other character outside U+0020..U+007E as \u with
// four lower-case hex digits, characters beyond U+FFFF as a UTF-16 surrogate pair.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "store/byte_scan.hpp"

namespace rg::store::detail {

// For each ASCII character: 0 when written as is, else the letter after the backslash
// ('u' for the \u00XX form).
constexpr std::array<char, 128> make_ascii_escapes() {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table[0x7F] = 'u';
  return table;
}
inline constexpr std::array<char, 128> kAsciiEscapes = make_ascii_escapes();

// Most bytes one code unit of this width can become (a surrogate pair for 4-byte units).
template <class Unit>
constexpr std::size_t kMaxEscapedUnit = sizeof(Unit) == 4 ? 12 : 6;

// Writes \uXXXX for one UTF-16 code unit; returns the end.
inline char* write_unicode_escape(char* out, std::uint32_t unit) {
  constexpr char hex[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'u';
  out[2] = hex[(unit >> 12) & 0xF];
  out[3] = hex[(unit >> 8) & 0xF];
  out[4] = hex[(unit >> 4) & 0xF];
  out[5] = hex[unit & 0xF];
  return out + 6;
}

// Whether all eight bytes of `word` are written as they are.
inline bool all_plain_ascii(std::uint64_t word) {
  return (any_byte_below(word, 0x20) | any_byte_above(word, 0x7E) | any_byte_equal(word, '"') |
          any_byte_equal(word, '\\')) == 0;
}

// Writes the escaped form of `count` code units (without quotes) at `out`, which has room
// for kMaxEscapedUnit<Unit> bytes per unit; returns the end.
template <class Unit>
char* escape_units(const Unit* units, std::size_t count, char* out) {
  std::size_t i = 0;
  while (i < count) {
    if constexpr (sizeof(Unit) == 1) {
      // Runs of plain ASCII are copied a word at a time.
      while (count - i >= 8 && all_plain_ascii(load_word(units + i))) {
        std::memcpy(out, units + i, 8);
        out += 8;
        i += 8;
      }
      if (i == count) break;
    }
    const std::uint32_t c = units[i++];
    if (c < 0x80) {
      const char escape = kAsciiEscapes[c];
      if (escape == 0) {
        *out++ = static_cast<char>(c);
      } else if (escape == 'u') {
        out = write_unicode_escape(out, c);
      } else {
        out[0] = '\\';
        out[1] = escape;
        out += 2;
      }
    } else if (sizeof(Unit) == 4 && c >= 0x10000) {
      const std::uint32_t offset = c - 0x10000;
      out = write_unicode_escape(out, 0xD800 | (offset >> 10));
      out = write_unicode_escape(out, 0xDC00 | (offset & 0x3FF));
    } else {
      out = write_unicode_escape(out, c);
    }
  }
  return out;
}

}  // namespace rg::store::detail
