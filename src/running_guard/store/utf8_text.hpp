// Text operations on UTF-8 bytes with the host's own rules: strict validity as its UTF-8
// decoder, line boundaries as str.splitlines, white space as str.strip.
#pragma once

#include <Python.h>

#include <cstddef>

#include "store/byte_scan.hpp"

namespace rg::store {

// Offset of the first byte that the host's strict UTF-8 decoder rejects, or `size` when the
// whole text is valid.
std::size_t find_invalid_utf8(const char* data, std::size_t size);

// The code point that starts at `p` in valid UTF-8; sets `length` to its byte count.
inline Py_UCS4 decode_utf8(const unsigned char* p, int& length) {
  if (p[0] < 0x80) {
    length = 1;
    return p[0];
  }
  if (p[0] < 0xE0) {
    length = 2;
    return (Py_UCS4{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
  }
  if (p[0] < 0xF0) {
    length = 3;
    return (Py_UCS4{p[0] & 0x0Fu} << 12) | (Py_UCS4{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
  }
  length = 4;
  return (Py_UCS4{p[0] & 0x07u} << 18) | (Py_UCS4{p[1] & 0x3Fu} << 12) | (Py_UCS4{p[2] & 0x3Fu} << 6) |
         (p[3] & 0x3Fu);
}

// Byte length of the line boundary at `p` (before `end`) as str.splitlines sees it, or 0.
// Boundaries: LF, VT, FF, CR, CR LF, FS, GS, RS, U+0085, U+2028, U+2029.
inline int line_boundary_length(const unsigned char* p, const unsigned char* end) {
  switch (p[0]) {
    case 0x0A: case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
      return 1;
    case 0x0D:
      return end - p > 1 && p[1] == 0x0A ? 2 : 1;
    case 0xC2:
      return end - p > 1 && p[1] == 0x85 ? 2 : 0;
    case 0xE2:
      return end - p > 2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9) ? 3 : 0;
    default:
      return 0;
  }
}

// Calls on_line(begin, end) for every line of valid UTF-8 `text`, split as str.splitlines
// splits it (line ends excluded).
template <class OnLine>
void for_each_line(const char* text, std::size_t size, OnLine&& on_line) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = p + size;
  const auto* line = p;
  while (p < end) {
    // Every boundary starts with a control byte or a multi-byte lead; skip words holding neither.
    while (end - p >= 8) {
      const std::uint64_t word = detail::load_word(p);
      if (detail::any_byte_below(word, 0x20) | (word & detail::kHighBits)) break;
      p += 8;
    }
    if (p == end) break;
    const int boundary = line_boundary_length(p, end);
    if (boundary == 0) {
      ++p;
      continue;
    }
    on_line(reinterpret_cast<const char*>(line), reinterpret_cast<const char*>(p));
    p += boundary;
    line = p;
  }
  if (line < end) on_line(reinterpret_cast<const char*>(line), reinterpret_cast<const char*>(end));
}

// Narrows [begin, end) of valid UTF-8 to what str.strip() keeps.
void strip_white_space(const char*& begin, const char*& end);

}  // namespace rg::store
