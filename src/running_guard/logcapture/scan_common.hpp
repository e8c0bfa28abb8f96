// What the three redaction scanners share: the match they report, the stretch of text they
// search (a segment, whose ends stand for placeholders or the ends of the text), the anchors
// they start from, and the word-boundary test of \b.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "logcapture/char_classes.hpp"
#include "simd/simd.hpp"

namespace rg::logcapture {

// A match: code units [begin, end) of the scanned text.
struct Match {
  std::size_t begin;
  std::size_t end;
};

// Code units [lo, hi) of the text, searched as if nothing stood outside them. A later pattern
// searches the text between the placeholders of the earlier ones: each placeholder begins
// with "<" and ends with ">", which are in none of the patterns' classes and no word
// characters, exactly as the end of a text, so a segment between them is searched on its own.
struct Segment {
  std::size_t lo;
  std::size_t hi;
};

// The candidate anchors of a text, found for all three patterns in one vector pass: the
// separators of _PATH_RE, the "@" of _EMAIL_RE and the "-" of _TOKENISH_RE, as bit masks of
// 64 code units each; also the or of each block's units.
template <class Char>
class Anchors {
 public:
  explicit Anchors(std::span<const Char> text) : text_(text), blocks_(simd::anchor_block_count(text.size())) {
    simd::anchor_blocks(text.data(), text.size(), blocks_.data());
  }

  std::span<const Char> text() const { return text_; }
  const std::vector<simd::AnchorMasks>& blocks() const { return blocks_; }

  // The first "/" or "\" in [from, limit), or `limit`.
  std::size_t next_separator(std::size_t from, std::size_t limit) const {
    return next(from, limit, [](const simd::AnchorMasks& m, const simd::AnchorMasks*) { return m.separator; });
  }
  // The first "@" in [from, limit), or `limit`.
  std::size_t next_at(std::size_t from, std::size_t limit) const {
    return next(from, limit, [](const simd::AnchorMasks& m, const simd::AnchorMasks*) { return m.at; });
  }
  // The first i in [from, limit) with a "-" at i and at i + 5, or `limit`.
  std::size_t next_dash_pair(std::size_t from, std::size_t limit) const {
    const simd::AnchorMasks* end = blocks_.data() + blocks_.size();
    return next(from, limit, [end](const simd::AnchorMasks& m, const simd::AnchorMasks* following) {
      const std::uint64_t later = following != end ? following->dash : 0;
      return m.dash & ((m.dash >> 5) | (later << 59));
    });
  }

 private:
  // The first flagged unit in [from, limit), or `limit`; `bits` gives a block's flags.
  template <class Bits>
  std::size_t next(std::size_t from, std::size_t limit, Bits bits) const {
    if (from >= limit) return limit;
    std::size_t k = from / simd::kAnchorBlock;
    const std::size_t last = (limit - 1) / simd::kAnchorBlock;
    const simd::AnchorMasks* blocks = blocks_.data();
    std::uint64_t flags = bits(blocks[k], blocks + k + 1) & (~std::uint64_t{0} << (from % simd::kAnchorBlock));
    while (flags == 0) {
      if (++k > last) return limit;
      flags = bits(blocks[k], blocks + k + 1);
    }
    const std::size_t i = k * simd::kAnchorBlock + static_cast<std::size_t>(std::countr_zero(flags));
    return i < limit ? i : limit;
  }

  std::span<const Char> text_;
  std::vector<simd::AnchorMasks> blocks_;
};

// Whether the character before `i` lies in `segment` and is a word character.
template <class Char>
bool word_before(std::span<const Char> text, Segment segment, std::size_t i) {
  return i > segment.lo && is_word(text[i - 1]);
}

// Whether the character at `i` lies in `segment` and is a word character.
template <class Char>
bool word_at(std::span<const Char> text, Segment segment, std::size_t i) {
  return i < segment.hi && is_word(text[i]);
}

// \b at position `i` of `segment`: a word character on one side and none (or an end of the
// segment) on the other.
template <class Char>
bool word_boundary_at(std::span<const Char> text, Segment segment, std::size_t i) {
  return word_before(text, segment, i) != word_at(text, segment, i);
}

}  // namespace rg::logcapture
