// What the three redaction scanners share: the match they report, the stretch of text they
// search (a segment, whose ends stand for placeholders or the ends of the text), the anchors
// they start from, the carry addition of their mask evaluations, and the word-boundary test
// of \b.
#pragma once

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "simd/simd.hpp"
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

// A match: code units [begin, end) of the scanned text; never empty, so that an empty one can
// stand for none.
struct Match {
  std::size_t begin;
  std::size_t end;
  explicit operator bool() const { return end != 0; }
};
inline constexpr Match kNoMatch{0, 0};

// Code units [lo, hi) of the text, searched as if nothing stood outside them. A later pattern
// searches the text between the placeholders of the earlier ones: each placeholder begins
// with "<" and ends with ">", which are in none of the patterns' classes and no word
// characters, exactly as the end of a text, so a segment between them is searched on its own.
struct Segment {
  std::size_t lo;
  std::size_t hi;
};

// An array of `count` values left unset (std::make_unique_for_overwrite, which the libc++ of
// older Apple toolchains lacks).
template <class T>
std::unique_ptr<T[]> uninitialized(std::size_t count) {
  return std::unique_ptr<T[]>(new T[count]);
}

// The candidate anchors of a text, found for all three patterns in one vector pass: the
// separators of _PATH_RE, the "@" of _EMAIL_RE and the "-" of _TOKENISH_RE, as bit masks of
// 64 code units each; also, when asked for, the or of each block's units. The pass runs a
// window at a time, just ahead of the searches, so that the text they then look at is still
// in the cache.
template <class Char>
class Anchors {
 public:
  // The masks go to `storage` when it has room for them (mask_words(text.size())), else to the
  // heap.
  Anchors(std::span<const Char> text, bool with_units_or, std::span<std::uint64_t> storage = {})
      : text_(text), count_(simd::anchor_block_count(text.size())), masks_(storage.data()) {
    if (storage.size() < mask_words(text.size())) {
      heap_masks_ = uninitialized<std::uint64_t>(mask_words(text.size()));
      masks_ = heap_masks_.get();
    }
    if (with_units_or) units_or_ = uninitialized<std::uint32_t>(count_);
    masks_[3 * count_] = 0;  // the block after the last has no dash
  }
  Anchors(const Anchors&) = delete;
  Anchors& operator=(const Anchors&) = delete;

  // The words of mask storage a text of `length` units takes.
  static constexpr std::size_t mask_words(std::size_t length) { return simd::anchor_block_count(length) * 3 + 1; }

  std::span<const Char> text() const { return text_; }
  // The number of blocks of 64 units (the last one may be short).
  std::size_t block_count() const { return count_; }
  // The or of the units of block k (only when asked for at construction).
  std::uint32_t units_or(std::size_t k) const {
    ensure(k + 1);
    return units_or_[k];
  }
  bool has_units_or() const { return units_or_ != nullptr; }

  // Each pattern's search goes on from where it stopped, so each of the searches below is
  // asked with `from` never decreasing: it keeps the anchor it found last and looks again only
  // when asked past it.

  // The separator mask of block k.
  std::uint64_t separators_of(std::size_t k) const {
    ensure(k + 1);
    return separators()[k];
  }

  // The separator masks of all blocks, those before block `blocks` made.
  const std::uint64_t* separators_through(std::size_t blocks) const {
    ensure(blocks);
    return separators();
  }

  // The "@" mask of block k.
  std::uint64_t ats_of(std::size_t k) const {
    ensure(k + 1);
    return ats()[k];
  }
  // The "@" masks of all blocks, those before block `blocks` made.
  const std::uint64_t* ats_through(std::size_t blocks) const {
    ensure(blocks);
    return ats();
  }

  // The first "/" or "\" in [from, limit), or `limit`.
  std::size_t next_separator(std::size_t from, std::size_t limit) const {
    const std::uint64_t* m = separators();
    return cached(separator_, from, limit, [m](std::size_t k) { return m[k]; });
  }
  // The first "@" in [from, limit), or `limit`.
  std::size_t next_at(std::size_t from, std::size_t limit) const {
    const std::uint64_t* m = ats();
    return cached(at_, from, limit, [m](std::size_t k) { return m[k]; });
  }
  // The first i in [from, limit) with a "-" at i and at i + 5, or `limit`.
  std::size_t next_dash_pair(std::size_t from, std::size_t limit) const {
    const std::uint64_t* m = dashes();
    return cached(dash_pair_, from, limit, [m](std::size_t k) { return m[k] & ((m[k] >> 5) | (m[k + 1] << 59)); });
  }

 private:
  std::uint64_t* separators() const { return masks_; }
  std::uint64_t* ats() const { return separators() + count_; }
  std::uint64_t* dashes() const { return separators() + 2 * count_; }

  // The last anchor a search found: the first at or after the `from` it was asked for.
  struct Found {
    std::size_t at = 0;
    bool known = false;
  };

  // The first flagged unit in [from, limit), or `limit`, through `found`.
  template <class Bits>
  std::size_t cached(Found& found, std::size_t from, std::size_t limit, Bits bits) const {
    if (!found.known || found.at < from) found = {next(from, text_.size(), bits), true};
    return found.at < limit ? found.at : limit;
  }

  // The first flagged unit in [from, limit), or `limit`; `bits(k)` gives block k's flags.
  template <class Bits>
  std::size_t next(std::size_t from, std::size_t limit, Bits bits) const {
    if (from >= limit) return limit;
    std::size_t k = from / simd::kAnchorBlock;
    const std::size_t last = (limit - 1) / simd::kAnchorBlock;
    ensure(k + 2);  // a dash pair looks into the next block
    std::uint64_t flags = bits(k) & (~std::uint64_t{0} << (from % simd::kAnchorBlock));
    while (flags == 0) {
      if (++k > last) return limit;
      ensure(k + 2);
      flags = bits(k);
    }
    const std::size_t i = k * simd::kAnchorBlock + static_cast<std::size_t>(std::countr_zero(flags));
    return i < limit ? i : limit;
  }

  // Blocks per window of the anchor pass.
  static constexpr std::size_t kWindowBlocks = 64;

  // Runs the anchor pass up to block `blocks` (exclusive), a window at least.
  void ensure(std::size_t blocks) const {
    if (blocks > computed_ && computed_ < count_) extend(blocks);
  }
  [[gnu::noinline]] void extend(std::size_t blocks) const {
    const std::size_t to = std::min(count_, std::max(blocks, computed_ + kWindowBlocks));
    const std::size_t first = computed_ * simd::kAnchorBlock;
    const std::size_t last = std::min(text_.size(), to * simd::kAnchorBlock);
    simd::anchor_blocks(text_.data() + first, last - first, separators() + computed_, ats() + computed_,
                        dashes() + computed_, units_or_ ? units_or_.get() + computed_ : nullptr, path_);
    computed_ = to;
  }

  std::span<const Char> text_;
  std::size_t count_;
  mutable std::size_t computed_ = 0;  // blocks the anchor pass has done
  simd::Path path_ = simd::best_path();
  std::uint64_t* masks_;  // separators, then at signs, then dashes, then one 0
  std::unique_ptr<std::uint64_t[]> heap_masks_;
  std::unique_ptr<std::uint32_t[]> units_or_;
  mutable Found separator_, at_, dash_pair_;
};

// a + b + carry, with the carry out in `carry`.
inline std::uint64_t add_with_carry(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
#if RG_SIMD_X86
  // One add-with-carry instruction, where the portable form below takes two additions and two
  // compares.
  unsigned long long sum;
  carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &sum);
  return sum;
#else
  const std::uint64_t s = a + b;
  const std::uint64_t sum = s + carry;
  carry = static_cast<std::uint64_t>(s < a) | static_cast<std::uint64_t>(sum < s);
  return sum;
#endif
}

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
