// What the three redaction scanners share: the match they report, a search for one code
// unit, and the word-boundary test of \b.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "logcapture/char_classes.hpp"

namespace rg::logcapture {

// A match: code units [begin, end) of the scanned text.
struct Match {
  std::size_t begin;
  std::size_t end;
};

// Index of the first `unit` at or after `from`, or text.size() when there is none.
template <class Char>
std::size_t find_unit(std::span<const Char> text, std::size_t from, Char unit) {
  if (from >= text.size()) return text.size();
  if constexpr (sizeof(Char) == 1) {
    const void* hit = std::memchr(text.data() + from, unit, text.size() - from);
    return hit == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const Char*>(hit) - text.data());
  } else {
    return static_cast<std::size_t>(std::find(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), unit) -
                                    text.begin());
  }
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
