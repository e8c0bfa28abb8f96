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
// before it, at it, or, for a lone "\", nowhere); the run is then followed from there to the
// first separator past the body's first character, which decides the match. Linear time: each
// character is looked at once by the separator search or the walk along its run (the root
// check looks two places back, and a match once more to find the run's end), and the search
// goes on after whatever was walked.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "logcapture/scan_common.hpp"
#include "text/char_classes.hpp"

namespace rg::logcapture {
namespace detail {

// Index of the first "/" or "\" at or after `from`, or text.size().
template <class Char>
[[gnu::always_inline]] inline std::size_t find_separator(std::span<const Char> text, std::size_t from) {
  return find_either<Char>(text, from, '/', '\\');
}

// Index of the first character at or after `from` that is no path character, or text.size().
template <class Char>
std::size_t find_path_end(std::span<const Char> text, std::size_t from) {
  while (from < text.size() && is_path_char(text[from])) ++from;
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

// The first match of _PATH_RE that starts at or after `from`, as the interpreter's search finds it.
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
    // The first separator after the body's first character, unless the run ends before it.
    std::size_t inner = separator + 1;
    while (inner < n && is_path_char(text[inner]) && !(inner > root->body && is_separator(text[inner]))) ++inner;
    if (inner == n || !is_separator(text[inner])) {
      from = inner + 1;  // the run ends at `inner`; no match starts within it
      continue;
    }
    if (inner + 1 < n && is_path_char(text[inner + 1])) {
      return Match{root->start, detail::find_path_end(text, inner + 2)};
    }
    from = inner + 1;  // `inner` ends its run
  }
  return std::nullopt;
}

}  // namespace rg::logcapture
