// The scanner of _PATH_RE: (?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+
//
// All of a match lies within one run of path characters (P below: anything but white space,
// an apostrophe, a quotation mark, "<", ">" and "|"; the separators S, "/" and "\", are path
// characters too). It starts at a root: a letter, ":" and "\" (a drive); two "\"; or one "/".
// The first character decides which, so the alternatives never compete. The body (?:P+S)+P+
// after the root can match only if a separator follows the body's first character and has a
// path character after it, inside the run; then the greedy last P+ takes the rest of the run,
// so the match ends where the run ends. A later root in the same run starts its body no
// earlier, so only the leftmost root of a run can match, and it needs the first separator past
// its body's first character to stand inside the run, before the run's last character.
//
// Every root holds a separator no more than two places in, so the scan goes from separator to
// separator: the first one at or after the start of the search places the leftmost root (just
// before it, at it, or, for a lone "\", nowhere), and the next one after that root's body
// decides the match. Linear time: every character is looked at by at most three of the
// searches and scans below, none of which goes back past the start of the search.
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
[[gnu::always_inline]] inline std::size_t find_separator(std::span<const Char> text, std::size_t from) {
  return find_either<Char>(text, from, '/', '\\');
}

// Index of the first character in [from, to) that is no path character, or `to`.
template <class Char>
std::size_t find_path_end(std::span<const Char> text, std::size_t from, std::size_t to) {
  while (from < to && is_path_char(text[from])) ++from;
  return from;
}

// A root: where it starts and where the body after it starts.
struct Root {
  std::size_t start;
  std::size_t body;
};

// The leftmost root at or after `from`, given the first separator at or after `from`: just
// before it (a drive), at it, or none when it is a lone "\".
template <class Char>
std::optional<Root> root_at(std::span<const Char> text, std::size_t from, std::size_t separator) {
  if (text[separator] == '/') return Root{separator, separator + 1};
  if (separator >= from + 2 && text[separator - 1] == ':' && is_ascii_letter(text[separator - 2])) {
    return Root{separator - 2, separator + 1};
  }
  if (separator + 1 < text.size() && text[separator + 1] == '\\') return Root{separator, separator + 2};
  return std::nullopt;
}

}  // namespace detail

// The first match of _PATH_RE that starts at or after `from`, as the host's search finds it.
template <class Char>
std::optional<Match> find_path(std::span<const Char> text, std::size_t from) {
  const std::size_t n = text.size();
  while (from < n) {
    const std::size_t separator = detail::find_separator(text, from);
    if (separator == n) return std::nullopt;
    const std::optional<detail::Root> root = detail::root_at(text, from, separator);
    if (!root) {
      from = separator + 1;
      continue;
    }
    // The first separator after the body's first character; without one nothing later matches.
    const std::size_t inner = detail::find_separator(text, root->body + 1);
    if (inner == n) return std::nullopt;
    const std::size_t run_break = detail::find_path_end(text, separator + 1, inner);
    if (run_break < inner) {
      from = run_break + 1;  // the run ends before `inner`; no match starts within it
      continue;
    }
    if (inner + 1 < n && is_path_char(text[inner + 1])) {
      return Match{root->start, detail::find_path_end(text, inner + 2, n)};
    }
    from = inner + 1;  // `inner` ends its run
  }
  return std::nullopt;
}

}  // namespace rg::logcapture
