// Text operations on UTF-8 bytes with the interpreter's own rules: strict validity as its UTF-8
// decoder, line boundaries as str.splitlines, white space as str.strip.
#pragma once

#include <Python.h>

#include <cstddef>

namespace rg::text {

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
  return (Py_UCS4{p[0] & 0x07u} << 18) | (Py_UCS4{p[1] & 0x3Fu} << 12) | (Py_UCS4{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
}

// Byte length of the line boundary at `p` (before `end`) as str.splitlines sees it, or 0.
// Boundaries: LF, VT, FF, CR, CR LF, FS, GS, RS, U+0085, U+2028, U+2029.
inline int line_boundary_length(const unsigned char* p, const unsigned char* end) {
  switch (p[0]) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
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

// How a scan for the end of a line stopped.
struct LineEnd {
  const unsigned char* at;  // the boundary, the first invalid byte, or where the scan stopped (>= limit)
  int length;               // the boundary's byte count; 0 when no boundary was found
  bool invalid_utf8;        // `at` starts a sequence that the interpreter's strict decoder rejects
};

// Scans from `p` for the first line boundary starting before `limit`, checking on the way
// that the bytes are UTF-8 as the interpreter's strict decoder accepts it. Bytes up to `end`
// (>= limit) are read to finish the sequence or boundary that starts before `limit`; a
// sequence cut short by `end` is invalid.
LineEnd find_line_end(const unsigned char* p, const unsigned char* limit, const unsigned char* end);

// As find_line_end, for bytes already known not to be valid UTF-8: only looks for the next
// line boundary (never reports invalid_utf8).
LineEnd find_line_boundary(const unsigned char* p, const unsigned char* limit, const unsigned char* end);

// Narrows [begin, end) of valid UTF-8 to what str.strip() keeps.
void strip_white_space(const char*& begin, const char*& end);

}  // namespace rg::text
