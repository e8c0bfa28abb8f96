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
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "logcapture/scan_common.hpp"
#include "text/char_classes.hpp"

namespace rg::logcapture {
namespace detail {

// End of the match whose domain part starts at `domain`, or nothing when it cannot match.
template <class Char>
std::optional<std::size_t> domain_end(std::span<const Char> text, Segment segment, std::size_t domain) {
  const std::size_t n = segment.hi;
  std::optional<std::size_t> end;
  std::size_t i = domain;
  while (i < n && is_domain_char(text[i])) {
    if (text[i] != '.' || i == domain) {
      ++i;
      continue;
    }
    std::size_t letters_end = i + 1;
    while (letters_end < n && is_ascii_letter(text[letters_end])) ++letters_end;
    if (letters_end - i > 2 && !word_at(text, segment, letters_end)) end = letters_end;
    i = letters_end;
  }
  return end;
}

// Leftmost \b in the run of local-part characters that ends at `at` and starts no earlier
// than `from`, or nothing.
template <class Char>
std::optional<std::size_t> local_start(std::span<const Char> text, Segment segment, std::size_t from, std::size_t at) {
  std::size_t start = at;
  while (start > from && is_local_part(text[start - 1])) --start;
  for (; start < at; ++start) {
    if (word_boundary_at(text, segment, start)) return start;
  }
  return std::nullopt;
}

}  // namespace detail

// The first match of _EMAIL_RE in `segment` that starts at or after `from`, as the
// interpreter's search finds it; kNoMatch when there is none.
template <class Char>
Match find_email(const Anchors<Char>& anchors, Segment segment, std::size_t from) {
  const std::span<const Char> text = anchors.text();
  const std::size_t n = segment.hi;
  if (from >= n) return kNoMatch;
  // The "@" of the segment in turn, from the anchor masks a block at a time.
  std::size_t k = from / simd::kAnchorBlock;
  std::uint64_t ats = anchors.ats_of(k) & (~std::uint64_t{0} << (from % simd::kAnchorBlock));
  while (true) {
    while (ats == 0) {
      if (++k * simd::kAnchorBlock >= n) return kNoMatch;
      ats = anchors.ats_of(k);
    }
    const std::size_t at = k * simd::kAnchorBlock + static_cast<std::size_t>(std::countr_zero(ats));
    ats &= ats - 1;
    if (at >= n) return kNoMatch;
    // An address needs a local-part character before the "@" and a domain character after it;
    // most "@" in odd text have neither, and this spares them the scans.
    const bool neighbours = at > from && at + 1 < n && is_local_part(text[at - 1]) && is_domain_char(text[at + 1]);
    if (neighbours) {
      if (const auto end = detail::domain_end(text, segment, at + 1)) {
        if (const auto start = detail::local_start(text, segment, from, at)) return Match{*start, *end};
      }
    }
    from = at + 1;
  }
}

}  // namespace rg::logcapture
