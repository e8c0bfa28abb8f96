// The scanner of _TOKENISH_RE: \b[A-Za-z0-9]{4}(?:-[A-Za-z0-9]{4}){2,}\b
//
// A match starts at a \b four characters before a "-". The group repeats greedily; the
// boundary after the last group fails only when a word character follows, and then giving back
// one group ends the match before that group's "-", where a boundary always holds. So with g
// groups available the match ends after all g when a boundary follows, else after g - 1, and
// needs at least two groups either way.
//
// A match holds two "-" five places apart (those of its first two groups), so the scan is
// anchored on such pairs. Linear time: a candidate that fails has looked at no more than three
// groups, and a match is resumed after.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "logcapture/scan_common.hpp"
#include "text/char_classes.hpp"

namespace rg::logcapture {
namespace detail {

// Four ASCII letters or digits at [i, i + 4), before `end`.
template <class Char>
bool block_at(std::span<const Char> text, std::size_t end, std::size_t i) {
  if (i + 4 > end) return false;
  return is_ascii_alnum(text[i]) && is_ascii_alnum(text[i + 1]) && is_ascii_alnum(text[i + 2]) &&
         is_ascii_alnum(text[i + 3]);
}

}  // namespace detail

// The first match of _TOKENISH_RE in `segment` that starts at or after `from`, as the
// interpreter's search finds it; kNoMatch when there is none.
template <class Char>
Match find_token(const Anchors<Char>& anchors, Segment segment, std::size_t from) {
  const std::span<const Char> text = anchors.text();
  const std::size_t n = segment.hi;
  std::size_t dash = from + 4;
  while (dash + 5 < n) {
    dash = anchors.next_dash_pair(dash, n - 5);  // the first two groups' "-"
    if (dash == n - 5) return kNoMatch;
    const std::size_t start = dash - 4;
    if (!word_before(text, segment, start) && detail::block_at(text, n, start)) {
      std::size_t end = dash;
      std::size_t groups = 0;
      while (end < n && text[end] == '-' && detail::block_at(text, n, end + 1)) {
        end += 5;
        ++groups;
      }
      if (groups >= 2 && !word_at(text, segment, end)) return Match{start, end};
      if (groups >= 3) return Match{start, end - 5};
    }
    ++dash;
  }
  return kNoMatch;
}

}  // namespace rg::logcapture
