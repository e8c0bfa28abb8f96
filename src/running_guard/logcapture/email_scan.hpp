// The scanner of _EMAIL_RE: \b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b
//
// The local part cannot hold "@", so from any start it must be the whole run of local-part
// characters, and that run must end at an "@". After the "@" the greedy domain class takes its
// whole run (D below) and gives back characters until a "." that is followed by two or more
// letters ending at a boundary; the letter count is greedy too, and since a shorter count would
// end between two letters (no boundary), only the full letter run can end the match. So the
// match for an "@" ends after the rightmost "." of D (not its first character) whose letter run
// has at least two letters and no word character after it; none means no match. The start is
// the leftmost \b within the local run before the "@".
//
// Linear time: the scan is anchored on each "@" in turn; the local run (looked at backwards,
// then forwards) lies between the previous "@" and this one, and the domain run after it ends
// before the next "@", so every character is looked at a bounded number of times.
//
// Where "@" are many (text of odd characters), most of them are ruled out without being
// looked at on their own (EmailCandidates below): a match needs a "." in its domain run D (not
// D's first character) followed by two letters; a match within a segment holds the same
// units of the text.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "logcapture/scan_common.hpp"
#include "simd/simd.hpp"
#include "text/char_classes.hpp"

namespace rg::logcapture {
namespace detail {

// Bits [0, count) of a mask.
constexpr std::uint64_t first_bits(std::size_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// Blocks whose class masks the long runs are taken in at a time.
inline constexpr std::size_t kRunWindow = 4;

// What one block of a domain run hands to the next.
struct DomainCarry {
  std::uint64_t letter = 0;  // top bit of the run's letters
  std::uint64_t dots = 0;    // top two bits of the dots that count
  std::uint64_t sum = 0;     // carry of the ends' addition: a letter run with two letters goes on
};

// The units of a block (bit i for unit i) that end a letter run of the domain run with a
// counted dot and two letters before its end, at no word character (ASCII: the caller checks
// a unit from U+0080 up). `run`: the block's units of the domain run; `dots`: its dots that
// count (all but one at the run's first unit); `word`: the word characters.
inline std::uint64_t letter_run_ends(std::uint64_t run, std::uint64_t dots, std::uint64_t letter, std::uint64_t word,
                                     DomainCarry& carry) {
  const std::uint64_t letters = letter & run;
  const std::uint64_t seconds = letters & ((letters << 1) | carry.letter) & ((dots << 2) | carry.dots);
  const std::uint64_t ends = add_with_carry(letters, seconds, carry.sum) & ~word;
  carry.letter = letters >> 63;
  carry.dots = dots >> 62;
  return ends;
}

// End of the match whose domain part starts at `domain`, or nothing when it cannot match:
// the domain run taken a window of blocks at a time, on their class masks. (Out of line, as
// local_start: they serve the runs too long for decide_by_masks.)
template <class Char>
[[gnu::noinline]] std::optional<std::size_t> domain_end(std::span<const Char> text, Segment segment, std::size_t domain,
                                                        simd::Path path) {
  constexpr std::size_t kBlock = simd::kAnchorBlock;
  std::optional<std::size_t> end;
  DomainCarry carry;
  std::uint64_t not_counted = 1;  // the run's first unit, which counts as no dot
  simd::WordMasks window[kRunWindow];
  for (std::size_t base = domain;;) {
    // Units from segment.hi on are in no class (a block past it has none).
    const std::size_t count = std::min(segment.hi - base, kRunWindow * kBlock);
    const std::size_t blocks = std::max<std::size_t>(1, (count + kBlock - 1) / kBlock);
    if (count != 0) {
      simd::word_mask_blocks(text.data() + base, count, window, path);
    } else {
      window[0] = simd::WordMasks{0, 0, 0, 0, 0};
    }
    for (std::size_t k = 0; k < blocks; ++k, base += kBlock) {
      const simd::WordMasks& m = window[k];
      const std::uint64_t run = m.domain & ~(m.domain + 1);  // the run goes on from bit 0
      std::uint64_t ends = letter_run_ends(run, m.dot & run & ~not_counted, m.letter, m.word, carry);
      not_counted = 0;
      if (run != ~std::uint64_t{0}) {
        // The run ends in this block. Its units are ASCII: only the one after it may be a
        // word character of another script.
        const unsigned run_end = static_cast<unsigned>(std::countr_one(run));
        const std::size_t after = base + run_end;
        if ((ends >> run_end & 1) != 0 && after < segment.hi && text[after] >= 0x80 && is_word(text[after])) {
          ends &= ~(std::uint64_t{1} << run_end);
        }
        if (ends != 0) end = base + 63 - static_cast<std::size_t>(std::countl_zero(ends));
        return end;
      }
      if (ends != 0) end = base + 63 - static_cast<std::size_t>(std::countl_zero(ends));
    }
  }
}

// The start of the run of local-part characters that ends at `at` and starts no earlier than
// `from`: back from `at` a window of blocks at a time, on their class masks.
template <class Char>
std::size_t local_run_start(std::span<const Char> text, std::size_t from, std::size_t at, simd::Path path) {
  constexpr std::size_t kBlock = simd::kAnchorBlock;
  simd::WordMasks window[kRunWindow];
  for (std::size_t top = at; top > from;) {
    const std::size_t lo = top - from > kRunWindow * kBlock ? top - kRunWindow * kBlock : from;
    simd::word_mask_blocks(text.data() + lo, top - lo, window, path);
    for (std::size_t k = (top - lo - 1) / kBlock + 1; k-- > 0;) {  // the blocks of [lo, top), the last first
      const std::uint64_t outside = ~window[k].local & first_bits(top - lo - k * kBlock);
      if (outside != 0) return lo + k * kBlock + 64 - static_cast<std::size_t>(std::countl_zero(outside));
    }
    top = lo;
  }
  return from;
}

// Leftmost \b in the run of local-part characters that ends at `at` and starts no earlier
// than `from`, or nothing.
template <class Char>
[[gnu::noinline]] std::optional<std::size_t> local_start(std::span<const Char> text, Segment segment, std::size_t from,
                                                         std::size_t at, simd::Path path) {
  constexpr std::size_t kBlock = simd::kAnchorBlock;
  const std::size_t start = local_run_start(text, from, at, path);
  if (start == at) return std::nullopt;
  if (word_boundary_at(text, segment, start)) return start;
  // Past its first unit the run is ASCII: its boundaries are where the word mask changes,
  // taken forward a window of blocks at a time.
  simd::WordMasks window[kRunWindow];
  std::uint64_t word_before = 0;  // top bit of the last block's word mask
  std::uint64_t looked_at = 1;    // the run's first unit
  for (std::size_t lo = start; lo < at; lo += kRunWindow * kBlock) {
    const std::size_t count = std::min(at - lo, kRunWindow * kBlock);
    simd::word_mask_blocks(text.data() + lo, count, window, path);
    for (std::size_t k = 0; k * kBlock < count; ++k) {
      const std::uint64_t word = window[k].word;
      const std::uint64_t boundaries =
          (word ^ ((word << 1) | word_before)) & first_bits(count - k * kBlock) & ~looked_at;
      if (boundaries != 0) return lo + k * kBlock + static_cast<std::size_t>(std::countr_zero(boundaries));
      word_before = word >> 63;
      looked_at = 0;
    }
  }
  return std::nullopt;
}

// What the class masks of the units around one "@" tell about the match there.
enum class Decision : std::uint8_t { match, none, undecided };

// Units on each side of an "@" that decide_by_masks looks at.
inline constexpr std::size_t kSide = simd::kAnchorBlock / 2;

// The match for the "@" at `at` (with a local-part character before it, at or after `from`,
// and a domain character after it), from the class masks of the kSide units before it and
// the kSide from it (kSide <= at, at + kSide <= the text's size), as one block: the ends
// domain_end and local_start give. Undecided when the local run or the domain run reaches
// the edge of the units looked at.
template <class Char>
Decision decide_by_masks(std::span<const Char> text, Segment segment, std::size_t from, std::size_t at, simd::Path path,
                         Match& match) {
  // Bit i for unit first + i, the "@" at bit kSide. Each mask is read whole: a read of half a
  // mask would not be served from the kernel's store still on its way to the cache, and waits
  // for it.
  const std::size_t first = at - kSide;
  const simd::WordMasks m = simd::word_masks(text.data() + first, 2 * kSide, path);
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  auto from_on = [&](std::size_t i) { return i <= first ? kAll : kAll << (i - first); };
  const std::uint64_t up_to_at = (std::uint64_t{2} << kSide) - 1;  // bits [0, kSide]

  // The domain run D after the "@"; units from segment.hi on are in no class.
  const std::uint64_t inside = segment.hi - first >= 2 * kSide ? kAll : (std::uint64_t{1} << (segment.hi - first)) - 1;
  const std::uint64_t to_run_end = (m.domain & inside) | up_to_at;
  if (to_run_end == kAll) return Decision::undecided;
  const unsigned run_end = static_cast<unsigned>(std::countr_one(to_run_end));
  const std::uint64_t run = to_run_end & ~(to_run_end + 1) & ~up_to_at;
  const std::uint64_t dots = m.dot & run & ~(std::uint64_t{1} << (kSide + 1));
  DomainCarry from_nothing;
  // The units of D are ASCII: only the one at its end may be a word character of another
  // script.
  std::uint64_t ends = letter_run_ends(run, dots, m.letter, m.word & inside, from_nothing);
  if ((ends >> run_end & 1) != 0 && first + run_end < segment.hi && text[first + run_end] >= 0x80 &&
      is_word(text[first + run_end])) {
    ends &= ~(std::uint64_t{1} << run_end);
  }
  if (ends == 0) return Decision::none;

  // The local run before the "@", from `from` on; units before segment.lo are no word
  // characters.
  const std::uint64_t from_run_start = (m.local & from_on(from)) | ~(up_to_at >> 1);
  if (from_run_start == kAll) return Decision::undecided;
  const unsigned start = 64 - static_cast<unsigned>(std::countl_one(from_run_start));
  std::uint64_t word = m.word & from_on(segment.lo);
  const std::size_t outside = first + start - 1;  // the unit before the run
  if (outside >= segment.lo && text[outside] >= 0x80 && is_word(text[outside])) {
    word |= std::uint64_t{1} << (start - 1);
  }
  const std::uint64_t boundaries = (word ^ (word << 1)) & (kAll << start) & (up_to_at >> 1);
  if (boundaries == 0) return Decision::none;
  match = Match{first + static_cast<std::size_t>(std::countr_zero(boundaries)),
                first + 63 - static_cast<std::size_t>(std::countl_zero(ends))};
  return Decision::match;
}

}  // namespace detail

// The "@" of a text that may start an address, in order. Where a block holds one "@", it is
// handed out as it is (most such "@" are ruled out by their neighbours). Elsewhere the ends
// an address may have rule most of them out at once, 64 units at a time on bit masks: an "@"
// starts a domain run D, and a letter run of two letters or more after a "." of D (not D's
// first unit) ends at a unit where an address may end. D holds no "@", so of the "@" before
// the first such end only the last can start a match, and an "@" whose first such end lies
// past the end of its segment starts none in that segment (a segment ends at a path's root,
// and D runs on into one by a unit at most: a letter before ":"). The masks leave out what
// would need more classes than letters, dots and domain characters (the local part, the word
// character that may follow the letters): they keep more "@" than match, never fewer. Asked
// with `from` never decreasing.
//
// Linear time: the ends are made once, block by block in order; each search back for the last
// "@" before an end goes no further back than the start of that end's domain run, and the next
// search starts past that run.
template <class Char>
class EmailCandidates {
 public:
  explicit EmailCandidates(const Anchors<Char>& anchors)
      : anchors_(anchors), n_(anchors.text().size()), blocks_(anchors.block_count()) {}

  // The vector path of the class masks.
  simd::Path path() const { return path_; }

  // The first "@" in [from, limit) that may start an address in a segment that ends at
  // `limit`, or `limit`.
  [[gnu::always_inline]] std::size_t next(std::size_t from, std::size_t limit) {
    if (from >= limit) return limit;
    if (!known_ || owner_ < from) find(from);
    return end_ <= limit + 1 ? std::min(owner_, limit) : limit;
  }

 private:
  static constexpr std::size_t kBlock = simd::kAnchorBlock;
  // Blocks whose ends are made at a time.
  static constexpr std::size_t kWindow = 8;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Whether a block with these "@" hands them out as they are: one or none.
  static bool sparse(std::uint64_t ats) { return (ats & (ats - 1)) == 0; }

  // What the ends' evaluation of one block hands to the next.
  struct Carry {
    std::uint64_t at = 0;     // top bit of the "@"
    std::uint64_t reach = 0;  // carry of the runs' addition: a domain run after an "@" goes on
    detail::DomainCarry run;  // the letter runs' ends, as in a domain run's blocks
  };

  // Finds the first "@" at or after `from` that may start an address, and its first end.
  [[gnu::noinline]] void find(std::size_t from) {
    known_ = true;
    owner_ = n_;
    end_ = kNone;
    const std::size_t at = anchors_.next_at(from, n_);
    if (at == n_) return;
    if (at / kBlock >= window_first_ + window_count_ && sparse(anchors_.ats_of(at / kBlock))) {
      owner_ = end_ = at;
      return;
    }
    const std::size_t end = next_end(at + 1);
    if (end == kNone) return;
    owner_ = last_at_before(end);  // at or after `at`: D holds no "@"
    end_ = end;
  }

  // The first end at or after `from`, or kNone.
  std::size_t next_end(std::size_t from) {
    if (from >= n_) return kNone;
    std::uint64_t from_on = ~std::uint64_t{0} << (from % kBlock);  // in the first block
    for (std::size_t k = from / kBlock; k < blocks_; ++k) {
      if (k - window_first_ >= window_count_) fill_window(k);
      const std::uint64_t bits = ends_[k - window_first_] & from_on;
      from_on = ~std::uint64_t{0};
      if (bits != 0) return k * kBlock + static_cast<std::size_t>(std::countr_zero(bits));
    }
    // An end at the end of a text of whole blocks is the last block's carry.
    return n_ % kBlock == 0 && carry_.run.sum != 0 ? n_ : kNone;
  }

  // Makes the ends of the blocks from k on, a window of them. Where the window does not
  // follow the last one made, the carries into it are taken from the units before it as if
  // a domain run there came after an "@" (more ends kept than need be, none dropped).
  [[gnu::noinline]] void fill_window(std::size_t k) {
    const std::span<const Char> text = anchors_.text();
    const std::size_t first = k * kBlock;
    Carry c = k == window_first_ + window_count_ ? carry_ : carry_before(first);
    window_first_ = k;
    window_count_ = std::min(kWindow, blocks_ - k);
    const std::uint64_t* ats = anchors_.ats_through(k + window_count_);
    std::uint64_t any_at = 0;
    for (std::size_t j = 0; j < window_count_; ++j) any_at |= ats[k + j];
    if ((any_at | c.at | c.reach) == 0) {
      // No domain run after an "@" reaches into the window or starts in it.
      std::fill(ends_, ends_ + window_count_, 0);
      carry_ = Carry{};
      return;
    }
    simd::LetterDotMasks masks[kWindow];
    simd::letter_dot_mask_blocks(text.data() + first, std::min(n_ - first, window_count_ * kBlock), masks, path_);
    for (std::size_t j = 0; j < window_count_; ++j) {
      const simd::LetterDotMasks& m = masks[j];
      const std::uint64_t run_starts = ((ats[k + j] << 1) | c.at) & m.domain;
      const std::uint64_t runs = m.domain & ~add_with_carry(m.domain, run_starts, c.reach);
      // Only letters are taken for word characters here: more ends kept, none dropped.
      ends_[j] = detail::letter_run_ends(runs, m.dot & runs & ~run_starts, m.letter, m.letter, c.run);
      c.at = ats[k + j] >> 63;
    }
    carry_ = c;
  }

  // The carries into the block that starts at unit `first`, from the units before it, with a
  // domain run there taken as one after an "@" and a letter run as one after a dot.
  Carry carry_before(std::size_t first) const {
    const std::span<const Char> text = anchors_.text();
    Carry c;
    if (first >= 1) {
      const Char last = text[first - 1];
      const auto letter = static_cast<std::uint64_t>(text::is_ascii_letter(last));
      c.at = last == '@';
      c.reach = is_domain_char(last);
      c.run.letter = letter;
      c.run.sum = letter;
      c.run.dots = static_cast<std::uint64_t>(last == '.') << 1;
    }
    if (first >= 2) c.run.dots |= static_cast<std::uint64_t>(text[first - 2] == '.');
    return c;
  }

  // The last "@" before `end` (there is one).
  std::size_t last_at_before(std::size_t end) const {
    std::size_t k = (end - 1) / kBlock;
    std::uint64_t ats = anchors_.ats_of(k) & detail::first_bits(end - k * kBlock);
    while (ats == 0) ats = anchors_.ats_of(--k);
    return k * kBlock + 63 - static_cast<std::size_t>(std::countl_zero(ats));
  }

  const Anchors<Char>& anchors_;
  std::size_t n_, blocks_;
  simd::Path path_ = simd::best_path();
  // The "@" found last (n_ when there is none more) and its first end (kNone when there is
  // none; the "@" itself when it was handed out as it is).
  bool known_ = false;
  std::size_t owner_ = 0, end_ = 0;
  // The ends of blocks [window_first_, window_first_ + window_count_), and the carries out of
  // the last.
  std::uint64_t ends_[kWindow] = {};
  std::size_t window_first_ = 0, window_count_ = 0;
  Carry carry_;
};

// The first match of _EMAIL_RE in `segment` that starts at or after `from`, as the
// interpreter's search finds it; kNoMatch when there is none.
template <class Char>
Match find_email(EmailCandidates<Char>& candidates, std::span<const Char> text, Segment segment, std::size_t from) {
  const std::size_t n = segment.hi;
  // An address takes six units at least (x@y.zz).
  if (n - from < 6) return kNoMatch;
  while (from < n) {
    const std::size_t at = candidates.next(from, n);
    if (at >= n) return kNoMatch;
    // An address needs a local-part character before the "@" and a domain character after it;
    // most "@" in odd text have neither, and this spares them the scans.
    const bool neighbours = at > from && at + 1 < n && is_local_part(text[at - 1]) && is_domain_char(text[at + 1]);
    if (neighbours) {
      // Most addresses are decided on the masks of the units around the "@"; those near the
      // ends of the text or with long runs block by block.
      auto decision = detail::Decision::undecided;
      Match match = kNoMatch;
      if (at >= detail::kSide && at + detail::kSide <= text.size()) {
        decision = detail::decide_by_masks(text, segment, from, at, candidates.path(), match);
      }
      if (decision == detail::Decision::match) return match;
      if (decision == detail::Decision::undecided) {
        if (const auto end = detail::domain_end(text, segment, at + 1, candidates.path())) {
          if (const auto start = detail::local_start(text, segment, from, at, candidates.path())) {
            return Match{*start, *end};
          }
        }
      }
    }
    from = at + 1;
  }
  return kNoMatch;
}

}  // namespace rg::logcapture
