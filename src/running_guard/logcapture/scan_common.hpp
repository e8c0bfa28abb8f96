// What the three redaction scanners share: the match they report, the search for the code
// units they are anchored on, and the word-boundary test of \b.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "text/char_classes.hpp"

namespace rg::logcapture {

using text::is_ascii_alnum;
using text::is_ascii_letter;
using text::is_domain_char;
using text::is_local_part;
using text::is_path_char;
using text::is_separator;
using text::is_space;
using text::is_word;

// A match: code units [begin, end) of the scanned text.
struct Match {
  std::size_t begin;
  std::size_t end;
};

namespace detail {

// Word-at-a-time tests on 64-bit words of code units (lanes of 8, 16 or 32 bits).
template <class Char>
struct Lanes {
  static constexpr std::size_t bits = 8 * sizeof(Char);
  static constexpr std::size_t count = 64 / bits;
  static constexpr std::uint64_t ones = ~std::uint64_t{0} / ((std::uint64_t{1} << (bits - 1)) * 2 - 1);
  static constexpr std::uint64_t highs = ones << (bits - 1);
  static constexpr std::uint64_t lows = highs - ones;  // every bit of a lane but its top

  // The `count` units at `at` as one word (the first in the low lane).
  static std::uint64_t load(const Char* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    return word;
  }
  // The top bit of every lane of `word` equal to `unit`, exactly (no carry crosses lanes).
  static std::uint64_t equal(std::uint64_t word, Char unit) {
    const std::uint64_t x = word ^ (ones * unit);
    return ~(((x & lows) + lows) | x | lows);
  }
  // Lane index of the lowest flag of a non-zero `flags`.
  static std::size_t first(std::uint64_t flags) { return static_cast<std::size_t>(std::countr_zero(flags)) / bits; }
};

}  // namespace detail

// Index of the first `a` or `b` at or after `from`, or text.size() when there is none. The
// text is tested a word at a time on little-endian machines. Anchors often stand close
// together, so this is inlined: a call would cost more than the first word's test.
template <class Char>
[[gnu::always_inline]] inline std::size_t find_either(std::span<const Char> text, std::size_t from, Char a, Char b) {
  using L = detail::Lanes<Char>;
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; from + L::count <= n; from += L::count) {
      const std::uint64_t word = L::load(text.data() + from);
      const std::uint64_t flags = L::equal(word, a) | L::equal(word, b);
      if (flags != 0) return from + L::first(flags);
    }
  }
  while (from < n && text[from] != a && text[from] != b) ++from;
  return from;
}

// Index of the first `i` at or after `from` with text[i] == unit == text[i + gap], or
// text.size() when there is none.
template <class Char>
[[gnu::always_inline]] inline std::size_t find_pair(std::span<const Char> text, std::size_t from, Char unit,
                                                    std::size_t gap) {
  using L = detail::Lanes<Char>;
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; from + gap + L::count <= n; from += L::count) {
      const std::uint64_t flags =
          L::equal(L::load(text.data() + from), unit) & L::equal(L::load(text.data() + from + gap), unit);
      if (flags != 0) return from + L::first(flags);
    }
  }
  for (; from + gap < n; ++from) {
    if (text[from] == unit && text[from + gap] == unit) return from;
  }
  return n;
}

// Index of the first `unit` at or after `from`, or text.size() when there is none.
template <class Char>
[[gnu::always_inline]] inline std::size_t find_unit(std::span<const Char> text, std::size_t from, Char unit) {
  return find_either(text, from, unit, unit);
}

// Whether the character at `i` exists and is a word character.
template <class Char>
bool word_at(std::span<const Char> text, std::size_t i) {
  return i < text.size() && is_word(text[i]);
}

// \b at position `i`, as the interpreter's `re` tests it on the whole text: a word character on one
// side and none (or an end of the text) on the other.
template <class Char>
bool word_boundary_at(std::span<const Char> text, std::size_t i) {
  const bool before = i > 0 && is_word(text[i - 1]);
  return before != word_at(text, i);
}

}  // namespace rg::logcapture
