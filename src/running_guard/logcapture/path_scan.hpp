// The scanner of _PATH_RE: (?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+
//
// A match starts at a root (a letter, ":" and "\"; two "\"; or one "/"; the first character
// decides which, so the alternatives never compete) and continues with path characters, all
// within one run of path characters. The body (?:P+S)+P+ (P a path character, S a separator,
// S within P) can match only if a separator follows the root with at least one path character
// before and one after it inside that run; whenever it can match, the greedy last P+ takes the
// rest of the run, so the match ends where the run ends. Every root holds a separator at most
// two places in, so the scan jumps from separator to separator.
//
// Linear time: each call looks at a run once (the run end, its last inner separator, and the
// root candidates within it) and then resumes after the run, never going back more than two
// places before the separator that started the run.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "logcapture/char_classes.hpp"
#include "logcapture/scan_common.hpp"

namespace rg::logcapture {
namespace detail {

// Index of the first "/" or "\" at or after `from`, or text.size().
template <class Char>
std::size_t find_separator(std::span<const Char> text, std::size_t from) {
  while (from < text.size() && text[from] != '/' && text[from] != '\\') ++from;
  return from;
}

// Length of the root starting at `i` (0 when none). Needs i + 2 < text.size().
template <class Char>
std::size_t root_length(std::span<const Char> text, std::size_t i) {
  const Char c = text[i];
  if (c == '/') return 1;
  if (c == '\\') return text[i + 1] == '\\' ? 2 : 0;
  if (is_ascii_letter(c) && text[i + 1] == ':' && text[i + 2] == '\\') return 3;
  return 0;
}

}  // namespace detail

// The first match of _PATH_RE that starts at or after `from`, as the host's search finds it.
template <class Char>
std::optional<Match> find_path(std::span<const Char> text, std::size_t from) {
  const std::size_t n = text.size();
  while (from < n) {
    const std::size_t first_separator = detail::find_separator(text, from);
    if (first_separator == n) return std::nullopt;

    // The run of path characters through this separator, and its last separator that has a
    // path character after it (none before this one lies at or after `from`).
    std::size_t run_end = first_separator;
    std::size_t last = n;
    std::size_t inner = n;
    for (; run_end < n && is_path_char(text[run_end]); ++run_end) {
      if (is_separator(text[run_end])) {
        inner = last;
        last = run_end;
      }
    }
    if (last + 1 < run_end) inner = last;

    // Leftmost root whose body has that separator past its first character.
    if (inner != n) {
      std::size_t start = first_separator >= from + 2 ? first_separator - 2 : from;
      for (; start + 2 <= inner; ++start) {
        const std::size_t root = detail::root_length(text, start);
        if (root != 0 && start + root + 1 <= inner) return Match{start, run_end};
      }
    }
    from = run_end + 1;  // text[run_end], if any, is no path character and starts nothing
  }
  return std::nullopt;
}

}  // namespace rg::logcapture
