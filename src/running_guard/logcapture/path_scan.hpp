// The scanner of _PATH_RE: (?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+
//
// All of a match lies within one run of path characters (P below: anything but white space,
// an apostrophe, a quotation mark, "<", ">" and "|"; the separators S, "/" and "\", are path
// characters too). It starts at a root: a letter, ":" and "\" (a drive); two "\"; or one "/".
// The first character decides which, so the alternatives never compete. The body (?:P+S)+P+
// after the root can match only if a separator follows the body's first character and has a
// path character after it, inside the run; then the greedy last P+ takes the rest of the run,
// so the match ends where the run ends. A later root in the same run starts its body no
// earlier, so only the leftmost root of a run can match, and it needs a separator two or more
// places past the root's last character that is followed by a path character of the run.
//
// That is evaluated 64 units at a time on bit masks (bit i for unit i of a block), with
// additions doing the walks along runs: adding a bit at the start of a stretch of ones clears
// the stretch and sets the bit after it. Per block:
//   root ends R     "/", or "\" after "\", or "\" after ":" after a letter (each root ends at
//                   a separator, and the roots of a run end in the order they start);
//   first roots F   the root ends of R with no root end before them in their run;
//   after roots     the units of each run from its F on;
//   hits            the path characters that follow a separator and have the three units
//                   before them in their run from F on (so the separator lies two or more
//                   places past F);
//   ends            the unit after the run of each hit, where the hits carried along the run
//                   stop: a match from the root of the run's F to there.
// Shifts and additions carry their bits from one block into the next, so runs cross blocks
// freely. Blocks without a separator and with no run open into them are skipped, from the
// anchor masks. Linear time: every block is evaluated at most once, in a fixed number of
// operations.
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

// A root: where it starts and where the body after it starts.
struct Root {
  std::size_t start;
  std::size_t body;
};

// The root at `separator`, the first separator at or after `from` in a stretch of text with no
// root before it in its run: just before it (a drive, or two "\" that began before `from`), at
// it, or none when it is a lone "\". (A root that begins before the stretch is not cut off:
// the units before it are a stop, or part of the same run with no root.)
template <class Char>
std::optional<Root> root_at(std::span<const Char> text, std::size_t from, std::size_t separator) {
  if (text[separator] == '/') return Root{separator, separator + 1};
  if (separator >= 2 && text[separator - 1] == ':' && is_ascii_letter(text[separator - 2])) {
    return Root{separator - 2, separator + 1};
  }
  if (separator == from && from >= 1 && text[from - 1] == '\\') return Root{from - 1, from + 1};
  if (separator + 1 < text.size() && text[separator + 1] == '\\') return Root{separator, separator + 2};
  return std::nullopt;
}

}  // namespace detail

// The matches of _PATH_RE in the whole text, in order, as the interpreter's finditer finds
// them. Where separators are sparse (a few in a block), a run is decided on its own: its
// first root, the end of the run from a vector search, and the first separator after the
// body's first character; where they are dense, the blocks are evaluated on bit masks, a
// batch at a time, and so are the blocks after them for as long as each holds a separator.
template <class Char>
class PathMatches {
 public:
  explicit PathMatches(const Anchors<Char>& anchors) : anchors_(anchors), n_(anchors.text().size()) {}

  // The next match; kNoMatch when there are no more.
  [[gnu::always_inline]] Match next() {
    while (true) {
      if (with_ends_ != 0) return take_end();
      if (block_ >= anchors_.block_count()) return finish();
      // After dense blocks, the next one is evaluated on masks too when it holds a
      // separator: where separators are frequent, a block-by-block choice of route is
      // mispredicted often, and their count varies widely from block to block.
      if (idle() && !(dense_ && anchors_.separators_of(block_) != 0)) {
        // No run with a root is open: the next separator's block decides how to go on.
        const std::size_t separator = anchors_.next_separator(pos_, n_);
        if (separator == n_) {
          block_ = anchors_.block_count();
          return kNoMatch;
        }
        const std::size_t k = separator / kBlock;
        if (sparse(anchors_.separators_of(k))) {
          if (const Match m = decide_runs()) return m;
          continue;
        }
        enter(k);
      }
      evaluate_blocks();
      pos_ = std::min(n_, block_ * kBlock);
    }
  }

 private:
  static constexpr std::size_t kBlock = simd::kAnchorBlock;
  // Blocks evaluated in one go on the dense route, at most: their path classes are made in
  // one vector call, and their evaluations, which depend on each other only through the
  // carries, overlap.
  static constexpr std::size_t kBatch = 16;
  // Whether a block with these separators is sparse: four or fewer.
  static bool sparse(std::uint64_t separators) {
    for (int i = 0; i < 4; ++i) separators &= separators - 1;
    return separators == 0;
  }

  // What one block hands to the next: the top bits of the masks that later blocks shift in
  // (of the classes and of F) and the carries of the additions.
  struct Carry {
    std::uint64_t path = 0;       // top bit of P
    std::uint64_t separator = 0;  // top bit of S
    std::uint64_t backslash = 0;  // top bit of "\"
    std::uint64_t colon = 0;      // top bit of ":"
    std::uint64_t letter = 0;     // top two bits of the letters
    std::uint64_t before = 0;     // the stretch before a run's first root goes on
    std::uint64_t after = 0;      // top bit of the units after roots
    std::uint64_t after2 = 0;     // top two bits of the units after roots with one before
    std::uint64_t match = 0;      // a run with a hit goes on: a match to its end
  };

  static bool path_at(Char c) {
    const std::uint32_t u = c;
    return !(u < 0x80 ? simd::is_ascii_path_stop(u) : simd::is_wide_space(u));
  }

  // The match of the lowest end left in the batch.
  Match take_end() {
    const std::size_t j = static_cast<std::size_t>(std::countr_zero(with_ends_));
    std::uint64_t& ends = ends_[j];
    const std::size_t e = static_cast<std::size_t>(std::countr_zero(ends));
    ends &= ends - 1;
    with_ends_ &= ~(static_cast<std::uint64_t>(ends == 0) << j);
    // The first root of the run: the last before its end, in this block or an earlier one.
    // Both are made, and one is chosen without a branch: runs cross blocks at random. (The or
    // with 1 spares the bit scan its case of no bits.)
    const std::uint64_t below = first_roots_[j] & ((std::uint64_t{1} << e) - 1);
    const std::size_t here = last_bit(batch_ + j, below | 1), before = roots_before_[j];
    const std::size_t in_block = 0 - static_cast<std::size_t>(below != 0);
    const std::size_t root = (here & in_block) | (before & ~in_block);
    return Match{root_start(root), (batch_ + j) * kBlock + e};
  }

  // The unit of the highest bit of `bits` (not 0) in block k.
  static std::size_t last_bit(std::size_t k, std::uint64_t bits) {
    return k * kBlock + 63 - static_cast<std::size_t>(std::countl_zero(bits));
  }

  // Where the root that ends at `root_end` starts: at a "/", one unit back after "\", else
  // two (a drive). Without branches, which the kinds of roots in a mix of them would
  // mispredict; a root that ends at unit 0 is a "/".
  std::size_t root_start(std::size_t root_end) const {
    const std::span<const Char> text = anchors_.text();
    const std::size_t slash = text[root_end] == '/';
    const std::size_t two_backslashes = text[root_end - (root_end != 0)] == '\\';
    return root_end - (1 - slash) * (2 - two_backslashes);
  }

  // Whether no run with a root is open at the search position.
  bool idle() const { return carry_.after == 0 && carry_.match == 0; }

  // Goes on from `pos`, which a stop ends or is (or the start of the text), as if nothing
  // came before it.
  void resume(std::size_t pos) {
    pos_ = pos;
    block_ = pos / kBlock;
    carry_ = Carry{};
    dense_ = false;
    low_ = pos % kBlock == 0 ? 0 : (std::uint64_t{1} << (pos % kBlock)) - 1;
  }

  // Decides runs on their own from pos_ for as long as the next separator lies in a sparse
  // block: the first match, or kNoMatch when a dense block (or the end of the text) comes
  // first. The search position is left at the end of the last run decided.
  Match decide_runs() {
    const std::span<const Char> text = anchors_.text();
    std::size_t from = pos_;
    while (true) {
      const std::size_t separator = anchors_.next_separator(from, n_);
      if (separator == n_) {
        resume(n_);
        return kNoMatch;
      }
      const std::optional<detail::Root> root = detail::root_at(text, from, separator);
      if (!root) {
        from = separator + 1;
        continue;
      }
      const std::size_t run_end = simd::find_path_stop(text.data(), separator + 1, n_, simd::is_wide_space);
      const std::size_t inner = anchors_.next_separator(root->body + 1, run_end);
      if (inner + 1 < run_end) {
        resume(run_end);
        return Match{root->start, run_end};
      }
      from = run_end;
      const std::size_t next = anchors_.next_separator(from, n_);
      if (next != n_ && !sparse(anchors_.separators_of(next / kBlock))) {
        resume(run_end);
        return kNoMatch;
      }
    }
  }

  // After the last block: a match when the text ends in a run with a hit.
  Match finish() {
    if (carry_.match == 0) return kNoMatch;
    carry_.match = 0;
    return Match{root_start(last_first_root_), n_};
  }

  // Makes block k, which holds the next separator, the next to evaluate, with the carries as
  // the two units before it give them when no run with a root is open.
  void enter(std::size_t k) {
    if (k == block_ && low_ != 0) return;
    const std::span<const Char> text = anchors_.text();
    const std::size_t at = k * kBlock;
    carry_ = Carry{};
    low_ = 0;
    if (at >= 1) {
      const Char last = text[at - 1];
      const bool path = path_at(last);
      carry_.path = path;
      carry_.before = path;
      carry_.separator = last == '/' || last == '\\';
      carry_.backslash = last == '\\';
      carry_.colon = last == ':';
      carry_.letter = static_cast<std::uint64_t>(text::is_ascii_letter(last)) << 1;
    }
    if (at >= 2) carry_.letter |= static_cast<std::uint64_t>(text::is_ascii_letter(text[at - 2]));
    block_ = k;
  }

  // The blocks of the next batch: block_, then those after it that hold a separator (the
  // blocks the dense route would take one by one), kBatch at most.
  std::size_t batch_count() const {
    const std::size_t last = std::min(block_ + kBatch, anchors_.block_count());
    const std::uint64_t* separators = anchors_.separators_through(last);
    std::size_t k = block_ + 1;
    while (k < last && separators[k] != 0) ++k;
    return k - block_;
  }

  // Evaluates a batch of blocks from block_ on, their ends left in ends_ to hand out.
  void evaluate_blocks() {
    const std::span<const Char> text = anchors_.text();
    const std::size_t count = batch_count();
    const std::size_t whole = std::min(count, n_ / kBlock - std::min(n_ / kBlock, block_));
    simd::PathMasks masks[kBatch];
    simd::path_mask_blocks(text.data() + block_ * kBlock, whole, masks, path_);
    if (whole < count) masks[whole] = simd::path_masks(text.data() + (block_ + whole) * kBlock, n_ % kBlock, path_);
    // Two passes: the shifts first, then the additions, each with fewer carries to keep in
    // registers than one pass with all of them.
    Carry c = carry_;
    BlockStarts starts[kBatch];
    for (std::size_t j = 0; j < count; ++j) starts[j] = starts_of(masks[j], j == 0 ? low_ : 0, c);
    // The running values in locals: the stores to the arrays could otherwise alias them, and
    // each would go through memory from block to block.
    const std::size_t first_block = block_;
    std::uint64_t with_ends = 0;
    std::size_t last_first_root = last_first_root_;
    for (std::size_t j = 0; j < count; ++j) {
      std::uint64_t first_roots;
      const std::uint64_t ends = evaluate(starts[j], c, first_roots);
      ends_[j] = ends;
      first_roots_[j] = first_roots;
      with_ends |= static_cast<std::uint64_t>(ends != 0) << j;
      roots_before_[j] = last_first_root;
      if (first_roots != 0) last_first_root = last_bit(first_block + j, first_roots);
    }
    with_ends_ = with_ends;
    last_first_root_ = last_first_root;
    carry_ = c;
    low_ = 0;
    batch_ = block_;
    block_ += count;
    dense_ = true;
  }

  // What the evaluation of a block takes from its path classes and the units just before it.
  struct BlockStarts {
    std::uint64_t path;             // P, without the units before the search position
    std::uint64_t roots;            // R
    std::uint64_t run_starts;       // the first unit of each run of P
    std::uint64_t after_separator;  // the units after an S
  };

  // The starts of a block with path classes `m`, without the units in `low`; the top bits
  // from the block before in `c`, then to the block after.
  [[gnu::always_inline]] static BlockStarts starts_of(const simd::PathMasks& m, std::uint64_t low, Carry& c) {
    const std::uint64_t p = m.path & ~low, s = m.slash | m.backslash;
    const std::uint64_t roots = m.slash | (m.backslash & ((m.backslash << 1) | c.backslash |
                                                          (((m.colon << 1) | c.colon) & ((m.letter << 2) | c.letter))));
    const BlockStarts b{p, roots, p & ~((p << 1) | c.path), (s << 1) | c.separator};
    c.path = p >> 63;
    c.separator = s >> 63;
    c.backslash = m.backslash >> 63;
    c.colon = m.colon >> 63;
    c.letter = m.letter >> 62;
    return b;
  }

  // x + y, with the carry out of bit 63 in `carry`. The carry from the block before is or-ed
  // into bit 0 of y by the callers: there it adds the same stops as a carry in, and this
  // takes an addition and a compare, where an add-with-carry would also move the carry into
  // the flags and out for each of the evaluation's interleaved additions.
  [[gnu::always_inline]] static std::uint64_t add(std::uint64_t x, std::uint64_t y, std::uint64_t& carry) {
    const std::uint64_t sum = x + y;
    carry = static_cast<std::uint64_t>(sum < x);
    return sum;
  }

  // The match ends of a block with starts `b`; its first roots in `first_roots`; the carries
  // of the additions and the top bits of the units after roots from the block before in `c`,
  // then to the block after.
  [[gnu::always_inline]] static std::uint64_t evaluate(const BlockStarts& b, Carry& c, std::uint64_t& first_roots) {
    const std::uint64_t p = b.path;
    // Each run start added to the path characters that end no root carries along its run to
    // the first root end, which it sets (or to the stop after the run); a root end that starts
    // its run is set by its own bit. The units it carried over are those before F. (A stretch
    // that goes on from the block before starts no run at bit 0.)
    const std::uint64_t reached = add(p & ~b.roots, b.run_starts | c.before, c.before);
    const std::uint64_t first = b.roots & reached;
    const std::uint64_t after = p & (b.roots | reached);
    // A hit has itself and the three units before it in `after`: they lie in one run, from F on.
    const std::uint64_t after2 = after & ((after << 1) | c.after);
    const std::uint64_t hits = b.after_separator & p & after2 & ((after2 << 2) | c.after2);
    // Each hit added to the path characters carries to the stop after its run. (A hit at bit
    // 0 of a run with a hit from the block before changes only bits inside the run.)
    const std::uint64_t ends = ~p & add(p, hits | c.match, c.match);
    first_roots = first;
    c.after = after >> 63;
    c.after2 = after2 >> 62;
    return ends;
  }

  const Anchors<Char>& anchors_;
  std::size_t n_;
  simd::Path path_ = simd::best_path();
  std::size_t pos_ = 0;                     // the search position: matches before it are handed out
  std::size_t block_ = 0;                   // the next block to evaluate
  bool dense_ = false;                      // the last blocks were evaluated on masks
  std::uint64_t low_ = 0;                   // units of the next block before the search position
  std::size_t batch_ = 0;                   // the first block of the batch evaluated last
  std::uint64_t ends_[kBatch] = {};         // their match ends not yet handed out
  std::uint64_t with_ends_ = 0;             // bit j: block j of the batch has some left
  std::uint64_t first_roots_[kBatch] = {};  // their first roots
  std::size_t roots_before_[kBatch] = {};   // the last first root of the blocks before each
  std::size_t last_first_root_ = 0;         // the last first root of the blocks evaluated
  Carry carry_;
};

}  // namespace rg::logcapture
