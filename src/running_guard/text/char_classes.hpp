// Character classes of the three redaction patterns, with the interpreter's Unicode notions of white
// space (str.isspace) and word characters (str.isalnum or "_"), which are what the interpreter's `re`
// uses for "\s" and "\b" in text patterns. ASCII comes from a table; above ASCII, white space is
// the fixed list of white_space.hpp and word characters come from the interpreter's Unicode
// database.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>

#include "text/white_space.hpp"

namespace rg::text {
namespace detail {

enum ClassBit : std::uint8_t {
  kSpace = 1 << 0,     // \s
  kPathChar = 1 << 1,  // [^\s'"<>|]
  kWord = 1 << 2,      // a word character for \b
  kLocal = 1 << 3,     // [A-Za-z0-9._%+\-]
  kDomain = 1 << 4,    // [A-Za-z0-9.\-]
  kLetter = 1 << 5,    // [A-Za-z]
  kAlnum = 1 << 6,     // [A-Za-z0-9]
};

// Indexed by any one-byte code unit; code points from 128 up belong to no ASCII-only class.
constexpr std::array<std::uint8_t, 256> make_ascii_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 128; ++c) {
    const bool space = (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    const bool alnum = letter || digit;
    std::uint8_t bits = 0;
    if (space) bits |= kSpace;
    if (!space && c != '\'' && c != '"' && c != '<' && c != '>' && c != '|') bits |= kPathChar;
    if (alnum || c == '_') bits |= kWord;
    if (alnum || c == '.' || c == '_' || c == '%' || c == '+' || c == '-') bits |= kLocal;
    if (alnum || c == '.' || c == '-') bits |= kDomain;
    if (letter) bits |= kLetter;
    if (alnum) bits |= kAlnum;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}

inline constexpr std::array<std::uint8_t, 256> kAsciiClasses = make_ascii_classes();

// Whether the code point `c` has the ASCII-only class `bit` (for the Unicode-aware classes, only
// meaningful below 128). The bound is 256 so that it vanishes for one-byte text.
constexpr bool ascii_has(Py_UCS4 c, ClassBit bit) { return c < 256 && (kAsciiClasses[c] & bit) != 0; }

}  // namespace detail

// \s: the interpreter's str.isspace.
constexpr bool is_space(Py_UCS4 c) { return c < 128 ? detail::ascii_has(c, detail::kSpace) : is_wide_space(c); }

// [^\s'"<>|]: may stand inside a path.
constexpr bool is_path_char(Py_UCS4 c) { return c < 128 ? detail::ascii_has(c, detail::kPathChar) : !is_wide_space(c); }

// A word character for \b: the interpreter's str.isalnum, or "_".
inline bool is_word(Py_UCS4 c) { return c < 128 ? detail::ascii_has(c, detail::kWord) : Py_UNICODE_ISALNUM(c); }

constexpr bool is_separator(Py_UCS4 c) { return c == '/' || c == '\\'; }
constexpr bool is_local_part(Py_UCS4 c) { return detail::ascii_has(c, detail::kLocal); }
constexpr bool is_domain_char(Py_UCS4 c) { return detail::ascii_has(c, detail::kDomain); }
constexpr bool is_ascii_letter(Py_UCS4 c) { return detail::ascii_has(c, detail::kLetter); }
constexpr bool is_ascii_alnum(Py_UCS4 c) { return detail::ascii_has(c, detail::kAlnum); }

}  // namespace rg::text
