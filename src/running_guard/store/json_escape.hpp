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

// Up to eight output bytes, first byte lowest, and how many of them count.
struct EscapedUnit {
  std::uint64_t bytes;
  std::uint32_t length;
};

constexpr char kHexDigits[] = "0123456789abcdef";

// \uXXXX for one UTF-16 code unit.
constexpr EscapedUnit unicode_escape(std::uint32_t unit) {
  std::uint64_t bytes = '\\' | (std::uint64_t{'u'} << 8);
  for (int i = 0; i < 4; ++i) {
    bytes |= std::uint64_t(kHexDigits[(unit >> (12 - 4 * i)) & 0xF]) << (16 + 8 * i);
  }
  return {bytes, 6};
}

// The output of each ASCII character: itself, a two-character escape, or \u00XX.
constexpr std::array<EscapedUnit, 128> make_ascii_escapes() {
  std::array<EscapedUnit, 128> table{};
  for (std::uint32_t c = 0; c < 128; ++c) table[c] = c < 0x20 || c == 0x7F ? unicode_escape(c) : EscapedUnit{c, 1};
  const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
  for (const auto& pair : pairs) {
    table[static_cast<unsigned char>(pair[0])] = {'\\' | (std::uint64_t(pair[1]) << 8), 2};
  }
  return table;
}
inline constexpr std::array<EscapedUnit, 128> kAsciiEscapes = make_ascii_escapes();

// Most bytes one code unit of this width can become (a surrogate pair for 4-byte units).
template <class Unit>
constexpr std::size_t kMaxEscapedUnit = sizeof(Unit) == 4 ? 12 : 6;
// Extra room escape_units needs past its worst case: it stores whole words and blocks.
constexpr std::size_t kEscapeSlack = kBlockSize;

// Stores `escaped` at `out` (eight bytes written); returns the end of the counted ones.
inline char* put(char* out, const EscapedUnit& escaped) {
  std::memcpy(out, &escaped.bytes, sizeof escaped.bytes);
  return out + escaped.length;
}

// The output of one character below U+10000.
inline EscapedUnit escape_bmp(std::uint32_t c) { return c < 0x80 ? kAsciiEscapes[c] : unicode_escape(c); }

// Writes the escaped form of `count` code units (without quotes) at `out`, which has room
// for kMaxEscapedUnit<Unit> bytes per unit plus kEscapeSlack; returns the end.
template <class Unit>
char* escape_units(const Unit* units, std::size_t count, char* out) {
  std::size_t i = 0;
  if constexpr (sizeof(Unit) == 1) {
    // A block at a time: copy it whole, keep the bytes before the first one to escape.
    while (count - i >= kBlockSize) {
      std::memcpy(out, units + i, kBlockSize);
      const BlockMask mask = NeedsEscape::in(Block(units + i));
      if (mask == 0) {
        out += kBlockSize;
        i += kBlockSize;
        continue;
      }
      const std::size_t plain = first_flagged(mask);
      out = put(out + plain, escape_bmp(units[i + plain]));
      i += plain + 1;
    }
  }
  for (; i < count; ++i) {
    const std::uint32_t c = units[i];
    if (sizeof(Unit) == 4 && c >= 0x10000) {
      out = put(out, unicode_escape(0xD800 | ((c - 0x10000) >> 10)));
      out = put(out, unicode_escape(0xDC00 | (c & 0x3FF)));
      continue;
    }
    out = put(out, escape_bmp(c));
  }
  return out;
}

}  // namespace rg::store::detail
