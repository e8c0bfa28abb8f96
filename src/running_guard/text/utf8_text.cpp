#include "text/utf8_text.hpp"

#include "simd/simd.hpp"
#include "text/byte_scan.hpp"
#include "text/char_classes.hpp"

namespace rg::text {
namespace {

// The first control or non-ASCII byte in [p, limit): the next 64 bytes by the block scan,
// then the rest by the widest vector scan (worth its call only on long runs).
const unsigned char* find_control_or_non_ascii(const unsigned char* p, const unsigned char* limit) {
  const unsigned char* const near = limit - p > 64 ? p + 64 : limit;
  p = detail::find_first<detail::ControlOrNonAscii>(p, near);
  if (p < near || p == limit) return p;
  static const simd::Path path = simd::best_path();
  return simd::find_control_or_non_ascii(p, limit, path);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Byte count of the valid sequence at `p`, or 0 when the strict decoder rejects it there.
// The ranges are the well-formed sequences of the Unicode standard (no overlong forms, no
// surrogates, nothing above U+10FFFF), which is what the interpreter's decoder accepts.
int valid_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  const std::ptrdiff_t room = end - p;
  if (lead >= 0xC2 && lead <= 0xDF) return room >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (room < 3) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && is_continuation(p[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (room < 4) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace

LineEnd find_line_end(const unsigned char* p, const unsigned char* limit, const unsigned char* end) {
  while (p < limit) {
    p = find_control_or_non_ascii(p, limit);
    if (p == limit) break;
    int sequence = 1;
    if (*p >= 0x80) {
      sequence = valid_sequence_length(p, end);
      if (sequence == 0) return {p, 0, true};
    }
    if (const int length = line_boundary_length(p, end); length > 0) return {p, length, false};
    p += sequence;  // a sequence may end past `limit`
  }
  return {p, 0, false};
}

LineEnd find_line_boundary(const unsigned char* p, const unsigned char* limit, const unsigned char* end) {
  while (p < limit) {
    p = detail::find_first<detail::ControlOrNonAscii>(p, limit);
    if (p == limit) break;
    if (const int length = line_boundary_length(p, end); length > 0) return {p, length, false};
    ++p;
  }
  return {p, 0, false};
}

void strip_white_space(const char*& begin, const char*& end) {
  const auto* b = reinterpret_cast<const unsigned char*>(begin);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  while (b < e) {
    int length = 0;
    if (!is_space(decode_utf8(b, length))) break;
    b += length;
  }
  while (e > b) {
    const unsigned char* last = e - 1;
    while (last > b && is_continuation(*last)) --last;
    int length = 0;
    if (!is_space(decode_utf8(last, length))) break;
    e = last;
  }
  begin = reinterpret_cast<const char*>(b);
  end = reinterpret_cast<const char*>(e);
}

}  // namespace rg::text
