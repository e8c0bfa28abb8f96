// What the three redaction scanners share: the match they report, the search for the code
// units they are anchored on, and the word-boundary test of \b.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "logcapture/char_classes.hpp"

namespace rg::logcapture {

// A match: code units [begin, end) of the scanned text.
struct Match {
  std::size_t begin;
  std::size_t end;
};

// Index of the first `a` or `b` at or after `from`, or text.size() when there is none.
// The text is tested a 64-bit word at a time: a unit equal to `a` becomes a zero lane of
// x = word ^ (a in every lane), and (x - 1s) & ~x & highs flags every zero lane, plus lanes
// above one only through its borrow, so the lowest flag is the first match. Anchors often stand
// close together, so this is inlined: a call would cost more than the first word's test.
template <class Char>
[[gnu::always_inline]] inline std::size_t find_either(std::span<const Char> text, std::size_t from, Char a, Char b) {
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::size_t lane_bits = 8 * sizeof(Char);
    constexpr std::size_t lanes = 64 / lane_bits;
    constexpr std::uint64_t ones = ~std::uint64_t{0} / ((std::uint64_t{1} << (lane_bits - 1)) * 2 - 1);
    constexpr std::uint64_t highs = ones << (lane_bits - 1);
    const std::uint64_t as = ones * a;
    const std::uint64_t bs = ones * b;
    for (; from + lanes <= n; from += lanes) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + from, 8);
      const std::uint64_t xa = word ^ as;
      const std::uint64_t xb = word ^ bs;
      const std::uint64_t flags = (((xa - ones) & ~xa) | ((xb - ones) & ~xb)) & highs;
      if (flags != 0) return from + static_cast<std::size_t>(std::countr_zero(flags)) / lane_bits;
    }
  }
  while (from < n && text[from] != a && text[from] != b) ++from;
  return from;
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

// \b at position `i`, as the host's `re` tests it on the whole text: a word character on one
// side and none (or an end of the text) on the other.
template <class Char>
bool word_boundary_at(std::span<const Char> text, std::size_t i) {
  const bool before = i > 0 && is_word(text[i - 1]);
  return before != word_at(text, i);
}

}  // namespace rg::logcapture
