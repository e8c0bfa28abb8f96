// White space above ASCII, as the host's str.isspace (and so its `re` "\s" in text patterns)
// defines it. A fixed list so that the vector code and the native test programs, which have no
// interpreter, use the same definition as everything else.
#pragma once

#include <cstdint>

namespace rg::text {

// The code points from 128 up that str.isspace accepts (its Unicode database has had exactly
// these since Unicode 6.3; the module's tests check every code point against the running host).
constexpr bool is_wide_space(std::uint32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace rg::text
