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
// Where "@" are many (text of odd characters), most of them are ruled out 64 units at a time
// on bit masks before any is looked at on its own (EmailCandidates below): an "@" can start a
// match only if a local-part character comes before it and its domain run D holds a "." (not
// its first character) followed by two letters whose letter run ends at no word character.
// That is necessary for the match in a segment too: a segment ends where a path begins, at a
// "/" or "\" (no domain or word characters), or at the drive letter of "C:\", where the letter
// run of the whole text goes on one letter and then ends at the ":".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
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

// The "@" of a text that may start an address, in order: where a block holds few "@", each of
// them; where it holds many (or a domain run goes on from the block before), only those the
// bit masks of their blocks leave; where those come close together, each again for a while.
// Asked with `from` never decreasing.
//
// Per block, on masks (bit i for unit i):
//   starts S     the first unit of each domain run that follows an "@" with a local-part
//                character before it;
//   reach        the domain runs from each start;
//   dots         the "." of the reach past its start;
//   seconds      the second letter after each of those dots;
//   ends E       the end of the letter run through each second letter, at no word character
//                (units from U+0080 up count as none here: the check of the candidate decides);
//   hits         the first end in each reach or just after it: adding S to the reach, with
//                the ends taken out, stops there.
// Each hit's "@" comes before the last start at or below the hit. Shifts and additions carry
// their bits into the next block, which is evaluated as long as a reach is undecided, so runs
// cross blocks freely. Linear time: every block is evaluated at most once.
template <class Char>
class EmailCandidates {
 public:
  explicit EmailCandidates(const Anchors<Char>& anchors)
      : anchors_(anchors), n_(anchors.text().size()), blocks_(anchors.block_count()) {}

  // The vector path of the class masks.
  simd::Path path() const { return path_; }

  // The first "@" in [from, limit) that may start an address, or `limit`. When that "@" lies
  // in a block whose "@" are each checked, `rest` is set to the others after it (bit i for
  // unit i of its block), which the caller takes before asking again; else to 0.
  [[gnu::always_inline]] std::size_t next(std::size_t from, std::size_t limit, std::uint64_t& rest) {
    rest = 0;
    while (true) {
      while (head_ < tail_ && queue_[head_] < from) ++head_;
      if (head_ < tail_) return std::min(queue_[head_], limit);
      from = std::max(from, decided_);
      if (from >= limit) return limit;
      if (!open_) {
        const std::size_t at = anchors_.next_at(from, limit);
        if (at == limit) return limit;
        const std::size_t k = at / kBlock;
        if (k != block_ || k == 0 || k < checked_until_) {
          const std::uint64_t ats = anchors_.ats_of(k);
          if (k < checked_until_ || sparse(ats)) {
            rest = ats & (~std::uint64_t{1} << (at % kBlock));
            return at;
          }
          enter(k);
        }
      }
      run();
    }
  }

 private:
  static constexpr std::size_t kBlock = simd::kAnchorBlock;
  // Blocks whose class masks are made at a time.
  static constexpr std::size_t kWindow = 8;
  // A run of blocks this short that ends in candidates leaves the "@" of the next blocks to
  // the check of each (there the masks do not pay for themselves): kCheckedBlocks of them,
  // twice as many each time that happens again before a run of more than kCheckedBlocks.
  static constexpr std::size_t kShortRun = 4, kCheckedBlocks = 64;
  // Whether a block with these "@" is left to the check of each: one or none.
  static bool sparse(std::uint64_t ats) { return (ats & (ats - 1)) == 0; }

  // What one block hands to the next.
  struct Carry {
    std::uint64_t local = 0;    // top bit of the local-part characters
    std::uint64_t at = 0;       // top bit of the "@" after a local-part character
    std::uint64_t letter = 0;   // top bit of the letters
    std::uint64_t dots = 0;     // top two bits of the dots
    std::uint64_t reach = 0;    // carry of the reach's addition
    std::uint64_t letters = 0;  // carry of the ends' addition
    std::uint64_t hit = 0;      // carry of the hits' addition: a reach without an end goes on
  };

  // Makes block k the next to evaluate, as if no block before it had been.
  [[gnu::noinline]] void enter(std::size_t k) {
    carry_ = Carry{};
    if (k != 0) {
      const Char last = anchors_.text()[k * kBlock - 1];
      carry_.local = text::is_local_part(last);
      carry_.letter = text::is_ascii_letter(last);
    }
    block_ = k;
  }

  // Evaluates blocks from block_ on, until one yields candidates, or no "@" is undecided and
  // the next block holds none.
  [[gnu::noinline]] void run() {
    head_ = tail_ = 0;
    Carry c = carry_;
    std::size_t k = block_;
    std::size_t last_start = last_start_;
    // Block k's candidates into the queue; whether the run stops after it.
    auto step = [&](const simd::WordMasks& m, std::uint64_t ats, std::uint64_t next_ats)
        __attribute__((always_inline)) {
      const std::size_t base = k * kBlock;
      const std::uint64_t at_local = ats & ((m.local << 1) | c.local);
      const std::uint64_t starts = ((at_local << 1) | c.at) & m.domain;
      const std::uint64_t reach = m.domain & ~add_with_carry(m.domain, starts, c.reach);
      const std::uint64_t dots = m.dot & reach & ~starts;
      const std::uint64_t seconds = m.letter & ((m.letter << 1) | c.letter) & ((dots << 2) | c.dots);
      const std::uint64_t ends = add_with_carry(m.letter, seconds, c.letters) & ~m.word;
      std::uint64_t hits = add_with_carry(reach & ~ends, starts, c.hit) & ends;
      while (hits != 0) {
        const std::uint64_t below = starts & (hits ^ (hits - 1));
        const std::size_t start =
            below != 0 ? base + 63 - static_cast<std::size_t>(std::countl_zero(below)) : last_start;
        queue_[tail_++] = start - 1;
        hits &= hits - 1;
      }
      if (starts != 0) last_start = base + 63 - static_cast<std::size_t>(std::countl_zero(starts));
      c.local = m.local >> 63;
      c.at = at_local >> 63;
      c.letter = m.letter >> 63;
      c.dots = dots >> 62;
      ++k;
      open_ = (c.hit | c.at) != 0;
      if (tail_ == 0 && (open_ || next_ats != 0)) return false;
      decided_ = c.at != 0 ? base + 63 : c.hit != 0 ? last_start - 1 : base + kBlock;
      return true;
    };
    while (true) {
      if (k >= blocks_) {
        // Past the last block, for an address that ends with the text.
        step(kNone, 0, 0);
        break;
      }
      if (k - window_first_ >= window_count_) {
        window_first_ = k;
        window_count_ = std::min(kWindow, blocks_ - k);
        const std::size_t first = k * kBlock;
        simd::word_mask_blocks(anchors_.text().data() + first, std::min(n_ - first, window_count_ * kBlock), window_,
                               path_);
      }
      const std::size_t end = window_first_ + window_count_;
      const std::uint64_t* ats = anchors_.ats_through(std::min(blocks_, end + 1));
      bool stop = false;
      while (!stop && k < end) stop = step(window_[k - window_first_], ats[k], k + 1 < blocks_ ? ats[k + 1] : 0);
      if (stop) break;
    }
    if (tail_ != 0 && k - block_ <= kShortRun) {
      checked_until_ = k + backoff_;
      backoff_ = std::min<std::size_t>(2 * backoff_, blocks_ + 1);
    } else if (k - block_ > kCheckedBlocks) {
      backoff_ = kCheckedBlocks;
    }
    carry_ = c;
    block_ = k;
    last_start_ = last_start;
  }

  static constexpr simd::WordMasks kNone{0, 0, 0, 0, 0};

  const Anchors<Char>& anchors_;
  std::size_t n_, blocks_;
  simd::Path path_ = simd::best_path();
  std::size_t block_ = 0;  // the next block to evaluate
  Carry carry_;
  bool open_ = false;                     // whether an "@" of the blocks evaluated is undecided
  std::size_t decided_ = 0;               // every "@" before this has been decided, or handed out
  std::size_t last_start_ = 0;            // the last start of the blocks evaluated
  std::size_t checked_until_ = 0;         // the "@" of blocks before this are checked one by one
  std::size_t backoff_ = kCheckedBlocks;  // how many blocks the next short run leaves so
  // The candidates found and not yet handed out (those of one block: the queue is emptied
  // before the next is evaluated).
  std::size_t queue_[kBlock];
  std::size_t head_ = 0, tail_ = 0;
  // The class masks of blocks [window_first_, window_first_ + window_count_).
  simd::WordMasks window_[kWindow];
  std::size_t window_first_ = 0, window_count_ = 0;
};

// The first match of _EMAIL_RE in `segment` that starts at or after `from`, as the
// interpreter's search finds it; kNoMatch when there is none.
template <class Char>
Match find_email(EmailCandidates<Char>& candidates, std::span<const Char> text, Segment segment, std::size_t from) {
  const std::size_t n = segment.hi;
  std::uint64_t rest = 0;  // the other "@" of the block of the last one, when each is checked
  std::size_t base = 0;    // that block's first unit
  while (from < n) {
    std::size_t at;
    if (rest != 0) {
      at = base + static_cast<std::size_t>(std::countr_zero(rest));
      rest &= rest - 1;
    } else {
      at = candidates.next(from, n, rest);
      base = at / simd::kAnchorBlock * simd::kAnchorBlock;
    }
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
